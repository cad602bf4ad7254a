#include "command_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "commands.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

std::expected<std::uint64_t, std::string> parse_whole_number(std::string_view text, std::uint64_t minimum,
                                                             std::uint64_t maximum) {
    // A minus sign before digits makes a number, one below the range.
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::unexpected("is not a whole number");
    }
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.size() != text.size() || parsed.ec != std::errc() || value < minimum || value > maximum) {
        return std::unexpected(fmt::format("is out of range ({} to {})", minimum, maximum));
    }
    return value;
}

std::expected<double, std::string> parse_percentage(std::string_view text) {
    constexpr double maximum = 1e6;
    // Digits and one point at most: from_chars alone would also take exponents, "inf" and "nan".
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const bool plain = std::ranges::count(text, '.') <= 1 && std::ranges::any_of(text, is_digit) &&
                       std::ranges::all_of(text, [&](char c) { return is_digit(c) || c == '.'; });
    double value = 0;
    if (!plain || std::from_chars(text.data(), text.data() + text.size(), value).ptr != text.data() + text.size()) {
        return std::unexpected("is not a percentage (such as 5 or 2.5)");
    }
    if (value > maximum) return std::unexpected(fmt::format("is out of range (0 to {})", maximum));
    return value;
}

std::expected<Slowdown, std::string> parse_slowdown(std::string_view text) {
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return std::unexpected("is not TILE:EPOCHS:FACTOR (such as 700:3-4:2)");
    auto tile = parse_whole_number(text.substr(0, first), 0, std::numeric_limits<std::uint32_t>::max());
    if (!tile) return std::unexpected("has a tile that " + tile.error());
    auto epochs = TileSelection::parse(text.substr(first + 1, second - first - 1));
    if (!epochs) return std::unexpected("has epochs that are not a list: " + epochs.error());
    auto factor = parse_percentage(text.substr(second + 1));
    if (!factor || *factor <= 0 || *factor > max_slowdown_factor) {
        return std::unexpected(fmt::format("has a factor that is not a number above 0 and at most {}", max_slowdown_factor));
    }
    return Slowdown{.physical_tile = static_cast<std::uint32_t>(*tile), .epochs = std::move(*epochs), .factor = *factor};
}

std::string choices_error(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return "is not one of " + list;
}

namespace {

// A value as messages show it: an empty one as ''.
std::string shown(std::string_view text) { return text.empty() ? std::string("''") : std::string(text); }

// The name that messages give an option: its long name, else its short one; an argument's
// without the "..." of one that repeats.
std::string display_name(const std::string& names) {
    const std::size_t comma = names.rfind(',');
    std::string name = comma == std::string::npos ? names : names.substr(comma + 1);
    if (name.ends_with("...")) name.resize(name.size() - 3);
    return name;
}

}  // namespace

void Arguments::add(const std::string& names, const std::string& description, const std::string& type_name, Kind kind,
                    Assign assign) {
    CLI::Option* option = kind == Kind::flag ? app_.add_flag(names) : app_.add_option(names);
    option->description(description);
    if (kind != Kind::flag) option->type_name(type_name);
    if (kind == Kind::arguments) option->expected(-1);
    // Marked for --help only: what is missing is found by missing(), after the unknown words.
    option->required(kind == Kind::required_option || kind == Kind::required_argument || kind == Kind::arguments);
    // Every occurrence kept: assign() tells an option given twice.
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    bound_.push_back({option, display_name(names), kind, std::move(assign)});
}

void Arguments::argument(const std::string& name, std::string& value, const std::string& description, bool required) {
    add(name, description, "TEXT", required ? Kind::required_argument : Kind::argument,
        bind(value, default_parser<std::string>().parse));
}

void Arguments::arguments(const std::string& name, std::vector<std::string>& values, const std::string& description) {
    // --help shows "FILE..."; messages name "FILE".
    add(name + "...", description, "TEXT", Kind::arguments,
        [&values](std::string_view text) -> std::expected<void, std::string> {
            values.emplace_back(text);
            return {};
        });
}

void Arguments::split_arguments(const std::string& name, std::vector<std::string>& before,
                                const std::string& before_name, std::vector<std::string>& after,
                                const std::string& after_name, const std::string& description) {
    add(name, description, "TEXT", Kind::arguments, {});
    bound_.back().split = Split{&before, before_name, &after, after_name};
}

