// qvt convert in a build without it (Windows, or a build without libtiff,
// libpng or pugixml): the subcommand is still known, so that any convert
// command line gets one line that says so and the status kExitUnavailable,
// whatever options follow, instead of a parse error about them.
#ifndef QVT_CLI_CONVERT_UNAVAILABLE_H
#define QVT_CLI_CONVERT_UNAVAILABLE_H

#include "subcommand.h"

namespace qvt::cli {

// Adds `convert`, left out of --help, taking every argument after it.
Subcommand setupConvertUnavailable(CLI::App& app);

}  // namespace qvt::cli

#endif  // QVT_CLI_CONVERT_UNAVAILABLE_H
