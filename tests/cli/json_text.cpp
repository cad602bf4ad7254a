/*
 * Rebuilds a failure value from the JSON object that describes it. The object's kind picks a
 * branch; the branch reads its own fields, mostly through two lookups that give nullopt for a
 * missing or mistyped field, and hands them to the matching constructor. An unknown kind, an
 * unknown enumerant name or a bad field ends in nullopt instead of an exception, so a test can
 * assert on the result.
 */
#include "json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace cli_test {

using namespace qor_package;
using Json = nlohmann::json;

std::optional<cli::Failure> failure_from_json(const Json& error) {
    if (!error.is_object()) return std::nullopt;
    const auto kind = error.find("kind");
    if (kind == error.end() || !kind->is_string()) return std::nullopt;
    const auto text = [&](const char* name) -> std::optional<std::string> {
        const auto found = error.find(name);
        if (found == error.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const auto number = [&](const char* name) -> std::optional<std::uint64_t> {
        const auto found = error.find(name);
        // Parsed JSON keeps non-negative integers as unsigned, so 7 passes while -1 and 7.0 give
        // nullopt.
        if (found == error.end() || !found->is_number_unsigned()) return std::nullopt;
        return found->get<std::uint64_t>();
    };
    if (!text("message")) return std::nullopt;  // every error object has one
    const std::string& name = kind->get_ref<const std::string&>();
    if (name == "Invalid") {
        auto message = text("message");
        const auto rule = text("rule");
        if (!message || !rule) return std::nullopt;
        // Library and tool rules share the kind Invalid, so the rule's name alone tells them
        // apart: the library's names are tried first, then the tool's. The message is moved only
        // inside the branch taken, so it is still whole for the second lookup.
        if (const auto library = enumerant_from_name<InvalidRule>(*rule)) {
            return PackageError::invalid(*library, std::move(*message));
        }
        if (const auto tool = enumerant_from_name<cli::ToolRule>(*rule)) {
            return cli::ToolRefusal{std::move(*message), *tool};
        }
    } else if (name == "Capnp") {
        const auto type = text("type");
        auto description = text("description");
        if (!type || !description) return std::nullopt;
        if (const auto type_kind = enumerant_from_name<CapnpErrorKind>(*type)) {
            return PackageError::capnp(*type_kind, std::move(*description));
        }
    } else if (name == "Utf8") {
        const auto valid_up_to = number("valid_up_to");
        const auto error_len = error.find("error_len");
        if (!valid_up_to || error_len == error.end()) return std::nullopt;
        // Null is a real value here, an incomplete sequence that has no length, while a missing
        // key was refused above.
        if (error_len->is_null()) return PackageError::utf8(*valid_up_to, std::nullopt);
        if (const auto length = number("error_len")) return PackageError::utf8(*valid_up_to, *length);
    } else if (name == "SchemaEnum") {
        // The bound keeps the cast from wrapping: 65535 is kept, while 65536 would become 0 and
        // gives nullopt instead.
        if (const auto value = number("value"); value && *value <= 0xffff) {
            return PackageError::schema_enum(static_cast<std::uint16_t>(*value));
        }
    } else if (name == "Io") {
        const auto code = error.find("code");
        const auto path = error.find("path");
        if (code != error.end() && code->is_number_integer() && path != error.end() &&
            (path->is_null() || path->is_string())) {
            return PackageError::io(std::error_code(code->get<int>(), std::generic_category()),
                                    path->is_null() ? std::string() : path->get<std::string>());
        }
    } else if (name == "Json") {
        auto path = text("path");
        auto message = text("message");
        if (path && message) return qor_package::JsonFormError{std::move(*path), std::move(*message)};
    }
    return std::nullopt;
}

}  // namespace cli_test
