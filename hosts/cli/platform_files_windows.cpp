// platform_files.h on Windows.
//
// Windows has no unnamed files: an output is written under a temporary
// ".NAME.XXXXXXXX" beside it, hidden, opened with FILE_SHARE_DELETE and
// marked for deletion (FileDispositionInfo) as soon as it exists, so that
// whatever ends the process, TerminateProcess and a crash included, the
// system removes it when the last handle goes.  At the commit the mark is
// taken back and the file renamed through its handle
// (SetFileInformationByHandle, FileRenameInfo), replacing an old output
// only with --force; only a process ended between those two calls leaves
// the temporary.
//
// Ctrl-C, Ctrl-Break, a closed console, a log-off and a shut down reach the
// handler of SetConsoleCtrlHandler, on a thread of its own: it cleans up as
// on POSIX systems and ends the process with status 130.
//
// Names go to the wide calls as GetFullPathNameW makes them, in the form
// \\?\C:\... (\\?\UNC\... for a share): no limit of 260 characters,
// and '/' taken as a backslash.  A device's name (NUL, CON, COM1, in any folder) and a pipe's
// (\\.\pipe\...) keep their \\.\ form, and open the device: inspectName
// calls them what they are.
#include "platform_files.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace qvt::cli {

namespace {

// The status of a process the user stopped: a POSIX shell's for SIGINT.
constexpr UINT kInterruptedStatus = 130;
// Tries at a temporary name of its own before giving up.
constexpr int kTemporaryNameTries = 100;

int errnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
            return EINVAL;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        default:
            return EIO;
    }
}

void setErrnoFromLastError() { errno = errnoOf(GetLastError()); }

bool startsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

// The UTF-16 form of the UTF-8 `text`; false (errno EILSEQ) when it is not
// UTF-8.
bool wideOf(const std::string& text, std::wstring* wide) {
    if (text.empty()) {
        wide->clear();
        return true;
    }
    const int count =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (count <= 0) {
        errno = EILSEQ;
        return false;
    }
    wide->assign(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), &(*wide)[0], count);
    return true;
}

// `path` as the wide calls take it (see above); empty with errno set when
// it cannot be made.
std::wstring systemPath(const std::string& path) {
    std::wstring wide;
    if (path.empty()) {
        errno = ENOENT;
        return wide;
    }
    if (!wideOf(path, &wide)) return std::wstring();
    if (startsWith(wide, L"\\\\?\\")) return wide;
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
        if (length == 0) {
            setErrnoFromLastError();
            return std::wstring();
        }
        if (length < full.size()) {
            full.resize(length);
            break;
        }
        full.assign(length, L'\0');
    }
    if (startsWith(full, L"\\\\.\\")) return full;  // a device or a pipe
    if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

HANDLE openName(const std::wstring& path, DWORD access, DWORD flags) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

bool identityOfHandle(HANDLE handle, FileIdentity* identity, DWORD* attributes) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) return false;
    identity->volume = information.dwVolumeSerialNumber;
    identity->index = (static_cast<uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    *attributes = information.dwFileAttributes;
    return true;
}

bool setDeleteMark(HANDLE handle, bool mark) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = mark ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Renames the file of `handle` to `path` (in the \\?\ form), replacing an
// existing file with `replace`.  The call takes an NT path (\??\...).
bool renameByHandle(HANDLE handle, const std::wstring& path, bool replace) {
    std::wstring target = path;
    if (startsWith(target, L"\\\\?\\")) target[1] = L'?';
    const std::size_t nameBytes = target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    FILE_RENAME_INFO* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(rename->FileName, target.data(), nameBytes);
    return SetFileInformationByHandle(handle, FileRenameInfo, rename, static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

bool isSeparator(char c) { return c == '/' || c == '\\'; }

std::string inFolder(const std::string& folder, const std::string& name) {
    return folder + (isSeparator(folder.back()) ? "" : "\\") + name;  // C:\ keeps its own
}

std::string nameKey(const std::string& path) {
    std::string key = path;
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '/') c = '\\';
    }
    return key;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    const bool drive = path.size() >= 2 && path[1] == ':';
    if (slash == std::string::npos) return drive ? path.substr(0, 2) : ".";
    if (slash == 0) return path.substr(0, 1);
    if (drive && slash == 2) return path.substr(0, 3);  // C:\ itself
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos && path.size() >= 2 && path[1] == ':') slash = 1;
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

