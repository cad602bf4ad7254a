// A streaming JSON writer: values go out as they are produced, through a buffer of its own,
// so documents of any size (a dump of a 1 GiB package, a trace of millions of events) never
// exist whole in memory.
//
//   JsonWriter json(sink, JsonWriter::Style::pretty);
//   json.begin_object();
//   json.member("clock_hz", report.clock_hz);
//   json.key("tiles"); json.begin_array(); ... json.end_array();
//   json.end_object();
//   json.finish();   // newline and flush
//
// Strings are written as valid JSON whatever their bytes: control characters, DEL and C1
// controls as \u escapes, and bytes that are not UTF-8 as U+FFFD.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qor_package/export/byte_sink.hpp>

namespace qor_package {

class JsonWriter {
public:
    enum class Style { compact, pretty };

    JsonWriter(ByteSink& sink, Style style);
    // A writer of elements of an array whose writer stands `depth` levels deep (depth()),
    // appending to `text`, which it never flushes: it writes exactly what that writer would
    // write for the elements' values, without the separator before the first, so that runs of
    // elements written apart (side by side, on several threads) are joined with element().
    JsonWriter(std::string& text, Style style, std::size_t depth);
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void begin_object();
    void end_object();
    // An inline array stays on one line even in the pretty style (shapes, index lists).
    void begin_array(bool inline_array = false);
    void end_array();
    void key(std::string_view name);

    template <class T>
        requires(std::integral<T> && !std::same_as<T, bool>)
    void value(T number) {
        const fmt::format_int digits(number);
        raw_number({digits.data(), digits.size()});
    }
    void value(bool flag);
    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    void null();
    // A key and its value.
    template <class T>
    void member(std::string_view name, const T& content) {
        key(name);
        value(content);
    }
    // A number already formatted as JSON (for example "12.345").
    void raw_number(std::string_view number);
    // Bytes as a string of lower-case hexadecimal digits without separators.
    void hex(std::span<const std::uint8_t> bytes);
    [[nodiscard]] Style style() const noexcept { return pretty_ ? Style::pretty : Style::compact; }
    // How many objects and arrays are open.
    [[nodiscard]] std::size_t depth() const noexcept { return levels_.size(); }
    // The next elements of the open array: `text`, which an element writer of this writer's
    // depth wrote, after the separator.
    void element(std::string_view text) {
        before_value();
        if (sink_ != nullptr && text.size() >= flush_at) {
            flush();
            sink_->append(text);  // a large element straight on
            return;
        }
        put(text);
        maybe_flush();
    }

    // Text passed through unchanged, between top-level values (separators, newlines).
    void raw(std::string_view text) {
        put(text);
        maybe_flush();
    }

    // Ends the document with a newline and hands everything to the sink.
    void finish();
    // Hands the buffered bytes to the sink.
    void flush();

private:
    struct Level {
        bool object;
        bool inline_array;
        std::uint64_t count;
    };
    void before_value();
    void newline_and_indent();
    void put(char c) {
        buffer_ += c;
    }
    void put(std::string_view text) { buffer_.append(text); }
    void maybe_flush() {
        if (buffer_.size() >= flush_at) flush();
    }
    void string_body(std::string_view text);

    static constexpr std::size_t flush_at = 256 * 1024;

    ByteSink* sink_;  // none for an element writer
    bool pretty_;
    bool after_key_ = false;
    std::vector<Level> levels_;
    std::string own_;
    std::string& buffer_;  // own_, or an element writer's text
};

}  // namespace qor_package
