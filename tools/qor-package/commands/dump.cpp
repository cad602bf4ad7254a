// `qor-package dump`: a package as one JSON document.
#include <string>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/jobs_option.hpp"

namespace qor_package::cli {

// Shared by the subcommand and the demo. The package is loaded before the output is opened, so one
// that does not read leaves the output alone.
int run_dump(const std::string& file, const std::string& output, unsigned jobs) {
    const Reporter reporter(false);
    auto package = load_package(file, reporter, exit_failure, jobs);
    if (!package) return reporter.fail(file, package.error());
    auto sink = OutputFile::open(output);
    if (!sink) return reporter.fail_output(output, io_error(sink.error()));
    {
        // Segment data, two digits a byte, is nearly all of a large dump.
        std::uint64_t expected = 4096;
        // An estimate for the progress display, not a limit on the output. One tile with a single
        // segment of 1000 bytes gives 4096 + 2 * 1000 + 128 = 6224.
        for (const TileImageView& tile : package->view.tiles()) {
            for (const SegmentView& segment : tile.segments) expected += 2 * segment.data.size() + 128;
        }
        Progress progress("writing JSON to " + display_path(output, true), expected);
        ProgressSink counted(**sink, progress, expected);
        JsonWriter json(counted, JsonWriter::Style::pretty);
        write_json(json, package->view, jobs);
        json.finish();
    }
    // The writer, the counting sink and the progress display are gone by now, their block having
    // ended. The results of the writes are not looked at above, so success is reported only once
    // the commit has succeeded.
    if (auto committed = (*sink)->commit(); !committed) {
        return reporter.fail_output(output, io_error(committed.error()));
    }
    return exit_ok;
}

namespace {

class Dump final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("FILE", file_, "package file");
        arguments.option("-o,--output", output_, "where to write the JSON (default: standard output)");
        jobs_.declare(arguments);
    }
    RunFiles files() const override { return {.inputs = {{file_, ""}}, .outputs = {{output_, "-o"}}, .json = false}; }
    int run() override { return run_dump(file_, output_, jobs_.count()); }

private:
    std::string file_;
    // Stands for standard output and is passed on as it is, to files() as well as to run_dump.
    std::string output_ = "-";
    JobsOption jobs_;
};

}  // namespace

const Subcommand dump_subcommand{"dump", "print a package as JSON", make_command<Dump>};

}  // namespace qor_package::cli
