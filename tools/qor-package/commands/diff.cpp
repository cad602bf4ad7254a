// `qor-package diff`: what differs between two packages, record by record. The exit status is
// that of diff(1) and cmp(1): 0 the same, 1 different, 2 trouble (a package that does not read,
// a usage error).
#include <fmt/format.h>

#include <string>

#include <qor_package/export/package_diff_format.hpp>

#include "command_support.hpp"
#include "commands.hpp"
#include "commands/command.hpp"
#include "commands/jobs_option.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

// These follow diff(1), not the other subcommands, where 1 stands for a failed input or output.
// Here 1 is a valid answer, so a script can tell "they differ" from "could not compare".
constexpr int exit_different = 1;
constexpr int exit_trouble = 2;

class Diff final : public Command {
public:
    void declare(Arguments& arguments) override {
        arguments.argument("OLD", old_file_, "package file");
        arguments.argument("NEW", new_file_, "package file");
        arguments.flag("-q,--brief", brief_, "only whether they differ");
        arguments.flag("--json", json_, "print one JSON document");
        jobs_.declare(arguments);
    }

    RunFiles files() const override {
        return {.inputs = {{old_file_, ""}, {new_file_, ""}}, .outputs = {}, .json = json_};
    }

    int run() override {
        // Standard input can be read only once, so a second package from it would find nothing
        // left.
        if (old_file_ == "-" && new_file_ == "-") {
            print_error("only one input can be standard input");
            return exit_usage;
        }
        const Reporter reporter(json_);
        const auto old_package = load_package(old_file_, reporter, exit_trouble, jobs_.count());
        if (!old_package) {
            // The result of fail, which other commands return as their exit status, is dropped
            // here: a package that does not read has to end in exit_trouble, not in the status for
            // a difference.
            reporter.fail(old_file_, old_package.error());
            return exit_trouble;
        }
        const auto new_package = load_package(new_file_, reporter, exit_trouble, jobs_.count());
        if (!new_package) {
            reporter.fail(new_file_, new_package.error());
            return exit_trouble;
        }
        // Both printers return what diff found, true for the same, so the exit status does not
        // depend on the form of the output. The views belong to the two loaded packages, which
        // stay alive until run returns.
        const bool same = brief_ ? print_brief(old_package->view, new_package->view)
                                 : print_changes(old_package->view, new_package->view);
        return same ? exit_ok : exit_different;
    }

private:
    bool print_brief(const PackageView& old_package, const PackageView& new_package) const {
        // One difference settles the question, so the callback answers false at the first change,
        // where print_changes answers true to be given the next one.
        const bool same = diff(old_package, new_package, [](const PackageChange&) { return false; });
        StdoutSink out;
        if (json_) {
            JsonWriter json(out, JsonWriter::Style::pretty);
            json.begin_object();
            json.member("old", display_path(old_file_));
            json.member("new", display_path(new_file_));
            json.member("same", same);
            json.end_object();
            json.finish();
        } else if (!same) {
            // Packages that are the same print nothing in text form, and the exit status alone
            // tells; the JSON form above is printed either way. Control characters in a path are
            // escaped before they can reach the terminal.
            out.append(fmt::format("packages {} and {} differ\n", escape_control(display_path(old_file_)),
                                   escape_control(display_path(new_file_))));
        }
        return same;
    }

    bool print_changes(const PackageView& old_package, const PackageView& new_package) const {
        StdoutSink out;
        if (!json_) {
            // Each line goes to the sink as its change is found, so the changes are not collected
            // first.
            return diff(old_package, new_package, [&](const PackageChange& change) {
                out.append(change_line(change) + "\n");
                return true;
            });
        }
        JsonWriter json(out, JsonWriter::Style::pretty);
        DiffJsonDocument document(json, display_path(old_file_), display_path(new_file_));
        const bool same = diff(old_package, new_package, [&](const PackageChange& change) {
            document.add(change);
            return true;
        });
        // Called whether or not a change was added, so that packages that are the same still give
        // a complete JSON document.
        document.finish();
        return same;
    }

    std::string old_file_;
    std::string new_file_;
    bool brief_ = false;
    bool json_ = false;
    JobsOption jobs_;
};

}  // namespace

const Subcommand diff_subcommand{
    "diff", "what differs between two packages, record by record (exit 0 the same, 1 different, 2 trouble)",
    make_command<Diff>, "0 the packages are the same, 1 they differ, 2 a package could not be read or a usage error"};

}  // namespace qor_package::cli
