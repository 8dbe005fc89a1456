// What the reader needs of the operating system beyond standard C: opening a
// file that is sure to be a regular one, 64-bit file offsets, and the size of
// the machine's memory.  POSIX and Windows each have their own calls for
// these; the rest of the reader uses only the functions here.
#ifndef QVT_READER_SYS_PLATFORM_H
#define QVT_READER_SYS_PLATFORM_H

#include <cstdint>
#include <cstdio>

namespace qvt {

// Opens `path` for binary reading when it names a regular file; null when it
// cannot be opened or names anything else (a folder, a FIFO, a socket, a
// device).  The open itself never blocks: a FIFO without a writer is refused
// at once instead of waiting for one.  The stream returned reads in blocking
// mode.
FILE* openRegularFile(const char* path);

// The stream's offset, or -1 when it cannot be told.
int64_t tellFile(FILE* file);

// Moves the stream as fseek does (SEEK_SET, SEEK_CUR, SEEK_END) with a 64-bit
// offset; false when the stream cannot seek there.
bool seekFile(FILE* file, int64_t offset, int origin);

}  // namespace qvt

#endif  // QVT_READER_SYS_PLATFORM_H
