// The one line of each failure on standard error, "qvt: FILE: message
// (code N)", and what qvt says of a file the reader could not read.
#ifndef QVT_CLI_FAILURE_REPORT_H
#define QVT_CLI_FAILURE_REPORT_H

#include <string>

#include "image_read.h"

namespace qvt::cli {

// "qvt: FILE: message (code N)" on standard error, as one write; FILE with
// its bytes escaped, so that the line stays one line.
void reportFailure(const std::string& file, const std::string& message, int code);

// A name qvt refuses before any file is read: "-" (qvt reads files, not
// standard input, and writes files, not standard output) or the empty name.
// The failure line is written and true returned for such a name.
bool refuseName(const std::string& name, const char* what);

// "invalid header: ...": the reader's words for `failure` of the file at
// `path`, with what qvt can add (why the file cannot be opened, the sizes,
// the number of planes).
std::string failureMessage(const std::string& path, const FileFailure& failure);

// The exit status of that failure: the reader's code, or kExitUsage for a
// plane the file does not have.
int failureStatus(const FileFailure& failure);

}  // namespace qvt::cli

#endif  // QVT_CLI_FAILURE_REPORT_H
