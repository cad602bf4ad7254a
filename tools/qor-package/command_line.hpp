// The command line of qor-package. CLI11 sorts the words into options and arguments and
// writes --help; each value is then parsed here, once, into the typed variable its option
// is bound to.
//
//   CommandLine line("qor-package: ...", "footer");
//   Arguments& stats = line.add_subcommand("stats", "where the cycles went");
//   stats.argument("REPORT", file, "profile report file");
//   stats.option("--top", top, "show only the N rows that come first", whole_number<std::uint64_t>(1));
//   const auto chosen = line.parse(argc, argv);  // the subcommand's index, else the exit status
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qor_package/fields.hpp>
#include <qor_package/simulate.hpp>
#include <qor_package/tile_selection.hpp>

namespace qor_package::cli {

// How the text of a value becomes the value: the value, or what is wrong with the text, said
// of it ("is out of range (1 to 255)"). `type_name` is what --help shows after the option.
template <class T>
struct ValueParser {
    std::string type_name;
    std::function<std::expected<T, std::string>(std::string_view text)> parse;
};

// Unsigned decimal, the whole of the text, from `minimum` to `maximum`.
std::expected<std::uint64_t, std::string> parse_whole_number(std::string_view text, std::uint64_t minimum,
                                                             std::uint64_t maximum);

template <std::unsigned_integral T>
ValueParser<T> whole_number(T minimum = 0) {
    return {"TEXT:UINT", [minimum](std::string_view text) -> std::expected<T, std::string> {
                auto value = parse_whole_number(text, minimum, std::numeric_limits<T>::max());
                if (!value) return std::unexpected(std::move(value.error()));
                return static_cast<T>(*value);
            }};
}

// A percentage, such as 5 or 2.5: decimal digits with at most one point, no sign, no
// exponent, at most 1e6.
std::expected<double, std::string> parse_percentage(std::string_view text);

inline ValueParser<double> percentage() { return {"PERCENT", parse_percentage}; }

// A slowdown of a simulated run, TILE:EPOCHS:FACTOR ("700:3-4:2"): a tile, its epochs in the
// notation of tiles, and a factor above 0 and at most 1000 written as a percentage is.
std::expected<Slowdown, std::string> parse_slowdown(std::string_view text);

inline ValueParser<Slowdown> slowdown() { return {"TILE:EPOCHS:FACTOR", parse_slowdown}; }

// "is not one of a, b, c".
std::string choices_error(const std::vector<std::string>& names);

// One of the names, each standing for its value (in the order --help lists them).
template <class T>
ValueParser<T> one_of(std::vector<std::pair<std::string, T>> choices) {
    std::vector<std::string> names;
    for (const auto& choice : choices) names.push_back(choice.first);
    std::string type_name = fmt::format("TEXT:{{{}}}", fmt::join(names, ","));
    return {std::move(type_name),
            [choices = std::move(choices), names](std::string_view text) -> std::expected<T, std::string> {
                for (const auto& [name, value] : choices) {
                    if (name == text) return value;
                }
                return std::unexpected(choices_error(names));
            }};
}

// The parser each type gets unless its option names another: texts as they are, unsigned
// numbers, tile lists ("0-63,100"), an enumeration by the names of its enumerants.
template <class T>
ValueParser<T> default_parser() {
    if constexpr (std::is_same_v<T, std::string>) {
        return {"TEXT", [](std::string_view text) -> std::expected<T, std::string> { return std::string(text); }};
    } else if constexpr (std::unsigned_integral<T>) {
        return whole_number<T>();
    } else if constexpr (std::is_same_v<T, TileSelection>) {
        return {"TEXT:LIST", [](std::string_view text) -> std::expected<T, std::string> {
                    auto selection = TileSelection::parse(text);
                    if (!selection) return std::unexpected("is not a list of tiles: " + selection.error());
                    return std::move(*selection);
                }};
    } else {
        static_assert(Enumeration<T>, "no default parser for this type: name one");
        std::vector<std::pair<std::string, T>> choices;
        for (std::size_t ordinal = 0; ordinal < Enumerants<T>::names.size(); ++ordinal) {
            choices.emplace_back(Enumerants<T>::names[ordinal], static_cast<T>(ordinal));
        }
        return one_of(std::move(choices));
    }
}

// What the parser of a variable of type V makes: V itself, or T for a std::optional<T>.
template <class V>
struct Parsed {
    using type = V;
};
template <class T>
struct Parsed<std::optional<T>> {
    using type = T;
};
template <class V>
using parsed_type = typename Parsed<V>::type;

// The options and arguments of one command (a subcommand, or the tool itself), each bound
// to a variable that keeps its value unless the option is given. CLI11 keeps the words given
// for each; they are parsed here, after CLI11 has read the whole command line.
class Arguments {
public:
    explicit Arguments(CLI::App& app) : app_(app) {}
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    // An option with a value ("-o,--output"), given once at most. A std::optional variable
    // holds a value only when the option is given.
    template <class V>
    void option(const std::string& names, V& value, const std::string& description,
                ValueParser<parsed_type<V>> parser = default_parser<parsed_type<V>>()) {
        add(names, description, parser.type_name, Kind::option, bind(value, std::move(parser.parse)));
    }
    // An option with a value that may be given any number of times, each value added to
    // `values` in the order given.
    template <class T>
    void repeated_option(const std::string& names, std::vector<T>& values, const std::string& description,
                         ValueParser<T> parser = default_parser<T>()) {
        add(names, description, parser.type_name, Kind::repeated_option,
            [&values, parse = std::move(parser.parse)](std::string_view text) -> std::expected<void, std::string> {
                auto parsed = parse(text);
                if (!parsed) return std::unexpected(std::move(parsed.error()));
                values.push_back(std::move(*parsed));
                return {};
            });
    }
    // An option that must be given.
    template <class V>
    void required_option(const std::string& names, V& value, const std::string& description,
                         ValueParser<parsed_type<V>> parser = default_parser<parsed_type<V>>()) {
        add(names, description, parser.type_name, Kind::required_option, bind(value, std::move(parser.parse)));
    }
    // A positional argument, required unless `required` is false.
    void argument(const std::string& name, std::string& value, const std::string& description, bool required = true);
    // One positional argument or more.
    void arguments(const std::string& name, std::vector<std::string>& values, const std::string& description);
    // Positional arguments on two sides of a "--": BEFORE... -- AFTER..., one at least on each,
    // or without "--" exactly two, one a side. `name` is the arguments' name in --help,
    // `before_name` and `after_name` those of each side in messages ("missing argument NEW").
    void split_arguments(const std::string& name, std::vector<std::string>& before, const std::string& before_name,
                         std::vector<std::string>& after, const std::string& after_name,
                         const std::string& description);
    // An option without a value (or with --name=false).
    void flag(const std::string& names, bool& value, const std::string& description);
    // Two options declared above that cannot be given together ("--csv and --json cannot be
    // given together"), by their long names.
    void exclusive(const std::string& one, const std::string& other);

