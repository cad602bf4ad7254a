// qor-package-manual: writes the manual page (`man`) or the bash completion (`bash-completion`)
// of qor-package on standard output, from the tool's own command line (tool.hpp), so that
// both say what --help says. Run at build time; not installed.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <qor_package/version.hpp>

#include "tool.hpp"

namespace {

using namespace qor_package::cli;

// Text for roff: backslashes doubled, a line's leading dot or quote guarded, hyphens as
// minus signs where options are named.
std::string roff(std::string_view text) {
    std::string out;
    bool line_start = true;
    for (const char c : text) {
        // At the start of a line roff reads a dot or a quote as a request, so text such as ".5
        // seconds" would vanish from the page; the zero-width \& in front keeps it as text.
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
        // Only a newline reopens the guard, so in "..." just the first dot gets it.
        line_start = c == '\n';
    }
    return out;
}

// An option as its line in --help names it: "-o,--output TEXT".
std::string option_synopsis(const CLI::Option& option) {
    // The second argument asks for the short and long names together, joined by commas.
    std::string names = option.get_name(false, true);
    const std::string type = option.get_type_name();
    // CLI11 gives a flag a type size of 0: it takes no value, so its name stands alone.
    if (option.get_type_size() != 0 && !type.empty()) names += " " + type;
    return names;
}

void write_options(const CLI::App& app, std::string& page) {
    for (const CLI::Option* option : app.get_options()) {
        // get_name() without arguments prefers the long name, so "-h,--help" is recognised as
        // "--help" here. An option hidden from --help has an empty name and stays out of the page
        // as well.
        if (option->get_name() == "--help" || option->get_name().empty()) continue;
        page += fmt::format(".TP\n.B {}\n{}\n", roff(option_synopsis(*option)), roff(option->get_description()));
    }
}

// Builds the page by appending in section order. Literal pieces already hold roff markup and go in
// as they are, while texts taken from the command line pass through roff() first; passing markup
// through it would print the markup.
std::string manual_page(const Tool& tool) {
    const CLI::App& app = tool.line().app();
    std::string page = ".TH QOR-PACKAGE 1 \"\" \"qor-package " QOR_PACKAGE_VERSION_STRING "\" \"User Commands\"\n";
    page += ".SH NAME\nqor-package \\- " + roff(tool_summary) + "\n";
    page += ".SH SYNOPSIS\n.B qor-package\n[\\fB\\-\\-log\\-level\\fR \\fILEVEL\\fR] \\fICOMMAND\\fR [\\fIOPTIONS\\fR] [\\fIFILE\\fR...]\n";
    page += ".SH DESCRIPTION\n" + roff(app.get_footer()) + "\n";
    page += ".SH OPTIONS\n";
    write_options(app, page);
    page += ".SH COMMANDS\n";
    // With a filter, get_subcommands() returns the declared subcommands; without one it returns
    // those found by parsing, and nothing is parsed here.
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        std::string usage = command->get_name();
        for (const CLI::Option* option : command->get_options()) {
            if (option->get_positional()) usage += " " + option->get_name();
        }
        // The usage is escaped as a whole after the positional names are joined, while the font
        // changes around it stay in the format string, out of reach of roff().
        page += fmt::format(".SS \"{}\"\n{}\n.PP\nUsage: \\fBqor\\-package {}\\fR\n", roff(command->get_name()),
                            roff(command->get_description()), roff(usage));
        write_options(*command, page);
        if (!command->get_footer().empty()) page += ".PP\n" + roff(command->get_footer()) + "\n";
    }
    page += ".SH SEE ALSO\nThe documents in docs/ of the project: cli.md (every command), formats.md (the files).\n";
    return page;
}

