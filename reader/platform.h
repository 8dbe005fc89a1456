// What the reader needs of the operating system beyond standard C: 64-bit
// file offsets.  POSIX and Windows each have their own names for them; the
// rest of the reader uses only these.
#ifndef QVT_PLATFORM_H
#define QVT_PLATFORM_H

#include <cstdint>
#include <cstdio>

namespace qvt {

// The stream's offset, or -1 when it cannot be told.
int64_t tellFile(FILE* file);

// Moves the stream as fseek does (SEEK_SET, SEEK_CUR, SEEK_END) with a 64-bit
// offset; false when the stream cannot seek there.
bool seekFile(FILE* file, int64_t offset, int origin);

}  // namespace qvt

#endif
