/*
 * Wraps the platform's 64-bit tell and seek calls, picked at compile time, and turns the seek's
 * zero-on-success status into true.
 */
#include "platform.h"

#if !defined(_WIN32)
#include <sys/types.h>
#endif

namespace qvt {

#if defined(_WIN32)

int64_t tellFile(FILE* file) { return _ftelli64(file); }

bool seekFile(FILE* file, int64_t offset, int origin) { return _fseeki64(file, offset, origin) == 0; }

#else

// off_t is 64 bits wide: the build defines _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == sizeof(int64_t), "64-bit file offsets");

int64_t tellFile(FILE* file) { return static_cast<int64_t>(ftello(file)); }

bool seekFile(FILE* file, int64_t offset, int origin) {
    // The cast cannot shorten the offset: the assertion above stops a build with a narrower off_t.
    return fseeko(file, static_cast<off_t>(offset), origin) == 0;
}

#endif

}  // namespace qvt
