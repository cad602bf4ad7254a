// PackageError: the one error type of qor_package, and Result<T>, the way every fallible
// operation returns it.
//
// An error either passes on a failure of a lower layer unchanged (the Cap'n Proto message
// layer, the operating system, a UTF-8 check, an enumeration number outside the schema) or
// states which rule of the library an input broke (`Invalid`, with a fixed lower-case
// message). Errors travel to the caller unchanged: no layer wraps them or adds context.
// Each operation in model.hpp lists the kinds it can return.
//
// Where each kind comes from:
// - `Capnp`: the message layer refused the bytes (truncated, malformed, beyond a limit), a
//   list was too long for a message, or a std::istream / std::ostream given to read or
//   write failed (whether it reports that by its state or by an exception);
// - `Io`: an operating-system error, as std::error_code, and the file it concerns when one
//   is named (the file layer, files.hpp, names the path it was given). The operations on
//   records take bytes and streams and never return it; it is for code that opens files
//   itself, such as the qor-package tool and a reader of files by path;
// - `Utf8`: a text of a message is not UTF-8;
// - `SchemaEnum`: a stored enumeration number names no enumerant;
// - `Invalid`: the input broke a rule of the format (see the operation): a code from
//   invalid_rule.hpp and its message.
// Running out of memory is not an error value: std::bad_alloc passes through.
//
// Each payload has a `Fields` declaration (fields.hpp), Io its IoErrorFields: the
// names under which the tool's JSON and the Python exceptions show the payload.
//
//   qor_package::Result<qor_package::Application> app = qor_package::Application::read(bytes);
//   if (!app) {
//       std::cerr << app.error().what() << '\n';      // human-readable, after the file it names
//       if (app.error().is(qor_package::PackageError::Kind::Invalid)) { ... }
//   }
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <variant>

#include "qor_package/fields.hpp"
#include "qor_package/invalid_rule.hpp"

namespace qor_package {

// The kind of a failure reported by the Cap'n Proto message layer, as that layer names it.
enum class CapnpErrorKind : std::uint8_t { failed, overloaded, disconnected, unimplemented };
template <>
struct Enumerants<CapnpErrorKind> {
    static constexpr std::string_view name = "CapnpErrorKind";
    static constexpr std::array<std::string_view, 4> names{"failed", "overloaded", "disconnected", "unimplemented"};
};

struct CapnpError {
    CapnpErrorKind kind = CapnpErrorKind::failed;
    // The message layer's description, kept byte for byte: it can hold bytes of the input,
    // so escape it before showing it on a terminal.
    std::string description;

    friend bool operator==(const CapnpError&, const CapnpError&) = default;
};
template <>
struct Fields<CapnpError> {
    static constexpr std::string_view name = "CapnpError";
    static constexpr std::tuple fields{field("type", &CapnpError::kind),
                                       field("description", &CapnpError::description)};
};

// The Io payload: the operating system's error, and the file it concerns.
struct IoError {
    std::error_code code;
    std::string path;  // empty when no file is named (a descriptor, a standard stream)

    friend bool operator==(const IoError&, const IoError&) = default;
};

// The Io payload as the fields it is shown with.
struct IoErrorFields {
    int code = 0;                     // errno
    std::string message;              // the operating system's text for it
    std::optional<std::string> path;  // the file, when one is named

    [[nodiscard]] static IoErrorFields of(const IoError& error) {
        return {error.code.value(), error.code.message(),
                error.path.empty() ? std::nullopt : std::optional<std::string>(error.path)};
    }
};
template <>
struct Fields<IoErrorFields> {
    static constexpr std::string_view name = "IoError";
    static constexpr std::tuple fields{field("code", &IoErrorFields::code), field("message", &IoErrorFields::message),
                                       field("path", &IoErrorFields::path)};
};

struct Utf8Error {
    // Length in bytes of the longest valid UTF-8 prefix of the text.
    std::size_t valid_up_to = 0;
    // Length of the invalid byte sequence found there; absent when the text ends in the
    // middle of a sequence.
    std::optional<std::size_t> error_len;

    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};
template <>
struct Fields<Utf8Error> {
    static constexpr std::string_view name = "Utf8Error";
    static constexpr std::tuple fields{field("valid_up_to", &Utf8Error::valid_up_to),
                                       field("error_len", &Utf8Error::error_len)};
};

struct SchemaEnumError {
    std::uint16_t value = 0;  // the stored number that names no enumerant

    friend bool operator==(const SchemaEnumError&, const SchemaEnumError&) = default;
};
template <>
struct Fields<SchemaEnumError> {
    static constexpr std::string_view name = "SchemaEnumError";
    static constexpr std::tuple fields{field("value", &SchemaEnumError::value)};
};

struct InvalidError {
    std::string message;
    InvalidRule rule{};  // the rule that `message` states