bool Arguments::splits() const noexcept {
    return std::ranges::any_of(bound_, [](const Bound& bound) { return bound.split.has_value(); });
}

std::optional<std::string> Arguments::assign_split(const Split& split, const std::vector<std::string>& words) const {
    const auto separator = std::ranges::find(words, split_separator);
    if (separator == words.end()) {
        if (words.size() < 2) return fmt::format("missing argument {}", split.after_name);
        if (words.size() > 2) return fmt::format("unexpected argument {}", words[2]);
        split.before->assign(words.begin(), words.begin() + 1);
        split.after->assign(words.begin() + 1, words.end());
        return std::nullopt;
    }
    if (separator == words.begin()) return fmt::format("missing argument {} before --", split.before_name);
    if (separator + 1 == words.end()) return fmt::format("missing argument {} after --", split.after_name);
    if (const auto second = std::find(separator + 1, words.end(), split_separator); second != words.end()) {
        return "-- given twice";
    }
    split.before->assign(words.begin(), separator);
    split.after->assign(separator + 1, words.end());
    return std::nullopt;
}

void Arguments::flag(const std::string& names, bool& value, const std::string& description) {
    add(names, description, "", Kind::flag, [&value](std::string_view text) -> std::expected<void, std::string> {
        // As CLI11 reads a bool: true, yes, on, 1, false, no, off, 0 and the like.
        if (!CLI::detail::lexical_cast(std::string(text), value)) return std::unexpected("is not true or false");
        return {};
    });
}

void Arguments::exclusive(const std::string& one, const std::string& other) { exclusive_.emplace_back(one, other); }

