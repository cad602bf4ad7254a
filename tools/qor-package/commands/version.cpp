// `qor-package version`: what --version prints, the versions of the tool and its libraries.
#include <fmt/format.h>

#include "commands.hpp"
#include "commands/command.hpp"
#include "tool.hpp"

namespace qor_package::cli {

namespace {

class Version final : public Command {
public:
    void declare(Arguments&) override {}
    RunFiles files() const override { return {}; }
    int run() override {
        fmt::print("{}\n", version_text());
        return exit_ok;
    }
};

}  // namespace

const Subcommand version_subcommand{"version", "print the versions of the tool and its libraries (as --version)",
                                    make_command<Version>, "0 done"};

}  // namespace qor_package::cli