    friend bool operator==(const InvalidError&, const InvalidError&) = default;
};
template <>
struct Fields<InvalidError> {
    static constexpr std::string_view name = "InvalidError";
    static constexpr std::tuple fields{field("message", &InvalidError::message), field("rule", &InvalidError::rule)};
};

class PackageError {
public:
    // The variants, in this order.
    enum class Kind : std::uint8_t { Capnp, Io, Utf8, SchemaEnum, Invalid };
    using Payload = std::variant<CapnpError, IoError, Utf8Error, SchemaEnumError, InvalidError>;

    static PackageError capnp(CapnpErrorKind kind, std::string description);
    // `path`: the file the failure concerns, empty when none is named.
    static PackageError io(std::error_code code, std::string path = {});
    static PackageError utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len);
    static PackageError schema_enum(std::uint16_t value);
    static PackageError invalid(InvalidRule rule, std::string message);

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
    [[nodiscard]] bool is(Kind k) const noexcept { return kind() == k; }
    [[nodiscard]] const Payload& payload() const noexcept { return payload_; }

    // The payload of one variant, or nullptr when the error is another variant.
    [[nodiscard]] const CapnpError* capnp_error() const noexcept { return std::get_if<CapnpError>(&payload_); }
    [[nodiscard]] const std::error_code* io_error() const noexcept {
        const auto* io = std::get_if<IoError>(&payload_);
        return io ? &io->code : nullptr;
    }
    [[nodiscard]] const Utf8Error* utf8_error() const noexcept { return std::get_if<Utf8Error>(&payload_); }
    [[nodiscard]] const SchemaEnumError* schema_enum_error() const noexcept {
        return std::get_if<SchemaEnumError>(&payload_);
    }
    [[nodiscard]] const InvalidError* invalid_error() const noexcept { return std::get_if<InvalidError>(&payload_); }

    // The file an Io error concerns; empty for other kinds and when no file is named.
    [[nodiscard]] std::string_view path() const noexcept {
        const auto* io = std::get_if<IoError>(&payload_);
        return io ? std::string_view(io->path) : std::string_view();
    }

    // Human-readable form, without the file. For `Invalid` it is exactly the message. A
    // program that shows the file itself (as "FILE: message") shows this after it.
    [[nodiscard]] std::string message() const;
    // The message after the file it concerns, "app.qpkg: i/o error: ...", when the error names
    // one; message() otherwise.
    [[nodiscard]] std::string what() const;

    friend bool operator==(const PackageError&, const PackageError&) = default;

private:
    explicit PackageError(Payload payload) : payload_(std::move(payload)) {}
    Payload payload_;
};

template <>
struct Enumerants<PackageError::Kind> {
    static constexpr std::string_view name = "Kind";
    static constexpr std::array<std::string_view, 5> names{"Capnp", "Io", "Utf8", "SchemaEnum", "Invalid"};
};
static_assert(Enumerants<PackageError::Kind>::names.size() == std::variant_size_v<PackageError::Payload>);

// The record whose Fields show a payload: the payload itself, IoErrorFields for Io.
template <class Payload>
struct PayloadRecord {
    using type = Payload;
};
template <>
struct PayloadRecord<IoError> {
    using type = IoErrorFields;
};
// The payload record of the variant of `kind`.
template <PackageError::Kind kind>
using PayloadRecordOf =
    typename PayloadRecord<std::variant_alternative_t<static_cast<std::size_t>(kind), PackageError::Payload>>::type;

// Calls visitor(record) with the error's payload record: the payload itself, IoErrorFields
// for Io. for_each_field(record, ...) then walks it:
//
//   qor_package::visit_payload_record(error, [](const auto& record) {
//       qor_package::for_each_field(record, [](std::string_view name, const auto& value) { ... });
//   });  // ("valid_up_to", 7), ("error_len", std::optional(2)) for a Utf8 error
template <class Visitor>
decltype(auto) visit_payload_record(const PackageError& error, Visitor&& visitor) {
    return std::visit(
        [&](const auto& payload) -> decltype(auto) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(payload)>, IoError>) {
                return visitor(IoErrorFields::of(payload));
            } else {
                return visitor(payload);
            }
        },
        error.payload());
}

// Name of a variant: "Capnp", "Io", "Utf8", "SchemaEnum" or "Invalid".
[[nodiscard]] const char* to_string(PackageError::Kind kind) noexcept;
// Name of a message-layer error kind: "failed", "overloaded", "disconnected", "unimplemented".
[[nodiscard]] const char* to_string(CapnpErrorKind kind) noexcept;

// Diagnostic form: the variant name and its payload, e.g. Invalid("application has no tiles").
std::ostream& operator<<(std::ostream& out, const PackageError& error);

template <class T>
using Result = std::expected<T, PackageError>;

}  // namespace qor_package

#pragma GCC visibility pop