NameKind inspectName(const std::string& path, FileIdentity* identity) {
    const std::wstring name = systemPath(path);
    if (name.empty()) return NameKind::missing;
    const HANDLE handle =
        openName(name, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? NameKind::missing : NameKind::other;
    }
    NameKind kind = NameKind::other;
    DWORD attributes = 0;
    if (GetFileType(handle) == FILE_TYPE_DISK && identityOfHandle(handle, identity, &attributes) &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0)
        kind = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? NameKind::readOnly : NameKind::regular;
    CloseHandle(handle);
    return kind;
}

bool identityOf(const std::string& path, FileIdentity* identity) {
    const std::wstring name = systemPath(path);
    if (name.empty()) return false;
    const HANDLE handle = openName(name, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD attributes = 0;
    const bool known = GetFileType(handle) == FILE_TYPE_DISK && identityOfHandle(handle, identity, &attributes);
    CloseHandle(handle);
    return known;
}

bool isFolder(const std::string& path) {
    const std::wstring name = systemPath(path);
    if (name.empty()) return false;
    const DWORD attributes = GetFileAttributesW(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool makeFolder(const std::string& path) {
    const std::wstring name = systemPath(path);
    if (name.empty()) return false;
    if (CreateDirectoryW(name.c_str(), nullptr)) return true;
    setErrnoFromLastError();
    return false;
}

bool fileBytes(const std::string& path, uint64_t* bytes) {
    const std::wstring name = systemPath(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (name.empty() || !GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return false;
    *bytes = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

bool removeName(const std::string& path) {
    const std::wstring name = systemPath(path);
    if (name.empty()) return false;
    if (DeleteFileW(name.c_str())) return true;
    setErrnoFromLastError();
    return false;
}

bool outputFolderUsable(const std::string& finalPath, std::string* error) {
    const std::string folder = folderOf(finalPath);
    const std::wstring name = systemPath(folder);
    int reason = 0;
    const DWORD attributes = name.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(name.c_str());
    if (name.empty())
        reason = errno;
    else if (attributes == INVALID_FILE_ATTRIBUTES)
        reason = errnoOf(GetLastError());
    else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        reason = ENOTDIR;
    if (reason == 0) return true;
    *error = "cannot create a file in " + folder + ": " + std::strerror(reason);
    return false;
}

int openForReading(const std::string& path) {
    const std::wstring name = systemPath(path);
    if (name.empty()) return -1;
    // A pipe or a device opens at once and is refused by its type; a folder
    // does not open without FILE_FLAG_BACKUP_SEMANTICS.
    const HANDLE handle = openName(name, GENERIC_READ, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
    if (fd < 0) CloseHandle(handle);
    return fd;
}

void closeDescriptor(int fd) { _close(fd); }

int64_t readAt(int fd, void* into, std::size_t bytes, uint64_t offset) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(bytes, 1u << 30));
    DWORD got = 0;
    if (ReadFile(handle, into, asked, &got, &at)) return got;
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    setErrnoFromLastError();
    return -1;
}

int tiffDescriptor(int fd) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    HANDLE own = INVALID_HANDLE_VALUE;
    const bool duplicated =
        handle != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS);
    if (!duplicated) setErrnoFromLastError();
    const int saved = errno;
    _close(fd);
    errno = saved;
    // Handles fit in 32 bits, which is how libtiff takes them.
    return duplicated ? static_cast<int>(reinterpret_cast<intptr_t>(own)) : -1;
}

void closeTiffDescriptor(int tiffFd) { CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(tiffFd))); }

std::size_t usableCores() {
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        std::size_t cores = 0;
        for (; process != 0; process &= process - 1) ++cores;
        return cores;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

uint64_t availableMemoryBytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullAvailPhys : 0;
}

void* mapPages(std::size_t bytes, std::size_t /*alignment*/, std::size_t* mapped) {
    void* const start = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (start != nullptr) *mapped = bytes;
    return start;
}

void unmapPages(void* start, std::size_t /*mapped*/) { VirtualFree(start, 0, MEM_RELEASE); }

namespace {

void (*interruptCleanUp)() = nullptr;
std::atomic<bool> interrupted{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    // A second event while the first is handled waits for its end.
    if (!interrupted.exchange(true)) {
        interruptCleanUp();
        // At once, with no static object destroyed under a worker.
        TerminateProcess(GetCurrentProcess(), kInterruptedStatus);
    }
    for (;;) Sleep(INFINITE);
}

}  // namespace

void startInterruptWatcher(void (*cleanUp)()) {
    interruptCleanUp = cleanUp;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void stopInterruptWatcher() { SetConsoleCtrlHandler(onConsoleEvent, FALSE); }

bool createTemporary(const std::string& finalPath, TemporaryOutput* output, int* fd, std::string* error) {
    const std::string folder = folderOf(finalPath);
    const std::string base = baseOf(finalPath);
    const std::string prefix = finalPath.substr(0, finalPath.size() - base.size()) + "." + base + ".";
    errno = 0;
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        char suffix[16];
        const unsigned mixed = (GetCurrentProcessId() * 2654435761u) ^ (GetTickCount() * 40503u) ^ ++counter;
        std::snprintf(suffix, sizeof suffix, "%08X", mixed);
        const std::string name = prefix + suffix;
        const std::wstring wide = systemPath(name);
        if (wide.empty()) break;
        const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
            setErrnoFromLastError();
            break;
        }
        // Without the mark the temporary is still removed by qvt itself, at
        // a failure or an interruption; only a process ended from outside
        // can then leave it.
        setDeleteMark(handle, true);
        HANDLE writer = INVALID_HANDLE_VALUE;
        int descriptor = -1;
        if (DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &writer, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
            descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(writer), _O_RDWR | _O_BINARY);
            if (descriptor < 0) CloseHandle(writer);
        }
        if (descriptor < 0) {
            errno = EMFILE;
            CloseHandle(handle);
            break;
        }
        *output = {name, finalPath, reinterpret_cast<intptr_t>(handle)};
        *fd = descriptor;
        return true;
    }
    if (errno == 0) errno = EEXIST;
    *error = "cannot create a file in " + folder + ": " + std::strerror(errno);
    return false;
}

