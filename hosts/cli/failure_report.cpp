/*
 * Turns a failed read into what the user sees: one line on standard error and an exit status. The
 * wording starts from the reader's own text for the failure, to which details are added from the
 * read's report, its memory budget or a second look at the path. The message and the status are
 * worked out separately from the same ImageRead, so a caller passes both to the function that
 * writes the line. Names that cannot stand for a file are refused here too, before any read.
 */
#include "failure_report.h"

#include <sys/stat.h>
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <qvt/vocabulary.h>

#include <cerrno>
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

// Why a file could not be opened: the reader says only that it could not.
#if defined(_WIN32)
// The name is UTF-8, as the reader takes it; what it names is asked for by
// its UTF-16 form.
std::string openFailureReason(const std::string& path) {
    // With length -1 the count includes the terminating null, so "ab" gives 3 and even an empty
    // name gives 1; 0 means the conversion failed.
    const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    if (count <= 0) return "the name is not UTF-8";
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, &wide[0], count);
    // Folders are told apart before the open, because CreateFileW without
    // FILE_FLAG_BACKUP_SEMANTICS refuses a folder with an access error, which would read as a
    // permission problem.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "is a folder";
    // No access asked: the type alone.
    const HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // The C library's words for the nearest errno, as the POSIX branch gives for a missing
        // file.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME)
            return std::strerror(ENOENT);
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) return std::strerror(EACCES);
        if (error == ERROR_PIPE_BUSY) return "is a named pipe, not a regular file";
        return "Windows error " + std::to_string(error);
    }
    // The type is read while the handle is open, and the handle is closed before the returns below
    // so that none of them leaks it.
    const DWORD type = GetFileType(handle);
    CloseHandle(handle);
    if (type == FILE_TYPE_PIPE) return "is a named pipe, not a regular file";
    if (type == FILE_TYPE_CHAR) return "is a device, not a regular file";
    // Empty means there is nothing to add; failureMessage then leaves out the colon as well.
    return "";
}
#else
std::string openFailureReason(const std::string& path) {
    struct stat status {};
    // stat follows symbolic links, so a link whose target is gone is reported as a missing file.
    if (stat(path.c_str(), &status) != 0) return std::strerror(errno);
    if (S_ISDIR(status.st_mode)) return "is a folder";
    if (S_ISFIFO(status.st_mode)) return "is a FIFO, not a regular file";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "is a device, not a regular file";
    if (S_ISSOCK(status.st_mode)) return "is a socket, not a regular file";
    return "";
}
#endif

}  // namespace

// The detail comes first, then any addition after a colon: for failureBadPlanes with a planeCount
// of 3, the message ends in ": the file has 3 plane(s)".
std::string failureMessage(const std::string& path, const ImageRead& read) {
    const qvt::FailureText* text = qvt::failureText(read.report.failure);
    if (text == nullptr) return "unknown failure";
    std::string message = text->detail;
    const qvt::ReadReport& report = read.report;
    std::string more;
    switch (report.failure) {
        case qvt::failureCannotOpen:
            more = openFailureReason(path);
            break;
        case qvt::failureNoMemory:
            // A budget refusal is tested first, as its numbers are in the read and not in the
            // report. When both sizes in the report are 0, no numbers are added.
            if (read.budgetRefused)
                more = "the image needs " + std::to_string(read.budgetNeeded) + " bytes, more than the " +
                       std::to_string(read.budgetTotal) +
                       " bytes of memory available to this run (MemAvailable when it began)";
            else if (report.bytesNeeded != 0 || report.bytesAvailable != 0)
                more = "the image needs " +
                       (report.bytesNeeded == UINT64_MAX ? std::string("more than 2^64")
                                                         : std::to_string(report.bytesNeeded)) +
                       " bytes, more than the machine's " + std::to_string(report.bytesAvailable) + " bytes of memory";
            break;
        case qvt::failureBadPlanes:
            more = "the file has " + std::to_string(report.planeCount) + " plane(s)";
            break;
        default:
            break;
    }
    if (!more.empty()) message += ": " + more;
    return message;
}

int failureStatus(const ImageRead& read) {
    // A plane the file does not have is a fault of the command line.
    if (read.report.failure == qvt::failureBadPlanes) return kExitUsage;
    const qvt::FailureText* text = qvt::failureText(read.report.failure);
    // A failure with no entry in the reader's table, for which failureMessage says "unknown
    // failure", falls back to the result the read returned.
    return text != nullptr ? static_cast<int>(text->code) : static_cast<int>(read.result);
}

}  // namespace qvt::cli
