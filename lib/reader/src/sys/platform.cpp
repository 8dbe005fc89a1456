#include "sys/platform.h"

#include "qvt/reader.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <cstdlib>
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

// The errno of a reason Windows gives for a file it cannot open, as the C
// library's own open sets it, so that a host tells why as it does on POSIX
// systems: a file another program holds open without sharing it is EACCES,
// "Permission denied", where the reader alone says only that it cannot open.
int errnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_NETWORK_ACCESS_DENIED:
            return EACCES;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_PIPE_BUSY:
            return EBUSY;
        default:
            return EIO;
    }
}

// The UTF-16 form of the UTF-8 text `path`, which the wide calls of Windows
// take: the narrow ones read a name in the ANSI code page, where "µ", "ü" or
// "日本" from a host that hands over Unicode text are lost.  Null when `path`
// is not UTF-8 (errno EILSEQ) or memory is short; the caller frees it.
wchar_t* widePath(const char* path) {
    const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (count <= 0) {
        errno = EILSEQ;
        return nullptr;
    }
    std::size_t bytes = 0;
    if (!checkedMultiply(static_cast<std::size_t>(count), sizeof(wchar_t), &bytes)) return nullptr;
    wchar_t* wide = static_cast<wchar_t*>(std::malloc(bytes));
    if (wide == nullptr) return nullptr;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, count) != count) {
        std::free(wide);
        return nullptr;
    }
    return wide;
}

// The file's volume, index and last write time, to 100 ns: what _fstat64
// gives (a drive number, no index, whole seconds) would miss a rewrite of
// the same size within a second.
bool identityOf(HANDLE handle, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) return false;
    const uint64_t index = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    const uint64_t size = (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    const uint64_t written = (static_cast<uint64_t>(information.ftLastWriteTime.dwHighDateTime) << 32) |
                             information.ftLastWriteTime.dwLowDateTime;
    *identity = FileIdentity{information.dwVolumeSerialNumber, index, static_cast<int64_t>(size),
                             static_cast<int64_t>(written / 10000000), static_cast<int64_t>(written % 10000000) * 100};
    return true;
}

// A stream over the open handle, which it then owns; null (and the handle
// closed) when the C library cannot take it.
FILE* streamOver(HANDLE handle, int modes, const char* streamMode) {
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), modes | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE* file = _fdopen(descriptor, streamMode);
    if (file == nullptr) _close(descriptor);
    return file;
}

}  // namespace

FILE* openRegularFile(const char* path, FileIdentity* identity) {
    wchar_t* wide = widePath(path);
    if (wide == nullptr) return nullptr;
    // Others may go on reading, writing or deleting the file, as on POSIX
    // systems: a write while it is read is caught by its identity.  Without
    // FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all; a named
    // pipe or a device (NUL, CON) opens at once without blocking and is
    // refused by its type before a byte is read.
    HANDLE handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errnoOf(GetLastError());  // before free, which may set the last error
        std::free(wide);
        return nullptr;
    }
    std::free(wide);
    FileIdentity opened{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !identityOf(handle, &opened)) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE* file = streamOver(handle, _O_RDONLY, "rb");
    if (file != nullptr) *identity = opened;
    return file;
}

bool fileIdentityOf(FILE* file, FileIdentity* identity) {
    const intptr_t handle = _get_osfhandle(_fileno(file));
    if (handle == -1) return false;
    return identityOf(reinterpret_cast<HANDLE>(handle), identity);
}

FILE* openMemoryStream(const void* bytes, std::size_t size) {
    // Windows has no stream over memory: the bytes go to a temporary file,
    // which the system deletes when the stream is closed.  Not tmpfile(),
    // which the C library of MinGW (msvcrt) makes in the root of the drive,
    // where a user without administrator rights cannot write.
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    const DWORD folderLength = GetTempPathW(MAX_PATH + 1, folder);
    if (folderLength == 0 || folderLength > MAX_PATH || GetTempFileNameW(folder, L"qvt", 0, name) == 0) return nullptr;
    HANDLE handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DeleteFileW(name);
        return nullptr;
    }
    FILE* file = streamOver(handle, _O_RDWR, "w+b");
    if (file == nullptr) return nullptr;
    if (std::fwrite(bytes, 1, size, file) != size || std::fflush(file) != 0 || _fseeki64(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

bool regularFileBytes(FILE* file, int64_t* bytes) {
    const int descriptor = _fileno(file);
    if (descriptor < 0) return false;
    const intptr_t handle = _get_osfhandle(descriptor);
    LARGE_INTEGER size;
    if (handle == -1 || GetFileType(reinterpret_cast<HANDLE>(handle)) != FILE_TYPE_DISK ||
        !GetFileSizeEx(reinterpret_cast<HANDLE>(handle), &size))
        return false;
    *bytes = static_cast<int64_t>(size.QuadPart);
    return true;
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
    // blocking mode.  The status flags are the reader's own, O_RDONLY and
    // O_NONBLOCK (O_CLOEXEC is the descriptor's, which F_SETFL leaves): they
    // are set back to O_RDONLY without asking for them first.
    int flags = O_RDONLY | O_NONBLOCK;
#if defined(O_CLOEXEC)
    flags |= O_CLOEXEC;
#endif
    const int descriptor = ::open(path, flags);
    if (descriptor < 0) return nullptr;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || fcntl(descriptor, F_SETFL, O_RDONLY) != 0) {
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

bool regularFileBytes(FILE* file, int64_t* bytes) {
    // fmemopen's stream has no descriptor: -1, and fstat refuses it.
    struct stat status;
    const int descriptor = fileno(file);
    if (descriptor < 0 || fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    *bytes = static_cast<int64_t>(status.st_size);
    return true;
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
