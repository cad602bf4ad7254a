// `qor-package build`: the package that a JSON document of the dump form describes.
#include <string>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/output_options.hpp"

namespace qor_package::cli {

namespace {

// Writes the package described by a JSON document of the dump form.
int run_build(const std::string& input, const std::string& output, bool json) {
    const Reporter reporter(json);
    // The document is parsed as it is read: a package's dump is twice its size.
    auto source = InputStream::open(input);
    if (!source) return reporter.fail(input, io_error(source.error()));
    auto application = application_from_json_stream((*source)->stream());
    if ((*source)->error()) return reporter.fail(input, io_error((*source)->error()));
    if (!application) return reporter.fail(input, application.error());
    if (auto stored = store_package(*application, output); !stored) {
        // The output's failures are Io; any other is the package's.
        if (stored.error().is(PackageError::Kind::Io)) return reporter.fail_output(output, stored.error());
        return reporter.fail(input, stored.error());
    }
    return reporter.succeed(output);
}

class Build final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("FILE", input_, "JSON document");
        output_.declare(arguments, "package file");
    }
    RunFiles files() const override {
        return {.inputs = {{input_, ""}}, .outputs = {output_.named()}, .json = output_.json};
    }
    int run() override {
        if (output_.conflicts()) return exit_usage;
        return run_build(input_, output_.path, output_.json);
    }

private:
    std::string input_;
    OutputOptions output_;
};

}  // namespace

const Subcommand build_subcommand{"build", "write the package described by a JSON document of the dump form",
                                  make_command<Build>};

}  // namespace qor_package::cli
