// The tool's own refusals: rules of the command line rather than of the format, with codes of
// their own. A --json status line shows one as the library's Invalid errors are shown, kind
// "Invalid" with its message and its code as "rule"; the codes of both tables differ, so the
// code alone says which rule was broken.
//
// A new refusal: one line in QOR_PACKAGE_TOOL_RULES (its code), then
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

// Each refusal's code, and when the tool refuses with it.
#define QOR_PACKAGE_TOOL_RULES(RULE)                                                                                   \
    /* An output that is one of the command's inputs, or that the command writes twice. */                             \
    RULE(output_is_an_input)                                                                                           \
    RULE(output_named_twice)                                                                                           \
    /* report --epochs: an epoch in which the report (or its selected tiles) has no step. */                           \
    RULE(epochs_not_in_report)

namespace qor_package::cli {

enum class ToolRule : std::uint8_t {
#define QOR_PACKAGE_TOOL_RULE_ENUMERANT(code) code,
    QOR_PACKAGE_TOOL_RULES(QOR_PACKAGE_TOOL_RULE_ENUMERANT)
#undef QOR_PACKAGE_TOOL_RULE_ENUMERANT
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
    static constexpr std::array names{
#define QOR_PACKAGE_TOOL_RULE_NAME(code) std::string_view(#code),
        QOR_PACKAGE_TOOL_RULES(QOR_PACKAGE_TOOL_RULE_NAME)
#undef QOR_PACKAGE_TOOL_RULE_NAME
    };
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
