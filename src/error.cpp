/*
 * Builds a PackageError from the parts of each kind of failure and turns it into text. Each
 * factory wraps one payload record, which is kept in a variant. message() visits that variant for
 * a sentence to show users, what() puts the path before it, and the stream operator writes a
 * diagnostic form with the kind's name instead.
 */
#include "qor_package/error.hpp"

#include <fmt/format.h>

#include <ostream>

#include "qor_package/model.hpp"
#include "qor_package/text.hpp"

namespace qor_package {

PackageError PackageError::capnp(CapnpErrorKind kind, std::string description) {
    return PackageError(CapnpError{kind, std::move(description)});
}

PackageError PackageError::io(std::error_code code, std::string path) {
    return PackageError(IoError{code, std::move(path)});
}

// An empty `error_len` means the text ended in the middle of a sequence; a value is the length of
// the bad sequence found at `valid_up_to`.
PackageError PackageError::utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len) {
    return PackageError(Utf8Error{valid_up_to, error_len});
}

PackageError PackageError::schema_enum(std::uint16_t value) { return PackageError(SchemaEnumError{value}); }

// The record takes the message first and the rule second, the reverse of the parameters here.
PackageError PackageError::invalid(InvalidRule rule, std::string message) {
    return PackageError(InvalidError{std::move(message), rule});
}

// The names are literals: their views end in a NUL.
const char* to_string(PackageError::Kind kind) noexcept { return enumerant_name(kind).data(); }

const char* to_string(CapnpErrorKind kind) noexcept { return enumerant_name(kind).data(); }

namespace {

// One overload for each payload type: std::visit in message() does not compile if a type in the
// variant has none.
struct HumanReadable {
    std::string operator()(const CapnpError& e) const {
        return fmt::format("capnp error ({}): {}", to_string(e.kind), escape_text(e.description, TextEscape::diagnostic));
    }
    std::string operator()(const IoError& e) const {
        // Leaves the path out, as what() adds it. On Linux, code 2 reads "i/o error: No such file
        // or directory (os error 2)".
        return fmt::format("i/o error: {} (os error {})", e.code.message(), e.code.value());
    }
    std::string operator()(const Utf8Error& e) const {
        // With valid_up_to 3 and error_len 1 this gives "invalid utf-8 sequence of 1 bytes from
        // index 3"; without a length, the text below names the index alone.
        if (e.error_len) {
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *e.error_len, e.valid_up_to);
        }
        return fmt::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
    }
    std::string operator()(const SchemaEnumError& e) const {
        return fmt::format("enumeration value {} is not in the schema", e.value);
    }
    std::string operator()(const InvalidError& e) const { return e.message; }
};


}  // namespace

std::string PackageError::message() const { return std::visit(HumanReadable{}, payload_); }

std::string PackageError::what() const {
    // Without a path there is no prefix, so the text never starts with a bare colon.
    if (path().empty()) return message();
    return fmt::format("{}: {}", path(), message());
}

// The variant's name and its payload record in the diagnostic form every record has
// (print_diagnostic, model.hpp), but for Invalid, whose payload shows as its message alone.
std::ostream& operator<<(std::ostream& out, const PackageError& error) {
    out << to_string(error.kind()) << '(';
    if (const InvalidError* invalid = error.invalid_error()) {
        out << '"' << escape_text(invalid->message, TextEscape::diagnostic) << '"';
    } else {
        visit_payload_record(error, [&](const auto& record) { detail::print_diagnostic(out, record); });
    }
    return out << ')';
}

}  // namespace qor_package
