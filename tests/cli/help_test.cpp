// The tool's own texts: --version and `version`, `help [COMMAND]`, each command's footer, and
// the manual page and bash completion written from the same definitions at build time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <qor_package/version.hpp>

#include "process.hpp"

namespace {

using namespace cli_test;

// The subcommands that --help lists, in its order.
std::vector<std::string> listed_subcommands() {
    // The list comes from the tool's own --help output, so tests that loop over it pick up a newly
    // registered command without an edit here.
    const std::vector<std::string> help = lines(run_tool({"--help"}).out);
    std::vector<std::string> names;
    auto line = std::find(help.begin(), help.end(), "Subcommands:");
    // The list ends at the first line that is not indented by two spaces, such as a blank line or
    // the next heading.
    for (++line; line != help.end() && line->starts_with("  "); ++line) {
        // The search for the space returns a position in the whole line, so 2 is taken off to get
        // a length: in "  stats  ..." the space at 7 gives 5 characters. A name with no space
        // after it runs to the end of the line, as substr clamps the count.
        names.push_back(line->substr(2, line->find(' ', 2) - 2));
    }
    return names;
}

TEST(Help, VersionNamesTheToolTheLibraryAndWhatItDrawsOn) {
    const Outcome flag = run_tool({"--version"});
    ASSERT_EQ(flag.status, 0) << flag.err;
    EXPECT_EQ(run_tool({"version"}).out, flag.out);
    EXPECT_EQ(run_tool({"stats", "--version"}).out, flag.out);  // the tool's options follow a command too
    const std::vector<std::string> shown = lines(flag.out);
    // This has to stop the test when the count is wrong, because the checks below index shown[0]
    // to shown[4].
    ASSERT_EQ(shown.size(), 5u) << flag.out;
    EXPECT_EQ(shown[0], "qor-package " QOR_PACKAGE_VERSION_STRING);
    EXPECT_EQ(shown[1], "qor_package  " QOR_PACKAGE_VERSION_STRING);
    // Only the start of each library's version is compared, so a minor update does not break the
    // test. The padding does count: each name is filled out to 13 columns.
    EXPECT_TRUE(shown[2].starts_with("Cap'n Proto  0.")) << shown[2];
    EXPECT_TRUE(shown[3].starts_with("SQLite       3.")) << shown[3];
    EXPECT_TRUE(shown[4].starts_with("zlib         1.")) << shown[4];
}

TEST(Help, HelpOfACommandIsWhatItsHelpOptionPrints) {
    const std::vector<std::string> names = listed_subcommands();
    // A lower bound lets commands be added freely, yet stops the loop below from passing on a list
    // that was parsed as empty or cut short.
    ASSERT_GE(names.size(), 14u);
    EXPECT_EQ(names.front(), "help");
    EXPECT_EQ(run_tool({"help"}).out, run_tool({"--help"}).out);
    for (const std::string& name : names) {
        const Outcome help = run_tool({"help", name});
        // Status and usage line are checked besides equality, since two runs that both failed with
        // nothing on stdout would also compare equal.
        EXPECT_EQ(help.status, 0) << name << help.err;
        EXPECT_EQ(help.out, run_tool({name, "--help"}).out) << name;
        EXPECT_NE(help.out.find("Usage: qor-package " + name), std::string::npos) << help.out;
    }
    const std::pair<std::vector<std::string>, std::string> mistakes[] = {
        {{"help", "nope"}, "help: unknown command 'nope'"},
        {{"help", "stats", "compare"}, "help: unexpected argument compare"},
    };
    for (const auto& [args, message] : mistakes) {
        const Outcome outcome = run_tool(args);
        EXPECT_EQ(outcome.status, 2);
        // The whole of stderr is compared, so the prefix, the message and the closing hint must
        // all be there and nothing else may be printed.
        EXPECT_EQ(outcome.err, "qor-package: error: " + message + "\nRun with --help for more information.\n");
    }
}

// A command's help ends with what its own exit statuses mean, and no other command's.
TEST(Help, EachCommandsFooterTellsItsOwnExitStatuses) {
    // Only the last line of the help is returned. For compare that is the line about status 3, so
    // what precedes it in that footer is not checked here.
    const auto footer = [](const std::string& name) { return lines(run_tool({name, "--help"}).out).back(); };
    EXPECT_EQ(footer("stats"), "Exit status: 0 done, 1 an input or an output failed, 2 a usage error.");
    EXPECT_EQ(footer("compare"), "3 --fail-above: the span or a key's cycles grew by more than the limit.");
    EXPECT_EQ(footer("diff"),
              "Exit status: 0 the packages are the same, 1 they differ, 2 a package could not be read or a usage error.");
    EXPECT_EQ(run_tool({"balance", "--help"}).out.find("fail-above"), std::string::npos);
    const std::string validate = run_tool({"validate", "--help"}).out;
    EXPECT_NE(validate.find("Usage: qor-package validate [OPTIONS] FILE..."), std::string::npos) << validate;
}

TEST(Help, TheManualHasEveryCommandAndOptionAndRendersCleanly) {
    const std::string page = read_file(QOR_PACKAGE_MANUAL_DIR "/man/man1/qor-package.1");
    for (const std::string& name : listed_subcommands()) {
        // Names from the running tool are looked up in the generated page, so a command missing
        // from the manual fails here by name.
        EXPECT_NE(page.find(".SS \"" + name + "\""), std::string::npos) << name;
    }
    // Options as roff writes them: \- for each hyphen.
    for (const char* option : {"\\-\\-fail\\-above PERCENT", "\\-\\-by TEXT:{operation,kernel,kind,tile,phase,epoch}",
                               "\\-\\-log\\-level", "\\-o,\\-\\-output"}) {
        EXPECT_NE(page.find(option), std::string::npos) << option;
    }
    // The skip comes after the text checks, so those still run on a machine without groff.
    if (!std::filesystem::exists("/usr/bin/groff")) GTEST_SKIP() << "no groff to render the page";
    // With -ww groff reports every warning and with -z it prints no formatted page. Warnings need
    // not change the exit status, which is why stderr is compared as well.
    const Outcome rendered = run_program("/usr/bin/groff", {"-man", "-Tutf8", "-ww", "-z", QOR_PACKAGE_MANUAL_DIR "/man/man1/qor-package.1"});
    EXPECT_EQ(rendered.status, 0);
    EXPECT_EQ(rendered.err, "");  // no warning
}

// The completion script, sourced into bash, completes commands, options and named values.
TEST(Help, BashCompletesCommandsOptionsAndValues) {
    // The words are pasted unquoted into a bash array, so bash splits them at spaces, and the last
    // one is the word being completed: "qor-package st" makes two words and COMP_CWORD 1.
    // Candidates come back on one line, joined by spaces.
    const auto complete = [](const std::string& words) {
        const std::string script = "source '" QOR_PACKAGE_MANUAL_DIR "/bash-completion/completions/qor-package'\n"
                                   "COMP_WORDS=(" + words + ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                   "_qor_package\necho \"${COMPREPLY[*]}\"\n";
        const Outcome outcome = run_program("/bin/bash", {"-c", script});
        EXPECT_EQ(outcome.err, "") << words;
        return outcome.out;
    };
    EXPECT_EQ(complete("qor-package st"), "stats\n");
    // The value after --log-level must be passed over here, or "info" would be taken for the
    // command and "c" would not complete to one.
    EXPECT_EQ(complete("qor-package --log-level info c"), "compare\n");
    // Two of the values of --by start with k, so this also fixes the order in which candidates are
    // offered.
    EXPECT_EQ(complete("qor-package stats --by k"), "kernel kind\n");
    EXPECT_EQ(complete("qor-package compare --fail"), "--fail-above\n");
    EXPECT_EQ(complete("qor-package help di"), "diff\n");
    EXPECT_EQ(complete("qor-package --log-level d"), "debug\n");
}

}  // namespace
