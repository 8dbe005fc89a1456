// qvt info: the header and the attribute blocks of each file, read without
// the pixels.
#ifndef QVT_CLI_INFO_COMMAND_H
#define QVT_CLI_INFO_COMMAND_H

#include <string>
#include <vector>

#include "subcommand.h"

namespace qvt::cli {

struct InfoOptions {
    std::vector<std::string> files;
    bool json = false;
};

// Adds `info` and its options to `app`.
Subcommand setupInfo(CLI::App& app);

// Lists each file on standard output; the exit status.
int runInfo(const InfoOptions& options);

}  // namespace qvt::cli

#endif  // QVT_CLI_INFO_COMMAND_H
