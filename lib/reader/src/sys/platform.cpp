#include "sys/platform.h"

#include "qvt/reader.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace qvt {

bool sameFileState(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.bytes == b.bytes && a.modifiedSeconds == b.modifiedSeconds &&
           a.modifiedNanoseconds == b.modifiedNanoseconds && a.changedSeconds == b.changedSeconds &&
           a.changedNanoseconds == b.changedNanoseconds;
}

namespace {

// The most bytes one system call is asked for: the counts of ReadFile are
// 32-bit, and Linux reads at most about 2 GiB at once.
constexpr std::size_t kMostBytesPerCall = std::size_t{1} << 30;

}  // namespace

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
wchar_t* utf16Of(const char* path) {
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

// `path` in UTF-16 as GetFullPathNameW completes it, in the form \\?\C:\...
// (\\?\UNC\server\... for a share), which no limit of 260 characters
// applies to; a device's or a pipe's name (NUL, \\.\pipe\...) as it comes.
// Null as utf16Of; the caller frees it.
wchar_t* widePath(const char* path) {
    wchar_t* wide = utf16Of(path);
    if (wide == nullptr || std::wcsncmp(wide, L"\\\\?\\", 4) == 0) return wide;
    const DWORD needed = GetFullPathNameW(wide, 0, nullptr, nullptr);
    // L"\\?\UNC" before the full name, less its leading two characters.
    constexpr std::size_t kPrefix = 8;
    std::size_t count = 0, bytes = 0;
    wchar_t* full = nullptr;
    if (needed != 0 && checkedAdd(static_cast<std::size_t>(needed), kPrefix, &count) &&
        checkedMultiply(count, sizeof(wchar_t), &bytes))
        full = static_cast<wchar_t*>(std::malloc(bytes));
    if (full == nullptr) return wide;  // the name as it is, which may still open
    wchar_t* const name = full + kPrefix - 2;
    const DWORD length = GetFullPathNameW(wide, needed, name, nullptr);
    std::free(wide);
    if (length == 0 || length >= needed || std::wcsncmp(name, L"\\\\.\\", 4) == 0) {
        if (length == 0 || length >= needed) {
            std::free(full);
            errno = ENOENT;
            return nullptr;
        }
        std::memmove(full, name, (length + 1) * sizeof(wchar_t));
        return full;
    }
    if (std::wcsncmp(name, L"\\\\", 2) == 0) {
        std::memcpy(full, L"\\\\?\\UNC", 7 * sizeof(wchar_t));  // over "\\" of "\\server"
        std::memmove(full + 7, name + 1, length * sizeof(wchar_t));
        return full;
    }
    std::memmove(full + 4, name, (length + 1) * sizeof(wchar_t));
    std::memcpy(full, L"\\\\?\\", 4 * sizeof(wchar_t));
    return full;
}

// Seconds since 1970-01-01 UTC, as POSIX counts them, and nanoseconds, of
// a FILETIME-like count of 100 ns since 1601-01-01 UTC.
void splitTicks(int64_t ticks, int64_t* seconds, int64_t* nanoseconds) {
    constexpr int64_t kTicksBefore1970 = INT64_C(116444736000000000);
    const int64_t since1970 = ticks - kTicksBefore1970;
    int64_t whole = since1970 / 10000000;
    int64_t rest = since1970 % 10000000;
    if (rest < 0) {
        rest += 10000000;
        whole -= 1;
    }
    *seconds = whole;
    *nanoseconds = rest * 100;
}

// The file's volume, index, last write time and change time, to 100 ns:
// what _fstat64 gives (a drive number, no index, whole seconds) would miss a
// rewrite of the same size within a second.
bool identityOf(HANDLE handle, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION information;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(handle, &information) ||
        !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return false;
    const uint64_t index = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    const uint64_t size = (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    FileIdentity found{information.dwVolumeSerialNumber, index, static_cast<int64_t>(size), 0, 0, 0, 0};
    splitTicks(static_cast<int64_t>(basic.LastWriteTime.QuadPart), &found.modifiedSeconds, &found.modifiedNanoseconds);
    splitTicks(static_cast<int64_t>(basic.ChangeTime.QuadPart), &found.changedSeconds, &found.changedNanoseconds);
    *identity = found;
    return true;
}

}  // namespace

bool openRegularFile(const char* path, RegularFile* file, FileIdentity* identity) {
    wchar_t* wide = widePath(path);
    if (wide == nullptr) return false;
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
        return false;
    }
    std::free(wide);
    FileIdentity opened{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !identityOf(handle, &opened)) {
        CloseHandle(handle);
        return false;
    }
    file->handle = reinterpret_cast<intptr_t>(handle);
    *identity = opened;
    return true;
}

