#include "page_encoding.hpp"

#include <cstdint>

namespace qor_package::page_encoding {

void ScriptSafeSink::append(std::string_view bytes) {
    std::size_t done = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char* escape = bytes[i] == '<' ? "\\u003c" : bytes[i] == '>' ? "\\u003e" : bytes[i] == '&' ? "\\u0026" : nullptr;
        if (escape == nullptr) continue;
        inner_.append(bytes.substr(done, i - done));
        inner_.append(escape);
        done = i + 1;
    }
    inner_.append(bytes.substr(done));
}

namespace {

constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void Base64Sink::append(std::string_view bytes) {
    for (const char c : bytes) {
        pending_[held_++] = static_cast<unsigned char>(c);
        if (held_ < 3) continue;
        const std::uint32_t group = std::uint32_t{pending_[0]} << 16 | std::uint32_t{pending_[1]} << 8 | pending_[2];
        for (int shift = 18; shift >= 0; shift -= 6) text_ += base64_alphabet[(group >> shift) & 63];
        held_ = 0;
        if (text_.size() >= 64 * 1024) flush();
    }
}

void Base64Sink::finish() {
    if (held_ > 0) {
        const std::uint32_t group = std::uint32_t{pending_[0]} << 16 | (held_ == 2 ? std::uint32_t{pending_[1]} << 8 : 0);
        text_ += base64_alphabet[group >> 18];
        text_ += base64_alphabet[(group >> 12) & 63];
        text_ += held_ == 2 ? base64_alphabet[(group >> 6) & 63] : '=';
        text_ += '=';
        held_ = 0;
    }
    flush();
}

void Base64Sink::flush() {
    out_.append(text_);
    text_.clear();
}

std::string html_escaped(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

void write_template(std::string_view page, const std::function<bool(std::string_view marker, ByteSink& sink)>& fill,
                    ByteSink& sink) {
    std::string_view rest = page;
    for (std::size_t at = rest.find("@QOR_"); at != std::string_view::npos; at = rest.find("@QOR_")) {
        sink.append(rest.substr(0, at));
        const std::size_t end = rest.find('@', at + 1);
        if (end == std::string_view::npos) {
            rest.remove_prefix(at);
            break;
        }
        const std::string_view marker = rest.substr(at, end + 1 - at);
        if (!fill(marker, sink)) sink.append(marker);
        rest.remove_prefix(at + marker.size());
    }
    sink.append(rest);
}

}  // namespace qor_package::page_encoding
