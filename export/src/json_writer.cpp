#include <qor_package/export/json_writer.hpp>

#include <algorithm>
#include <cassert>

#include <qor_package/text.hpp>

namespace qor_package {

JsonWriter::JsonWriter(ByteSink& sink, Style style) : sink_(&sink), pretty_(style == Style::pretty), buffer_(own_) {
    buffer_.reserve(flush_at + 4096);
}

JsonWriter::JsonWriter(std::string& text, Style style, std::size_t depth)
    : sink_(nullptr), pretty_(style == Style::pretty), buffer_(text) {
    // The enclosing levels as the element's indentation sees them; the element's value comes
    // first, as after a key: without a separator. The array holds a value already, so that
    // values written after the first are separated as the array's next elements.
    levels_.assign(depth, Level{.object = false, .inline_array = false, .count = 0});
    if (!levels_.empty()) levels_.back().count = 1;
    after_key_ = true;
}

JsonWriter::~JsonWriter() { flush(); }

void JsonWriter::newline_and_indent() {
    put('\n');
    buffer_.append(levels_.size() * 2, ' ');
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (level.count++ > 0) put(level.inline_array && pretty_ ? ", " : ",");
    if (pretty_ && !level.inline_array) newline_and_indent();
}

void JsonWriter::begin_object() {
    before_value();
    put('{');
    levels_.push_back({true, false, 0});
}

void JsonWriter::end_object() {
    assert(!levels_.empty() && levels_.back().object);
    const bool empty = levels_.back().count == 0;
    levels_.pop_back();
    if (pretty_ && !empty) newline_and_indent();
    put('}');
    maybe_flush();
}

void JsonWriter::begin_array(bool inline_array) {
    const bool parent_inline = !levels_.empty() && levels_.back().inline_array;
    before_value();
    put('[');
    levels_.push_back({false, inline_array || parent_inline, 0});
}

void JsonWriter::end_array() {
    assert(!levels_.empty() && !levels_.back().object);
    const Level level = levels_.back();
    levels_.pop_back();
    if (pretty_ && !level.inline_array && level.count > 0) newline_and_indent();
    put(']');
    maybe_flush();
}

void JsonWriter::key(std::string_view name) {
    assert(!levels_.empty() && levels_.back().object && !after_key_);
    before_value();
    put('"');
    string_body(name);
    put(pretty_ ? "\": " : "\":");
    after_key_ = true;
}

void JsonWriter::value(bool flag) {
    before_value();
    put(flag ? "true" : "false");
}

void JsonWriter::null() {
    before_value();
    put("null");
}

void JsonWriter::raw_number(std::string_view number) {
    before_value();
    put(number);
    maybe_flush();
}

void JsonWriter::value(std::string_view text) {
    before_value();
    put('"');
    string_body(text);
    put('"');
    maybe_flush();
}

void JsonWriter::string_body(std::string_view text) { append_escaped(buffer_, text, TextEscape::json); }

void JsonWriter::hex(std::span<const std::uint8_t> bytes) {
    static constexpr char hex_digits[] = "0123456789abcdef";
    before_value();
    put('"');
    constexpr std::size_t chunk = 64 * 1024;
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
        const std::size_t count = std::min(chunk, bytes.size() - offset);
        const std::size_t start = buffer_.size();
        buffer_.resize(start + 2 * count);
        char* out = buffer_.data() + start;
        for (std::size_t k = 0; k < count; ++k) {
            const std::uint8_t byte = bytes[offset + k];
            *out++ = hex_digits[byte >> 4];
            *out++ = hex_digits[byte & 0xf];
        }
        maybe_flush();
    }
    put('"');
    maybe_flush();
}

void JsonWriter::finish() {
    put('\n');
    flush();
}

void JsonWriter::flush() {
    if (sink_ == nullptr || buffer_.empty()) return;
    sink_->append(buffer_);
    buffer_.clear();
}

}  // namespace qor_package
