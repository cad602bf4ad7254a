#include "command_line.hpp"

#include <fmt/format.h>

#include <charconv>

#include "commands.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

std::expected<std::uint64_t, std::string> parse_whole_number(std::string_view text, std::uint64_t minimum,
                                                             std::uint64_t maximum, std::string_view what) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || text.front() == '+' || text.front() == '-' || parsed.ec != std::errc() || parsed.ptr != end ||
        value < minimum || value > maximum) {
        return std::unexpected(fmt::format("expected {}, got '{}'", what, text));
    }
    return value;
}

std::string choices_error(std::string_view text, const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ",") + name;
    return fmt::format("{} not in {{{}}}", text, list);
}

void Arguments::add(CLI::Option* option, const std::string& description, const std::string& type_name,
                    bool required, Assign assign) {
    option->description(description)->type_name(type_name)->required(required);
    bound_.push_back({option, std::move(assign)});
}

void Arguments::argument(const std::string& name, std::string& value, const std::string& description,
                         bool required) {
    add(app_.add_option(name), description, "TEXT", required, bind(value, default_parser<std::string>().parse));
}

void Arguments::arguments(const std::string& name, std::vector<std::string>& values, const std::string& description) {
    CLI::Option* option = app_.add_option(name)->expected(-1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    add(option, description, "TEXT", true, [&values](std::string_view text) -> std::expected<void, std::string> {
        values.emplace_back(text);
        return {};
    });
}

void Arguments::flag(const std::string& names, bool& value, const std::string& description) {
    bound_.push_back({app_.add_flag(names)->description(description),
                      [&value, names](std::string_view text) -> std::expected<void, std::string> {
                          if (!CLI::detail::lexical_cast(std::string(text), value)) {
                              return std::unexpected(fmt::format("Could not convert: {} = {}", names, text));
                          }
                          return {};
                      }});
}

std::optional<std::string> Arguments::assign() const {
    for (const Bound& bound : bound_) {
        for (const std::string& text : bound.option->results()) {
            if (auto assigned = bound.assign(text); !assigned) {
                return fmt::format("{}: {}", bound.option->get_name(), assigned.error());
            }
        }
    }
    return std::nullopt;
}

namespace {

// The first word that stands where a subcommand should when none was recognised:
// "qor-package frobnicate" names an unknown subcommand rather than missing one.
std::optional<std::string> unknown_subcommand(const CLI::App& app, const CLI::ParseError& error) {
    if (dynamic_cast<const CLI::RequiredError*>(&error) == nullptr || !app.get_subcommands().empty()) return std::nullopt;
    for (const std::string& word : app.remaining()) {
        if (!word.starts_with('-')) return word;
    }
    return std::nullopt;
}

}  // namespace

CommandLine::CommandLine(const std::string& description, const std::string& footer)
    : app_(description, "qor-package"), tool_(app_) {
    app_.require_subcommand(1);
    app_.footer(footer);
    app_.failure_message([](const CLI::App*, const CLI::Error& error) {
        return fmt::format("qor-package: error: {}\nRun with --help for more information.\n",
                           escape_control(error.what()));
    });
}

Arguments& CommandLine::add_subcommand(const std::string& name, const std::string& description) {
    CLI::App* subcommand = app_.add_subcommand(name, description);
    // The tool's own options (--log-level) may follow the subcommand.
    subcommand->fallthrough();
    subcommands_.push_back(subcommand);
    return arguments_.emplace_back(*subcommand);
}

std::expected<std::size_t, int> CommandLine::parse(int argc, char** argv) {
    try {
        app_.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        if (const auto unknown = unknown_subcommand(app_, error)) {
            app_.exit(CLI::ParseError(fmt::format("unknown subcommand '{}'", *unknown), CLI::ExitCodes::ExtrasError));
            return std::unexpected(exit_usage);
        }
        const int status = app_.exit(error);
        return std::unexpected(error.get_exit_code() == 0 ? status : exit_usage);
    }
    std::size_t chosen = 0;
    while (chosen < subcommands_.size() && !subcommands_[chosen]->parsed()) ++chosen;
    for (const Arguments* arguments : {&tool_, &arguments_[chosen]}) {
        if (const auto error = arguments->assign()) {
            app_.exit(CLI::ValidationError(*error));
            return std::unexpected(exit_usage);
        }
    }
    return chosen;
}

}  // namespace qor_package::cli