void closeRegularFile(RegularFile file) {
    if (file.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file.handle));
}

int64_t readFileAt(RegularFile file, int64_t offset, void* into, std::size_t bytes) {
    uint8_t* const at = static_cast<uint8_t*>(into);
    std::size_t done = 0;
    while (done < bytes) {
        // A synchronous handle reads at the OVERLAPPED's offset; the file
        // pointer it moves as well is never used.
        OVERLAPPED where{};
        const uint64_t position = static_cast<uint64_t>(offset) + done;
        where.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(position >> 32);
        const std::size_t wanted = bytes - done < kMostBytesPerCall ? bytes - done : kMostBytesPerCall;
        DWORD got = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(file.handle), at + done, static_cast<DWORD>(wanted), &got, &where)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return static_cast<int64_t>(done);
}

bool fileIdentityOf(RegularFile file, FileIdentity* identity) {
    return identityOf(reinterpret_cast<HANDLE>(file.handle), identity);
}

bool streamIdentityOf(FILE* stream, FileIdentity* identity) {
    const int descriptor = _fileno(stream);
    if (descriptor < 0) return false;
    const intptr_t handle = _get_osfhandle(descriptor);
    if (handle == -1 || GetFileType(reinterpret_cast<HANDLE>(handle)) != FILE_TYPE_DISK) return false;
    return identityOf(reinterpret_cast<HANDLE>(handle), identity);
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
    const struct timespec& changed = status.st_ctimespec;
#else
    const struct timespec& modified = status.st_mtim;
    const struct timespec& changed = status.st_ctim;
#endif
    return FileIdentity{static_cast<uint64_t>(status.st_dev),   static_cast<uint64_t>(status.st_ino),
                        static_cast<int64_t>(status.st_size),   static_cast<int64_t>(modified.tv_sec),
                        static_cast<int64_t>(modified.tv_nsec), static_cast<int64_t>(changed.tv_sec),
                        static_cast<int64_t>(changed.tv_nsec)};
}

}  // namespace

bool openRegularFile(const char* path, RegularFile* file, FileIdentity* identity) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
    // writer, uninterruptibly for the host.  Whatever was opened is looked at
    // with fstat before it is read.  A regular file reads the same with or
    // without O_NONBLOCK; a file system that says otherwise (EAGAIN) gets
    // the descriptor set back to blocking reads then (readFileAt), so that
    // an open costs no system call for it.
    int flags = O_RDONLY | O_NONBLOCK;
#if defined(O_CLOEXEC)
    flags |= O_CLOEXEC;
#endif
    const int descriptor = ::open(path, flags);
    if (descriptor < 0) return false;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return false;
    }
    file->handle = descriptor;
    *identity = identityOf(status);
    return true;
}

void closeRegularFile(RegularFile file) {
    if (file.handle >= 0) ::close(static_cast<int>(file.handle));
}

int64_t readFileAt(RegularFile file, int64_t offset, void* into, std::size_t bytes) {
    uint8_t* const at = static_cast<uint8_t*>(into);
    std::size_t done = 0;
    while (done < bytes) {
        const std::size_t wanted = bytes - done < kMostBytesPerCall ? bytes - done : kMostBytesPerCall;
        const ssize_t got = ::pread(static_cast<int>(file.handle), at + done, wanted,
                                    static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (got < 0) {
            if (errno == EINTR) continue;
            // The status flags are the reader's own, O_RDONLY and O_NONBLOCK
            // (O_CLOEXEC is the descriptor's, which F_SETFL leaves): set back
            // to O_RDONLY without asking for them first.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                fcntl(static_cast<int>(file.handle), F_SETFL, O_RDONLY) == 0)
                continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<int64_t>(done);
}

bool fileIdentityOf(RegularFile file, FileIdentity* identity) {
    struct stat status;
    if (fstat(static_cast<int>(file.handle), &status) != 0) return false;
    *identity = identityOf(status);
    return true;
}

bool streamIdentityOf(FILE* stream, FileIdentity* identity) {
    // fmemopen's and fopencookie's streams have no descriptor: -1.
    struct stat status;
    const int descriptor = fileno(stream);
    if (descriptor < 0 || fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    *identity = identityOf(status);
    return true;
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