// The values an option takes when its type names them ("TEXT:{a,b}"), as one word list.
std::string choices(const CLI::Option& option) {
    const std::string type = option.get_type_name();
    const std::size_t open = type.find('{');
    // A type without a closing list in braces yields an empty string, which the caller takes as
    // "no values to offer".
    if (open == std::string::npos || !type.ends_with('}')) return {};
    // For "TEXT:{a,b}" open is 5 and the size 10, so three characters from position 6 are kept:
    // "a,b", then "a b".
    std::string words = type.substr(open + 1, type.size() - open - 2);
    for (char& c : words) c = c == ',' ? ' ' : c;
    return words;
}

// One pass over the subcommands collects their names and, for each, a branch of the script's case
// statement; both are then put into a fixed script.
std::string bash_completion(const Tool& tool) {
    const CLI::App& app = tool.line().app();
    std::string commands;
    std::string cases;
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; })) {
        commands += (commands.empty() ? "" : " ") + command->get_name();
        std::string options;
        std::string values;
        for (const CLI::Option* option : command->get_options()) {
            if (option->get_positional()) continue;
            for (const std::string& name : option->get_lnames()) options += " --" + name;
            for (const std::string& name : option->get_snames()) options += " -" + name;
            if (const std::string words = choices(*option); !words.empty()) {
                // This branch returns from the completion function at once, so after such an
                // option only its values are offered. The pattern is the first long name, so an
                // option whose type lists choices must have one.
                values += fmt::format("            --{}) COMPREPLY=($(compgen -W '{}' -- \"$current\")); return ;;\n",
                                      option->get_lnames().front(), words);
            }
        }
        // Each name was added with a space before it, which substr(1) drops; on an empty string
        // substr(1) would throw, hence the test.
        cases += fmt::format("        {})\n            case $previous in\n{}            esac\n"
                             "            words_of_command='{}' ;;\n",
                             command->get_name(), values, options.empty() ? "" : options.substr(1));
    }
    // This is a fmt format string, so the script's own braces are doubled and the three single
    // pairs take the commands, the commands again as the arguments of "help", and the cases. The
    // raw string ends at the first closing parenthesis followed by a double quote, so the script
    // must not contain that pair.
    return fmt::format(R"(# bash completion of qor-package, generated from its command line (qor-package-manual).
_qor_package() {{
    local current=${{COMP_WORDS[COMP_CWORD]}} previous=${{COMP_WORDS[COMP_CWORD-1]}}
    local command="" word words_of_command=""
    local value=""  # the word after --log-level is its value, not the command
    for word in "${{COMP_WORDS[@]:1:COMP_CWORD-1}}"; do
        if [[ -n $value ]]; then value=""; continue; fi
        case $word in --log-level) value=1 ;; -*) ;; *) command=$word; break ;; esac
    done
    if [[ -z $command ]]; then
        case $previous in
            --log-level) COMPREPLY=($(compgen -W 'off error warn info debug trace' -- "$current")); return ;;
        esac
        COMPREPLY=($(compgen -W '{} --log-level --version --help' -- "$current"))
        return
    fi
    case $command in
        help) COMPREPLY=($(compgen -W '{}' -- "$current")); return ;;
{}    esac
    if [[ $current == -* ]]; then
        COMPREPLY=($(compgen -W "$words_of_command --help --log-level" -- "$current"))
    else
        COMPREPLY=($(compgen -f -- "$current"))
    fi
}}
complete -o filenames -o bashdefault -F _qor_package qor-package
)",
                       commands, commands, cases);
}

}  // namespace

int main(int argc, char** argv) {
    // Any other number of arguments gives an empty word, which the check below refuses like an
    // unknown one.
    const std::string_view what = argc == 2 ? argv[1] : "";
    if (what != "man" && what != "bash-completion") {
        std::fputs("usage: qor-package-manual man|bash-completion\n", stderr);
        return 2;
    }
    const Tool tool;
    const std::string text = what == "man" ? manual_page(tool) : bash_completion(tool);
    std::fputs(text.c_str(), stdout);
    return std::ferror(stdout) != 0 ? 1 : 0;
}
