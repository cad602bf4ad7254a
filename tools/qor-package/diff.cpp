// `qor-package diff`: what differs between two packages, record by record. Exit status as
// diff(1) and cmp(1): 0 the same, 1 different, 2 trouble (a package that does not read).
#include <fmt/format.h>

#include <cstdio>

#include "command_support.hpp"
#include "commands.hpp"
#include "package_diff_format.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

constexpr int exit_different = 1;
constexpr int exit_trouble = 2;

}  // namespace

// Loads the old package first, so when neither file reads, only the old one's error is reported.
// Both trouble exits come before any result is written. The loaded packages stay in scope to the
// end because diff() works on their views.
int run_diff(const DiffOptions& options) {
    const Reporter reporter(options.json);
    const auto old_package = load_package(options.old_file);
    if (!old_package) {
        reporter.fail(options.old_file, old_package.error());
        return exit_trouble;
    }
    const auto new_package = load_package(options.new_file);
    if (!new_package) {
        reporter.fail(options.new_file, new_package.error());
        return exit_trouble;
    }

    // These names serve the brief line and both JSON forms; the text listing of changes uses
    // neither.
    const std::string old_name = display_path(options.old_file);
    const std::string new_name = display_path(options.new_file);
    StdoutSink out;
    bool same = true;
    if (options.brief) {
        // The callback writes nothing and returns false where the listings return true; the
        // verdict is diff()'s own result.
        same = diff(old_package->view, new_package->view, [](const PackageChange&) { return false; });
        if (options.json) {
            JsonWriter json(out, JsonWriter::Style::pretty);
            json.begin_object();
            json.member("old", old_name);
            json.member("new", new_name);
            json.member("same", same);
            json.end_object();
            json.finish();
        } else if (!same) {
            // Equal packages print nothing in brief text mode, so there the exit status alone
            // tells.
            out.append(fmt::format("packages {} and {} differ\n", escape_control(old_name), escape_control(new_name)));
        }
    } else if (options.json) {
        JsonWriter json(out, JsonWriter::Style::pretty);
        DiffJsonDocument document(json, old_name, new_name);
        same = diff(old_package->view, new_package->view, [&](const PackageChange& change) {
            document.add(change);
            return true;
        });
        // Called after the diff rather than in the callback, so the document is ended even when no
        // change was reported.
        document.finish();
    } else {
        same = diff(old_package->view, new_package->view, [&](const PackageChange& change) {
            out.append(change_line(change) + "\n");
            return true;
        });
    }
    std::fflush(stdout);
    return same ? exit_ok : exit_different;
}

}  // namespace qor_package::cli
