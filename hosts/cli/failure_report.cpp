#include "failure_report.h"

#include <sys/stat.h>
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <qvt/vocabulary.h>

#include <cstdint>
#include <cstring>

#include "exit_status.h"
#include "progress.h"
#include "text_escape.h"

namespace qvt::cli {

void reportFailure(const std::string& file, const std::string& message, int code) {
    writeErrorLine("qvt: " + escapeFileName(file, Controls::escape) + ": " + message + " (code " +
                   std::to_string(code) + ")");
}

bool refuseName(const std::string& name, const char* what) {
    // Only the exact name "-" matches, so "./-" passes and names a real file.
    if (name == "-") {
        reportFailure(name,
                      std::string(what) +
                          " \"-\" is not standard input or output: qvt reads and writes named files "
                          "(./- for a file of that name)",
                      kExitUsage);
        return true;
    }
    if (name.empty()) {
        reportFailure("(empty name)", std::string(what) + " is an empty name", kExitUsage);
        return true;
    }
    return false;
}

namespace {

// Why a file could not be opened: the system's reason, which the failed open
// left (`systemError`), or what the name is where that is not a regular file.
// Where the open was refused, the name is only looked at, never opened again:
// a file another program holds open without sharing it is then still told as
// the open found it.
#if defined(_WIN32)
// The name is UTF-8, as the reader takes it; what it names is asked for by
// its UTF-16 form.
std::wstring wideName(const std::string& path) {
    const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    if (count <= 0) return std::wstring();
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, &wide[0], count);
    return wide;
}

std::string openFailureReason(const std::string& path, int systemError) {
    const std::wstring wide = wideName(path);
    if (wide.empty()) return "the name is not UTF-8";
    // A folder, which Windows refuses to open as a file (access denied).
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "is a folder";
    if (systemError != 0) return std::strerror(systemError);
    // The open had a handle, and the reader refused what it names: its type,
    // with no access asked.
    const HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return "";
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);
    if (type == FILE_TYPE_PIPE) return "is a named pipe, not a regular file";
    if (type == FILE_TYPE_CHAR) return "is a device, not a regular file";
    return "";
}
#else
std::string openFailureReason(const std::string& path, int systemError) {
    // What the name is comes first: a socket refuses the open with ENXIO
    // ("No such device or address"), and a folder, a FIFO or a device opens
    // and is refused by the reader, with no errno.
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return "is a folder";
        if (S_ISFIFO(status.st_mode)) return "is a FIFO, not a regular file";
        if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "is a device, not a regular file";
        if (S_ISSOCK(status.st_mode)) return "is a socket, not a regular file";
    }
    return systemError != 0 ? std::strerror(systemError) : "";
}
#endif

}  // namespace

std::string failureMessage(const std::string& path, const FileFailure& failure) {
    const qvt::FailureText* text = qvt::failureText(failure.failure);
    if (text == nullptr) return "unknown failure";
    std::string message = text->detail;
    std::string more;
    switch (failure.failure) {
        case qvt::failureCannotOpen:
            more = openFailureReason(path, failure.systemError);
            break;
        case qvt::failureNoMemory:
            if (failure.bytesNeeded != 0 || failure.bytesAvailable != 0)
                more = "the image needs " +
                       (failure.bytesNeeded == UINT64_MAX ? std::string("more than 2^64")
                                                          : std::to_string(failure.bytesNeeded)) +
                       " bytes, more than the machine's " + std::to_string(failure.bytesAvailable) + " bytes of memory";
            break;
        case qvt::failureBadPlanes:
            more = "the file has " + std::to_string(failure.planeCount) + " plane(s)";
            break;
        default:
            break;
    }
    if (!more.empty()) message += ": " + more;
    return message;
}

int failureStatus(const FileFailure& failure) {
    // A plane the file does not have is a fault of the command line.
    if (failure.failure == qvt::failureBadPlanes) return kExitUsage;
    // Every failure has its row; a value past them is told as a fault of the data.
    const qvt::FailureText* text = qvt::failureText(failure.failure);
    return static_cast<int>(text != nullptr ? text->code : qvt::readInvalidData);
}

}  // namespace qvt::cli
