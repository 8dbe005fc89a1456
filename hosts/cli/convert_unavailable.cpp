#include "convert_unavailable.h"

#include <CLI/CLI.hpp>

#include "exit_status.h"
#include "failure_report.h"

namespace qvt::cli {

Subcommand setupConvertUnavailable(CLI::App& app) {
    CLI::App* command = app.add_subcommand("convert");
    command->group("");        // not offered by --help
    command->set_help_flag();  // convert --help gets the same line
    command->prefix_command();
    return {command, [] {
                reportFailure("convert", "not in this build of qvt: " QVT_CONVERT_MISSING_TEXT, kExitUnavailable);
                return kExitUnavailable;
            }};
}

}  // namespace qvt::cli