    // Parses the values given into their variables. What is wrong with the first option
    // given twice or with a value that does not parse, if any ("--top 0 is out of range (1 to
    // 18446744073709551615)").
    [[nodiscard]] std::optional<std::string> assign() const;
    // The first option or argument that must be given and is not ("missing option --tile").
    [[nodiscard]] std::optional<std::string> missing() const;
    // Whether split_arguments was declared: a "--" then separates its sides rather than ending
    // the options (CommandLine::parse hands it over as split_separator).
    [[nodiscard]] bool splits() const noexcept;

private:
    enum class Kind { option, required_option, repeated_option, flag, argument, required_argument, arguments };
    using Assign = std::function<std::expected<void, std::string>(std::string_view text)>;
    struct Split {
        std::vector<std::string>* before;
        std::string before_name;
        std::vector<std::string>* after;
        std::string after_name;
    };
    struct Bound {
        CLI::Option* option;
        std::string name;  // in messages: the long name of an option, the name of an argument
        Kind kind;
        Assign assign;
        std::optional<Split> split;  // of split_arguments
    };
    // The words of split_arguments divided between its two sides, or what is wrong with them.
    [[nodiscard]] std::optional<std::string> assign_split(const Split& split, const std::vector<std::string>& words) const;

    template <class T, class Parse>
    static Assign bind(T& value, Parse parse) {
        return [&value, parse = std::move(parse)](std::string_view text) -> std::expected<void, std::string> {
            auto parsed = parse(text);
            if (!parsed) return std::unexpected(std::move(parsed.error()));
            value = std::move(*parsed);
            return {};
        };
    }
    void add(const std::string& names, const std::string& description, const std::string& type_name, Kind kind,
             Assign assign);

    CLI::App& app_;
    std::vector<Bound> bound_;
    std::vector<std::pair<std::string, std::string>> exclusive_;
};

// The word that stands for the "--" between the sides of split_arguments once the command line
// is read: a positional argument, so that the options may follow it.
inline constexpr std::string_view split_separator = "\x1f--";

// The whole command line: the tool's own options, its subcommands, and `help [COMMAND]`.
class CommandLine {
public:
    CommandLine(const std::string& description, const std::string& footer);

    [[nodiscard]] Arguments& tool() { return tool_; }
    // `footer` ends the subcommand's --help (what its exit statuses mean, say).
    Arguments& add_subcommand(const std::string& name, const std::string& description, const std::string& footer);
    // --version prints what `text` gives and exits with status 0.
    void version_flag(std::function<std::string()> text);

    // Reads the command line into the bound variables: the index of the subcommand chosen
    // (in the order of add_subcommand), or else the exit status once --help, `help`,
    // --version or a usage error is printed ("qor-package: error: stats: --tiles given twice").
    [[nodiscard]] std::expected<std::size_t, int> parse(int argc, char** argv);

    // The help of the tool (an empty name) or of a subcommand, as --help prints it; nullopt
    // for a name that is no subcommand.
    [[nodiscard]] std::optional<std::string> help(std::string_view name) const;
    // What the manual and the shell completion are made of.
    [[nodiscard]] const CLI::App& app() const { return app_; }

private:
    [[nodiscard]] std::optional<std::size_t> chosen() const;
    // What is wrong with the command line CLI11 has read, if anything.
    [[nodiscard]] std::optional<std::string> problem() const;

    CLI::App app_;
    Arguments tool_;
    CLI::App* help_ = nullptr;  // the `help` subcommand
    std::string help_topic_;    // its argument
    std::vector<CLI::App*> subcommands_;
    std::deque<Arguments> arguments_;  // of each subcommand; a deque keeps them in place
};

}  // namespace qor_package::cli
