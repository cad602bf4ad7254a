// `qor-package size`: where a package's bytes go and how full its tiles' memory is; what holds
// that memory (--by, --map); what changed from one package to another (OLD NEW); a page of it
// all (--html).
#include <cstdint>
#include <optional>
#include <string>

#include <qor_package/export/json_codec.hpp>
#include <qor_package/export/memory_map_format.hpp>
#include <qor_package/export/package_size_format.hpp>
#include <qor_package/export/size_page.hpp>
#include <qor_package/memory_map.hpp>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/jobs_option.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

// Prints any of the documents that have a write_json overload. It opens its own sink, so the JSON
// branches of run() write nothing to theirs and the document stays whole.
template <class Document>
void print_json(const Document& document) {
    StdoutSink out;
    JsonWriter json(out, JsonWriter::Style::pretty);
    write_json(json, document);
    json.finish();
}

// One command with five modes, which run() tries in a fixed order: the map of one tile, the HTML
// page, the comparison of two packages, the memory grouped by --by, and the plain size summary
// when no option selects another. Some modes overlap, so the order decides: a second package given
// with --html goes into the page and is not printed as a comparison.
class Size final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("FILE", file_, "package file (with a second one: the old package; with --html: the page's)");
        arguments.argument("OTHER", other_,
                           "a second package: what changed from FILE to it (with --html: the old package FILE is "
                           "compared with)",
                           false);
        arguments.option("--by", by_, "bytes of the tiles' memory per tile, segment, binding, region or symbol");
        arguments.option("--tiles", tiles_, "only these tiles, such as 0-63,100 (with --by, OTHER or --html)");
        arguments.option("--map", map_, "the address map of this tile: what holds each range of its memory");
        arguments.option("--html", html_, "write one HTML page of the device's memory that opens offline");
        arguments.option("--top", top_, "show only the N fullest tiles, or the N largest rows",
                         whole_number<std::uint64_t>(1));
        arguments.flag("--json", json_, "print one JSON document");
        arguments.flag("--csv", csv_, "print the table as CSV");
        jobs_.declare(arguments);
    }

    RunFiles files() const override {
        RunFiles used{.inputs = {{file_, ""}}, .outputs = {}, .json = json_};
        if (!other_.empty()) used.inputs.push_back({other_, ""});
        if (html_) used.outputs.push_back({*html_, "--html"});
        return used;
    }

    int run() override {
        // Refuses bad combinations before any package is read, so the modes below need not check
        // for options they cannot honour.
        if (const char* wrong = usage_error()) {
            print_error(wrong);
            return exit_usage;
        }
        const Reporter reporter(json_);
        const auto package = load_package(file_, reporter, exit_failure, jobs_.count());
        if (!package) return reporter.fail(file_, package.error());
        // Null means that no selection was given. The pointer refers into tiles_, which lives as
        // long as the command.
        const TileSelection* tiles = tiles_ ? &*tiles_ : nullptr;
        const TableForm form = csv_ ? TableForm::csv : TableForm::text;
        StdoutSink out;
        // Tests whether the option is present, not its value, so --map 0 shows tile 0.
        if (map_) {
            auto map = memory_map(package->view, *map_);
            if (!map) return reporter.fail(file_, map.error());
            if (json_) {
                print_json(*map);
            } else {
                write_tile_memory_map(*map, display_path(file_), form, out);
            }
            return exit_ok;
        }
        // Declared outside the block that fills it because the page and the comparison both borrow
        // its view until they have finished.
        std::optional<PackageInput> other;
        if (!other_.empty()) {
            auto loaded = load_package(other_, reporter, exit_failure, jobs_.count());
            if (!loaded) return reporter.fail(other_, loaded.error());
            other.emplace(std::move(*loaded));
        }
        // An explicit --by wins. Without it, --tiles 0-63 alone groups by tile, while a second
        // package or --html alone groups by symbol.
        const MemoryGrouping by = by_.value_or(tiles_ ? MemoryGrouping::tile : MemoryGrouping::symbol);
        // Must come before the comparison below, which would otherwise take every run with a
        // second package. The roles also swap: here FILE is the current package and OTHER the old
        // one, whereas the comparison passes FILE first, as the old one.
        if (html_) return write_page(package->view, other ? &other->view : nullptr, by, tiles, reporter);
        if (other) {
            auto diff = compare_memory(package->view, other->view, by, tiles);
            if (!diff) return reporter.fail(file_, diff.error());
            if (json_) {
                print_json(*diff);
            } else {
                write_memory_diff(*diff, display_path(file_), display_path(other_), top_, form, out);
            }
            return exit_ok;
        }
        if (by_ || tiles_) {
            auto map = device_memory_map(package->view, by, tiles);
            if (!map) return reporter.fail(file_, map.error());
            if (json_) {
                // print_json takes no row limit, so the map itself is cut first; the text and CSV
                // writer is handed top_ instead.
                keep_top(*map);
                print_json(*map);
            } else {
                write_memory_map(*map, display_path(file_), top_, form, out);
            }
            return exit_ok;
        }
        // Reached only without --map, --html, a second package, --by and --tiles.
        auto size = package_size(package->view);
        if (!size) return reporter.fail(file_, size.error());
        // Keeps the leading tiles, in the order package_size left them. The comparison matters
        // because resize can also grow a list: --top 5 on 3 tiles would add 2 empty entries.
        if (top_ && *top_ < size->tiles.size()) size->tiles.resize(*top_);
        if (json_) {
            print_json(*size);
        } else if (csv_) {
            write_size_csv(*size, out);
        } else {
            write_size_text(*size, display_path(file_), out);
        }
        return exit_ok;
    }

