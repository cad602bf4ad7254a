// `qor-package build`: the package that a JSON document of the dump form describes.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/jobs_option.hpp"
#include "commands/output_options.hpp"

namespace qor_package::cli {

namespace {

// The package's output written, or its failure reported.
int stored(const std::expected<void, PackageError>& outcome, const std::string& input, const std::string& output,
           const Reporter& reporter) {
    if (!outcome) {
        // The output's failures are Io; any other is the package's.
        if (outcome.error().is(PackageError::Kind::Io)) return reporter.fail_output(output, outcome.error());
        return reporter.fail(input, outcome.error());
    }
    return reporter.succeed(output);
}

// A document in a regular file, in the layout dump writes, read in parts on up to `jobs`
// threads: the file mapped, cut into its tiles and plans (package_json_parts), the tiles
// decoded side by side, then the plans decoded side by side and encoded one after another
// into the message (PackageWriter), so that they are never held all at once; each part's pages
// are given back once decoded. nullopt when the document does not read so: it is then read
// the ordinary way, which gives the same package or tells what is wrong with it.
std::optional<int> build_in_parts(const std::string& input, const std::string& output, unsigned jobs,
                                  const Reporter& reporter) {
    struct stat status {};
    if (is_standard_stream(input) || ::stat(input.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    auto mapped = MappedFile::map(input);
    if (!mapped) return std::nullopt;
    const auto watch = reporter.watch(*mapped, input);
    const std::string_view text(reinterpret_cast<const char*>(mapped->bytes().data()), mapped->bytes().size());
    const auto release = [&mapped](std::string_view part) {
        mapped->release({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()});
    };
    auto parts = package_json_parts(text, jobs, release);
    if (!parts) return std::nullopt;
    PackageWriter writer(parts->package, parts->plans.size());
    bool decoded = true;
    ordered_jobs<std::optional<TileProfilePlan>>(
        parts->plans.size(), jobs,
        [&](std::size_t i, std::optional<TileProfilePlan>& plan) {
            if (!plan_from_json_part(parts->plans[i], plan.emplace())) plan.reset();
            release(parts->plans[i]);
        },
        [&](std::size_t, const std::optional<TileProfilePlan>& plan) {
            decoded = plan.has_value();
            if (decoded) writer.add_plan(*plan);
            return decoded;
        });
    if (!decoded) return std::nullopt;
    return stored(store_package(writer, parts->package, output), input, output, reporter);
}

// Writes the package described by a JSON document of the dump form.
int run_build(const std::string& input, const std::string& output, bool json, unsigned jobs) {
    const Reporter reporter(json);
    if (const auto built = build_in_parts(input, output, jobs, reporter)) return *built;
    // The document is parsed as it is read: a package's dump is twice its size.
    auto source = InputStream::open(input);
    if (!source) return reporter.fail(input, io_error(source.error()));
    auto application = application_from_json_stream((*source)->stream());
    if ((*source)->error()) return reporter.fail(input, io_error((*source)->error()));
    if (!application) return reporter.fail(input, application.error());
    return stored(store_package(*application, output), input, output, reporter);
}

class Build final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("FILE", input_, "JSON document");
        output_.declare(arguments, "package file");
        jobs_.declare(arguments);
    }
    RunFiles files() const override {
        return {.inputs = {{input_, ""}}, .outputs = {output_.named()}, .json = output_.json};
    }
    int run() override {
        if (output_.conflicts()) return exit_usage;
        return run_build(input_, output_.path, output_.json, jobs_.count());
    }

private:
    std::string input_;
    OutputOptions output_;
    JobsOption jobs_;
};

}  // namespace

const Subcommand build_subcommand{"build", "write the package described by a JSON document of the dump form",
                                  make_command<Build>};

}  // namespace qor_package::cli
