// `qor-package size`: where a package's bytes go, and how full its tiles' memory is.
#include <cstdint>
#include <optional>
#include <string>

#include <qor_package/export/package_size_format.hpp>
#include <qor_package/export/table.hpp>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/jobs_option.hpp"
#include "commands/output_options.hpp"

namespace qor_package::cli {

namespace {

class Size final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("FILE", file_, "package file");
        arguments.option("--top", top_, "show only the N fullest tiles", whole_number<std::uint64_t>(1));
        form_.declare(arguments);
        jobs_.declare(arguments);
    }

    RunFiles files() const override { return {.inputs = {{file_, ""}}, .outputs = {}, .json = form_.json}; }

    int run() override {
        const Reporter reporter(form_.json);
        const auto package = load_package(file_, reporter, exit_failure, jobs_.count());
        if (!package) return reporter.fail(file_, package.error());
        auto size = package_size(package->view);
        if (!size) return reporter.fail(file_, size.error());
        if (top_ && *top_ < size->tiles.size()) size->tiles.resize(*top_);
        StdoutSink out;
        if (form_.csv) {
            write_csv(out, std::span<const TileMemory>(size->tiles));  // the tiles' table; --json has the parts
        } else if (form_.json) {
            JsonWriter json(out, JsonWriter::Style::pretty);
            write_json(json, *size);
            json.finish();
        } else {
            write_size_text(*size, display_path(file_), out);
        }
        return exit_ok;
    }

private:
    std::string file_;
    std::optional<std::uint64_t> top_;  // the fullest tiles shown; all when absent
    OutputForm form_;
    JobsOption jobs_;
};

}  // namespace

const Subcommand size_subcommand{"size", "where a package's bytes go, and how full its tiles' memory is",
                                 make_command<Size>};

}  // namespace qor_package::cli
