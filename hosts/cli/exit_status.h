// The exit statuses of qvt.  1 to 5 are the reader's own codes for a file
// that cannot be read; the others follow the BSD sysexits convention.
#ifndef QVT_CLI_EXIT_STATUS_H
#define QVT_CLI_EXIT_STATUS_H

namespace qvt::cli {

constexpr int kExitOk = 0;
constexpr int kExitNoMemory = 5;       // the reader's code, also for memory qvt cannot have for the outputs
constexpr int kExitUsage = 64;         // bad arguments, or options a file cannot take
constexpr int kExitUnavailable = 69;   // a subcommand this build does not have (convert without its libraries)
constexpr int kExitCannotCreate = 73;  // an output cannot be created, or exists without --force
constexpr int kExitWriteError = 74;    // writing an output failed (a full disk, a file size limit)

}  // namespace qvt::cli

#endif  // QVT_CLI_EXIT_STATUS_H