private:
    // What is wrong with the options given together, if anything.
    const char* usage_error() const {
        if (json_ && csv_) return "--json and --csv cannot be combined: each prints the whole output";
        // A second package counts as given when its name is not empty.
        if (map_ && (by_ || tiles_ || html_ || !other_.empty())) {
            return "--map prints one tile's map of one package: it takes none of --by, --tiles, --html and a second package";
        }
        if (html_ && (json_ || csv_ || top_)) return "--html writes a page: it takes none of --json, --csv and --top";
        return nullptr;
    }

    // --top: the first rows of the document (by tile: its tiles).
    void keep_top(DeviceMemoryMap& map) const {
        if (!top_) return;
        if (*top_ < map.rows.size()) map.rows.resize(*top_);
        // The tile list is cut only when the rows are grouped by tile. With --by symbol --top 5,
        // five rows remain and the tile list stays whole.
        if (map.by == MemoryGrouping::tile && *top_ < map.tiles.size()) map.tiles.resize(*top_);
    }

    int write_page(const PackageView& package, const PackageView* old_package, MemoryGrouping by,
                   const TileSelection* tiles, const Reporter& reporter) const {
        const std::string& path = *html_;
        auto sink = OutputFile::open(path);
        if (!sink) return reporter.fail_output(path, io_error(sink.error()));
        const SizePageFiles names{.package = display_path(file_), .old_package = display_path(other_)};
        if (auto written = write_size_page(package, old_package, by, tiles, names, **sink); !written) {
            return reporter.fail(file_, written.error());
        }
        // Commits only after the page has been written in full; a failed write returns above
        // without reaching this. Errors in building the page are reported against FILE, those in
        // opening or committing against the page's path.
        if (auto committed = (*sink)->commit(); !committed) return reporter.fail_output(path, io_error(committed.error()));
        return exit_ok;
    }

    std::string file_;
    std::string other_;  // empty when not given
    std::optional<MemoryGrouping> by_;
    std::optional<TileSelection> tiles_;
    std::optional<std::uint32_t> map_;
    std::optional<std::string> html_;
    std::optional<std::uint64_t> top_;  // the fullest tiles, or the largest rows, shown; all when absent
    bool json_ = false;
    bool csv_ = false;
    JobsOption jobs_;
};

}  // namespace

const Subcommand size_subcommand{"size", "where a package's bytes go, and how full its tiles' memory is",
                                 make_command<Size>};

}  // namespace qor_package::cli