std::optional<std::string> Arguments::assign() const {
    const auto is_given = [this](const std::string& name) {
        return std::ranges::any_of(bound_, [&](const Bound& bound) { return bound.name == name && bound.option->count() > 0; });
    };
    for (const auto& [one, other] : exclusive_) {
        if (is_given(one) && is_given(other)) return fmt::format("{} and {} cannot be given together", one, other);
    }
    for (const Bound& bound : bound_) {
        const std::vector<std::string>& given = bound.option->results();
        // A flag given twice says the same thing twice; a value given twice would leave one unused.
        if (given.size() > 1 && (bound.kind == Kind::option || bound.kind == Kind::required_option)) {
            return fmt::format("{} given twice", bound.name);
        }
        if (bound.split) {
            if (given.empty()) continue;  // missing() names it
            if (auto wrong = assign_split(*bound.split, given)) return wrong;
            continue;
        }
        for (const std::string& text : given) {
            if (auto assigned = bound.assign(text); !assigned) {
                if (bound.kind == Kind::flag) return fmt::format("{}={} {}", bound.name, text, assigned.error());
                return fmt::format("{} {} {}", bound.name, shown(text), assigned.error());
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> Arguments::missing() const {
    for (const Bound& bound : bound_) {
        if (!bound.option->get_required() || bound.option->count() > 0) continue;
        return fmt::format("missing {} {}", bound.kind == Kind::required_option ? "option" : "argument", bound.name);
    }
    return std::nullopt;
}

namespace {

// The option in a word of the command line: "--tiles=3" -> "--tiles".
std::string_view option_in(std::string_view word) { return word.substr(0, word.find('=')); }

std::unexpected<int> usage_error(const std::string& message) {
    fmt::print(stderr, "qor-package: error: {}\nRun with --help for more information.\n", escape_control(message));
    return std::unexpected(exit_usage);
}

}  // namespace

CommandLine::CommandLine(const std::string& description, const std::string& footer)
    : app_(description, "qor-package"), tool_(app_) {
    app_.require_subcommand(1);
    // Words that fit nowhere are kept, for problem() to name.
    app_.allow_extras();
    app_.footer(footer);
    help_ = app_.add_subcommand("help", "show the help of a command, or of the tool");
    // A subcommand takes its parent's footer unless it is given one of its own.
    help_->footer("");
    help_->add_option("COMMAND", help_topic_, "the command");
}

Arguments& CommandLine::add_subcommand(const std::string& name, const std::string& description,
                                       const std::string& footer) {
    CLI::App* subcommand = app_.add_subcommand(name, description);
    subcommand->footer(footer);
    // The tool's own options (--log-level) may follow the subcommand.
    subcommand->fallthrough();
    subcommands_.push_back(subcommand);
    return arguments_.emplace_back(*subcommand);
}

void CommandLine::version_flag(std::function<std::string()> text) {
    app_.set_version_flag("--version", std::move(text), "print the versions of the tool and its libraries");
}

std::optional<std::string> CommandLine::help(std::string_view name) const {
    // (App::help of the tool shows the help of the subcommand parsed, `help` itself here.)
    if (name.empty()) return app_.get_formatter()->make_help(&app_, app_.get_name(), CLI::AppFormatMode::Normal);
    for (const CLI::App* subcommand : subcommands_) {
        if (subcommand->get_name() == name) return subcommand->help(app_.get_name());
    }
    if (name == help_->get_name()) return help_->help(app_.get_name());
    return std::nullopt;
}

std::optional<std::size_t> CommandLine::chosen() const {
    for (std::size_t i = 0; i < subcommands_.size(); ++i) {
        if (subcommands_[i]->parsed()) return i;
    }
    return std::nullopt;
}

std::optional<std::string> CommandLine::problem() const {
    const std::optional<std::size_t> subcommand = chosen();
    std::vector<std::string> extras = app_.remaining(true);
    // CLI11 keeps the "--" that ends the options among the words it could not place.
    std::erase(extras, "--");
    if (!subcommand) {
        // "qor-package frobnicate" names an unknown subcommand rather than a missing one.
        for (const std::string& word : extras) {
            if (!word.starts_with('-')) return fmt::format("unknown subcommand '{}'", word);
        }
    }
    const std::string context = subcommand ? fmt::format("{}: ", subcommands_[*subcommand]->get_name()) : "";
    if (!extras.empty()) {
        const std::string& word = extras.front();
        if (word.size() > 1 && word.starts_with('-')) return context + "unknown option " + std::string(option_in(word));
        return context + "unexpected argument " + word;
    }
    if (auto wrong = tool_.assign()) return wrong;
    if (!subcommand) return "missing subcommand";
    const Arguments& arguments = arguments_[*subcommand];
    if (auto wrong = arguments.assign()) return context + *wrong;
    if (auto missing = arguments.missing()) return context + *missing;
    return std::nullopt;
}

std::expected<std::size_t, int> CommandLine::parse(int argc, char** argv) {
    std::vector<std::string> words(argv, argv + argc);
    // For a subcommand that splits its arguments, "--" separates them rather than ending the
    // options: it is found by reading the line once, and becomes a positional word for the
    // reading that counts.
    const auto first = words.begin() + std::min(argc, 1);
    if (std::find(first, words.end(), "--") != words.end()) {
        try {
            app_.parse(argc, argv);
        } catch (const CLI::ParseError&) {
        }
        if (const auto subcommand = chosen(); subcommand && arguments_[*subcommand].splits()) {
            std::replace(first, words.end(), std::string("--"), std::string(split_separator));
        }
        app_.clear();
    }
    std::vector<char*> line;
    for (std::string& word : words) line.push_back(word.data());
    argc = static_cast<int>(line.size());
    argv = line.data();
    try {
        app_.parse(argc, argv);
    } catch (const CLI::RequiredError&) {
        // CLI11 checks what is required once it has read every word, and before problem()
        // looks at them: a misspelt required option is told as unknown rather than missing.
    } catch (const CLI::ArgumentMismatch&) {
        // Only when the words ran out: the last is an option that takes a value.
        const auto subcommand = chosen();
        return usage_error(fmt::format("{}{} needs a value",
                                       subcommand ? subcommands_[*subcommand]->get_name() + ": " : std::string(),
                                       option_in(argv[argc - 1])));
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == 0) return std::unexpected(app_.exit(error));  // --help
        return usage_error(error.what());
    }
    if (help_->parsed()) {
        // `help` takes one command at most, and no option but its own --help.
        if (std::vector<std::string> extras = app_.remaining(true); !extras.empty()) {
            return usage_error(fmt::format("help: unexpected argument {}", extras.front()));
        }
        const std::optional<std::string> text = help(help_topic_);
        if (!text) return usage_error(fmt::format("help: unknown command '{}'", help_topic_));
        std::fputs(text->c_str(), stdout);
        return std::unexpected(exit_ok);
    }
    if (const auto wrong = problem()) return usage_error(*wrong);
    return *chosen();
}

}  // namespace qor_package::cli
