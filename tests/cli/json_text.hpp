// The tool's JSON forms as the tests use them: whole documents as text, and the error object
// of a --json status line read back into the failure it reports; gzip outputs read back.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"

namespace cli_test {

// The content of one whole gzip stream (a failed expectation when it is not one, or when bytes
// follow it).
[[nodiscard]] std::string gunzip(std::string_view compressed);

// A whole document as text, through the tool's writer (compact: one line).
template <class Document>
[[nodiscard]] std::string to_json_text(const Document& document, qor_package::JsonWriter::Style style) {
    qor_package::StringSink sink;
    {
        qor_package::JsonWriter json(sink, style);
        qor_package::write_json(json, document);
        json.finish();
    }
    return std::move(sink.text);
}

// The failure back from its error object; nullopt for an object of another form. Io errors
// come back in the generic category, as the tool makes them.
[[nodiscard]] std::optional<qor_package::cli::Failure> failure_from_json(const nlohmann::json& error);

}  // namespace cli_test
