// The tool's own refusals: rules of the command line rather than of the format, with codes of
// their own. A --json status line shows one as the library's Invalid errors are shown, kind
// "Invalid" with its message and its code as "rule"; the codes of both tables differ, so the
// code alone says which rule was broken.
//
// A new refusal: an enumerant and its code here (the codes are the enumerants' names), then
// `reporter.fail(file, ToolRefusal{message, ToolRule::its_code})`.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <qor_package/fields.hpp>
#include <qor_package/invalid_rule.hpp>

namespace qor_package::cli {

enum class ToolRule : std::uint8_t {
    // A command that reads a profile report was given an application package.
    package_given_for_report,
    // --tiles names tiles that the profile report does not hold.
    tiles_not_in_report,
};

struct ToolRefusal {
    std::string message;
    ToolRule rule{};

    friend bool operator==(const ToolRefusal&, const ToolRefusal&) = default;
};

}  // namespace qor_package::cli

namespace qor_package {

template <>
struct Enumerants<cli::ToolRule> {
    static constexpr std::string_view name = "ToolRule";
    static constexpr std::array<std::string_view, 2> names{"package_given_for_report", "tiles_not_in_report"};
};

template <>
struct Fields<cli::ToolRefusal> {
    static constexpr std::string_view name = "ToolRefusal";
    static constexpr std::tuple fields{field("message", &cli::ToolRefusal::message),
                                       field("rule", &cli::ToolRefusal::rule)};
};

static_assert(std::ranges::none_of(Enumerants<cli::ToolRule>::names,
                                   [](std::string_view code) {
                                       return std::ranges::find(Enumerants<InvalidRule>::names, code) !=
                                              Enumerants<InvalidRule>::names.end();
                                   }),
              "a code of the tool's is also a code of the library's");

}  // namespace qor_package
