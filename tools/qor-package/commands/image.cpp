// `qor-package image`: the memory image of one tile.
#include <cstdint>
#include <string>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/jobs_option.hpp"
#include "commands/output_options.hpp"

namespace qor_package::cli {

namespace {

// Writes the memory image of one tile.
int run_image(const std::string& file, std::uint32_t tile, const std::string& output, bool json, unsigned jobs) {
    const Reporter reporter(json);
    auto package = load_package(file, reporter, exit_failure, jobs);
    if (!package) return reporter.fail(file, package.error());
    // A refused tile number is reported against the package file, since the input was at fault;
    // failing to store the finished image is reported against the output. Nothing is written to
    // the output until the whole image has been built.
    auto image = package->view.tile_image(tile);
    if (!image) return reporter.fail(file, image.error());
    if (auto stored = store_bytes(output, *image); !stored) return reporter.fail_output(output, stored.error());
    return reporter.succeed(output);
}

class Image final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("FILE", file_, "package file");
        arguments.required_option("--tile", tile_, "physical tile number");
        output_.declare(arguments, "image file");
        jobs_.declare(arguments);
    }
    RunFiles files() const override {
        // Built from the parsed members, so it names the real paths only once the arguments have
        // been read.
        return {.inputs = {{file_, ""}}, .outputs = {output_.named()}, .json = output_.json};
    }
    int run() override {
        // conflicts() has already printed the message, so only the status is returned. Checked
        // before the package is loaded: with -o - the status line would land in the image bytes.
        if (output_.conflicts()) return exit_usage;
        return run_image(file_, tile_, output_.path, output_.json, jobs_.count());
    }

private:
    std::string file_;
    std::uint32_t tile_ = 0;
    OutputOptions output_;
    JobsOption jobs_;
};

}  // namespace

const Subcommand image_subcommand{"image", "write the memory image of one tile", make_command<Image>};

}  // namespace qor_package::cli