bool placeTemporary(const TemporaryOutput& output, bool force, bool /*lockedSet*/) {
    const HANDLE handle = reinterpret_cast<HANDLE>(output.kept);
    const std::wstring target = systemPath(output.final);
    if (target.empty()) return false;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;  // no longer hidden
    SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    setDeleteMark(handle, false);
    if (renameByHandle(handle, target, force)) return true;
    const int reason = errnoOf(GetLastError());
    setDeleteMark(handle, true);
    basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
    SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    errno = reason;
    return false;
}

void dropTemporary(const TemporaryOutput& output) {
    CloseHandle(reinterpret_cast<HANDLE>(output.kept));
    // Gone already where the mark held, or the file now has its final name.
    const std::wstring name = systemPath(output.name);
    if (!name.empty()) DeleteFileW(name.c_str());
}

// A named mutex of the session for the folder, by its full name folded to
// upper case (as Windows compares names), hashed (FNV-1a).
FolderLock::FolderLock(const std::string& folder) {
    if (folder.empty()) return;
    std::wstring name = systemPath(folder);
    if (name.empty()) return;
    CharUpperBuffW(&name[0], static_cast<DWORD>(name.size()));
    uint64_t hash = UINT64_C(14695981039346656037);
    for (wchar_t c : name) {
        hash ^= static_cast<uint64_t>(c);
        hash *= UINT64_C(1099511628211);
    }
    wchar_t mutexName[64];
    std::swprintf(mutexName, sizeof mutexName / sizeof mutexName[0], L"Local\\qvt-page-sets-%016llx",
                  static_cast<unsigned long long>(hash));
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, mutexName);
    if (mutex == nullptr) return;
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return;
    }
    held_ = reinterpret_cast<intptr_t>(mutex);
}

FolderLock::~FolderLock() {
    if (held_ == -1) return;
    const HANDLE mutex = reinterpret_cast<HANDLE>(held_);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

}  // namespace qvt::cli
