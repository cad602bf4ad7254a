#include "qor_package/error.hpp"

#include <fmt/format.h>

#include <ostream>

#include "qor_package/text.hpp"

namespace qor_package {

PackageError PackageError::capnp(CapnpErrorKind kind, std::string description) {
    return PackageError(CapnpError{kind, std::move(description)});
}

PackageError PackageError::io(std::error_code code, std::string path) {
    return PackageError(IoError{code, std::move(path)});
}

PackageError PackageError::utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len) {
    return PackageError(Utf8Error{valid_up_to, error_len});
}

PackageError PackageError::schema_enum(std::uint16_t value) { return PackageError(SchemaEnumError{value}); }

PackageError PackageError::invalid(InvalidRule rule, std::string message) {
    return PackageError(InvalidError{std::move(message), rule});
}

// The names are literals: their views end in a NUL.
const char* to_string(PackageError::Kind kind) noexcept { return enumerant_name(kind).data(); }

const char* to_string(CapnpErrorKind kind) noexcept { return enumerant_name(kind).data(); }

namespace {

struct HumanReadable {
    std::string operator()(const CapnpError& e) const {
        return fmt::format("capnp error ({}): {}", to_string(e.kind), escape_text(e.description, TextEscape::diagnostic));
    }
    std::string operator()(const IoError& e) const {
        return fmt::format("i/o error: {} (os error {})", e.code.message(), e.code.value());
    }
    std::string operator()(const Utf8Error& e) const {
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

struct Diagnostic {
    std::string operator()(const CapnpError& e) const {
        return fmt::format("Error {{ kind: {}, description: \"{}\" }}", to_string(e.kind),
                           escape_text(e.description, TextEscape::diagnostic));
    }
    std::string operator()(const IoError& e) const {
        const std::string path =
            e.path.empty() ? std::string() : fmt::format(", path: \"{}\"", escape_text(e.path, TextEscape::diagnostic));
        return fmt::format("Os {{ code: {}, message: \"{}\"{} }}", e.code.value(),
                           escape_text(e.code.message(), TextEscape::diagnostic), path);
    }
    std::string operator()(const Utf8Error& e) const {
        return e.error_len ? fmt::format("Utf8Error {{ valid_up_to: {}, error_len: Some({}) }}", e.valid_up_to,
                                         *e.error_len)
                           : fmt::format("Utf8Error {{ valid_up_to: {}, error_len: None }}", e.valid_up_to);
    }
    std::string operator()(const SchemaEnumError& e) const { return fmt::format("{}", e.value); }
    std::string operator()(const InvalidError& e) const { return fmt::format("\"{}\"", escape_text(e.message, TextEscape::diagnostic)); }
};

}  // namespace

std::string PackageError::message() const { return std::visit(HumanReadable{}, payload_); }

std::string PackageError::what() const {
    if (path().empty()) return message();
    return fmt::format("{}: {}", path(), message());
}

std::ostream& operator<<(std::ostream& out, const PackageError& error) {
    return out << to_string(error.kind()) << '(' << std::visit(Diagnostic{}, error.payload()) << ')';
}

}  // namespace qor_package
