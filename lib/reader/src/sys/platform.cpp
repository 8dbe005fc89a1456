#include "sys/platform.h"

#include "qvt/reader.h"

#if defined(_WIN32)
#include <sys/stat.h>
#include <sys/types.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace qvt {

bool sameFileState(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.bytes == b.bytes && a.modifiedSeconds == b.modifiedSeconds &&
           a.modifiedNanoseconds == b.modifiedNanoseconds;
}

#if defined(_WIN32)

namespace {

FileIdentity identityOf(const struct _stat64& status) {
    return FileIdentity{static_cast<uint64_t>(status.st_dev), 0, static_cast<int64_t>(status.st_size),
                        static_cast<int64_t>(status.st_mtime), 0};
}

}  // namespace

FILE* openRegularFile(const char* path, FileIdentity* identity) {
    // Opening does not block on Windows; what it opened is checked before a
    // byte is read.
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return nullptr;
    struct _stat64 status;
    if (_fstat64(_fileno(file), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
        std::fclose(file);
        return nullptr;
    }
    *identity = identityOf(status);
    return file;
}

bool fileIdentityOf(FILE* file, FileIdentity* identity) {
    struct _stat64 status;
    if (_fstat64(_fileno(file), &status) != 0) return false;
    *identity = identityOf(status);
    return true;
}

FILE* openMemoryStream(const void* bytes, std::size_t size) {
    // Windows has no stream over memory: the bytes go to a temporary file,
    // which the system deletes when the stream is closed.
    FILE* file = std::tmpfile();
    if (file == nullptr) return nullptr;
    if (std::fwrite(bytes, 1, size, file) != size || std::fflush(file) != 0 || _fseeki64(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

int64_t tellFile(FILE* file) { return _ftelli64(file); }

bool seekFile(FILE* file, int64_t offset, int origin) { return _fseeki64(file, offset, origin) == 0; }

uint64_t physicalMemoryBytes() {
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? static_cast<uint64_t>(status.ullTotalPhys) : 0;
}

#else

// off_t is 64 bits wide: the build defines _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == sizeof(int64_t), "64-bit file offsets");

namespace {

FileIdentity identityOf(const struct stat& status) {
#if defined(__APPLE__)
    const struct timespec& modified = status.st_mtimespec;
#else
    const struct timespec& modified = status.st_mtim;
#endif
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                        static_cast<int64_t>(status.st_size), static_cast<int64_t>(modified.tv_sec),
                        static_cast<int64_t>(modified.tv_nsec)};
}

}  // namespace

FILE* openRegularFile(const char* path, FileIdentity* identity) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer, uninterruptibly for the host.  Whatever was opened is looked at
    // with fstat before it is read, and a regular file is then read in
    // blocking mode.
    int flags = O_RDONLY | O_NONBLOCK;
#if defined(O_CLOEXEC)
    flags |= O_CLOEXEC;
#endif
    const int descriptor = ::open(path, flags);
    if (descriptor < 0) return nullptr;
    struct stat status;
    const int modes = fcntl(descriptor, F_GETFL);
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || modes < 0 ||
        fcntl(descriptor, F_SETFL, modes & ~O_NONBLOCK) != 0) {
        ::close(descriptor);
        return nullptr;
    }
    FILE* file = fdopen(descriptor, "rb");
    if (file == nullptr) {
        ::close(descriptor);
        return nullptr;
    }
    *identity = identityOf(status);
    return file;
}

bool fileIdentityOf(FILE* file, FileIdentity* identity) {
    struct stat status;
    if (fstat(fileno(file), &status) != 0) return false;
    *identity = identityOf(status);
    return true;
}

FILE* openMemoryStream(const void* bytes, std::size_t size) {
    // Opened for reading only, the bytes are never written to.
    return fmemopen(const_cast<void*>(bytes), size, "r");
}

int64_t tellFile(FILE* file) { return static_cast<int64_t>(ftello(file)); }

bool seekFile(FILE* file, int64_t offset, int origin) { return fseeko(file, static_cast<off_t>(offset), origin) == 0; }

uint64_t physicalMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageBytes = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pageBytes <= 0) return 0;
    uint64_t bytes = 0;
    return checkedMultiply(static_cast<uint64_t>(pages), static_cast<uint64_t>(pageBytes), &bytes) ? bytes : UINT64_MAX;
}

#endif

}  // namespace qvt
