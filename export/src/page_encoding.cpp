/*
 * Turns report data into forms that can sit inside an HTML page. Two sinks wrap another sink, one
 * replacing characters by escapes and one packing bytes into base64, while write_template copies a
 * page and lets a callback write into the same sink at each marker. Base64Sink carries bytes and
 * finished text from call to call, so its finish must follow the last append; ScriptSafeSink
 * carries nothing over.
 */
#include "page_encoding.hpp"

#include <cstdint>
#include <cstring>

namespace qor_package::page_encoding {

void ScriptSafeSink::append(std::string_view bytes) {
    // `done` is where the bytes not yet passed on begin, so a run without escapes goes out in one
    // append. For "a<b" that is "a", the escape, then "b" from index 2.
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
    // Complete a group held from before, then whole groups straight from `bytes`.
    while (held_ > 0 && held_ < 3 && !bytes.empty()) {
        pending_[held_++] = static_cast<unsigned char>(bytes.front());
        bytes.remove_prefix(1);
    }
    if (held_ == 3) {
        put(pending_.data());
        held_ = 0;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t whole = bytes.size() / 3 * 3;
    for (std::size_t at = 0; at < whole; at += 3) {
        put(data + at);
        if (used_ + 4 > text_.size()) flush();
    }
    // One or two bytes may be left over. held_ is 0 whenever this loop has work: a held group was
    // completed above, or `bytes` ran out. With 2 held and 5 coming, one completes the group,
    // three are encoded directly and one is held.
    for (std::size_t at = whole; at < bytes.size(); ++at) pending_[held_++] = data[at];
}

void Base64Sink::finish() {
    if (held_ > 0) {
        // pending_[1] may be left from an earlier group, so it counts only when two bytes are
        // held. A single 0x4D makes the group 0x4D0000, indices 19 and 16, and so "TQ==".
        const std::uint32_t group = std::uint32_t{pending_[0]} << 16 | (held_ == 2 ? std::uint32_t{pending_[1]} << 8 : 0);
        const char last[4] = {base64_alphabet[group >> 18], base64_alphabet[(group >> 12) & 63],
                              held_ == 2 ? base64_alphabet[(group >> 6) & 63] : '=', '='};
        std::memcpy(text_.data() + used_, last, 4);
        used_ += 4;
        held_ = 0;
    }
    flush();
}

void Base64Sink::put(const unsigned char* group) {
    const std::uint32_t bits = std::uint32_t{group[0]} << 16 | std::uint32_t{group[1]} << 8 | group[2];
    char* to = text_.data() + used_;
    // The top index needs no mask, since three bytes stay below 2^24.
    to[0] = base64_alphabet[bits >> 18];
    to[1] = base64_alphabet[(bits >> 12) & 63];
    to[2] = base64_alphabet[(bits >> 6) & 63];
    to[3] = base64_alphabet[bits & 63];
    used_ += 4;
}

void Base64Sink::flush() {
    out_.append({text_.data(), used_});
    used_ = 0;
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
        // What `fill` writes is never searched, so marker text within the data stays as it is.
        sink.append(rest.substr(0, at));
        const std::size_t end = rest.find('@', at + 1);
        if (end == std::string_view::npos) {
            // A marker that is never closed is ordinary text: only what was already written is
            // dropped, and the last append writes the rest.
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
