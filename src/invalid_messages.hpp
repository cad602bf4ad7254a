// Every `Invalid` error the library raises: make<rule>(arguments...) gives the rule's code and
// its message made from the template in invalid_rule.hpp (where the wording lives) with the
// arguments, in the template's order. fmt checks each template against its arguments where it
// is raised, when that compiles:
//
//   return std::unexpected(invalid::make<InvalidRule::duplicate_physical_tile>(tile));
//
// A new rule: its line in QOR_PACKAGE_INVALID_RULES, and its case in error_test.cpp.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "qor_package/error.hpp"
#include "qor_package/invalid_rule.hpp"

namespace qor_package::invalid {

// The rule is a template parameter, not a function argument, because its message must be a
// compile-time constant for fmt to check it. Arguments bind as forwarding references: the
// functions below pass named parameters, so a std::uint32_t tile arrives with Args deduced as
// std::uint32_t&, the same type that format_string is given.
template <InvalidRule rule, class... Args>
PackageError make(Args&&... args) {
    static constexpr std::string_view message = invalid_rule_message(rule);
    // The rule picks the template and also goes into the error, so code and wording cannot come
    // from different rules. The compile-time check covers whether the arguments suit the
    // placeholders, not their meaning: two arguments of the same type passed in the wrong order
    // still compile.
    return PackageError::invalid(rule, fmt::format(fmt::format_string<Args...>(message), std::forward<Args>(args)...));
}

}  // namespace qor_package::invalid
