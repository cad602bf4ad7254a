// The export layer's outputs as the tests read them back: whole documents as text, and gzip
// streams inflated.
#pragma once

#include <string>
#include <string_view>

#include <qor_package/export/byte_sink.hpp>
#include <qor_package/export/json_codec.hpp>
#include <qor_package/export/json_writer.hpp>

namespace export_test {

// The content of one whole gzip stream (a failed expectation when it is not one, or when bytes
// follow it).
[[nodiscard]] std::string gunzip(std::string_view compressed);

// A whole document as text, through the export layer's writer (compact: one line).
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

}  // namespace export_test
