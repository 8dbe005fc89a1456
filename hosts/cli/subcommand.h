// What the setup of a subcommand hands to main: the subcommand, by which
// main sees whether the command line named it, and its run over the options
// CLI11 has filled in, which gives the exit status.
#ifndef QVT_CLI_SUBCOMMAND_H
#define QVT_CLI_SUBCOMMAND_H

#include <functional>

namespace CLI {
class App;
}  // namespace CLI

namespace qvt::cli {

struct Subcommand {
    CLI::App* command;
    std::function<int()> run;
};

}  // namespace qvt::cli

#endif  // QVT_CLI_SUBCOMMAND_H
