// A writer of Protocol Buffers' wire format into a byte buffer: varints, fixed64, length-
// delimited bytes and nested messages, by field number, without generated code. Enough for
// the Perfetto trace (schema/perfetto_trace.proto), whose packets are written one at a time
// and passed on as they are done.
//
//   ProtoWriter out;
//   out.begin(1);            // Trace.packet
//   out.varint(8, 1000);     //   TracePacket.timestamp
//   out.begin(11);           //   TracePacket.track_event
//   out.varint(9, 1);        //     TrackEvent.type
//   out.end();
//   out.end();
//   sink.append(out.bytes());
//
// A nested message's length comes before it on the wire, and is known only once the message
// is written: begin() leaves one byte for it, and end() moves the message along when it has
// 128 bytes or more (a packet's nested messages are short; moving a longer one's bytes costs
// less than sizing every message before writing it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qor_package::trace_events {

class ProtoWriter {
public:
    // Wire types.
    static constexpr std::uint32_t varint_type = 0;
    static constexpr std::uint32_t fixed64_type = 1;
    static constexpr std::uint32_t length_type = 2;
    static constexpr std::size_t max_varint = 10;
    static constexpr std::size_t max_prefix = 2 * max_varint;

    // The tag and length that lead a length-delimited field of `length` bytes, written at `out`
    // (room for max_prefix bytes); their size. For a field whose bytes are passed on apart.
    static std::size_t length_prefix(std::uint32_t field, std::size_t length, char* out) noexcept {
        const std::size_t size = encode_varint(tag(field, length_type), out);
        return size + encode_varint(length, out + size);
    }

    void varint(std::uint32_t field, std::uint64_t value) {
        char* out = room(2 * max_varint);
        out += encode_varint(tag(field, varint_type), out);
        size_ = static_cast<std::size_t>(out + encode_varint(value, out) - buffer_.data());
    }
    // An int32 or int64 field (two's complement: a negative value takes ten bytes).
    void signed_varint(std::uint32_t field, std::int64_t value) { varint(field, static_cast<std::uint64_t>(value)); }
    void fixed64(std::uint32_t field, std::uint64_t value) {
        char* out = room(max_varint + 8);
        out += encode_varint(tag(field, fixed64_type), out);
        for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
        size_ = static_cast<std::size_t>(out + 8 - buffer_.data());
    }
    void double_value(std::uint32_t field, double value) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        fixed64(field, bits);
    }
    void bytes(std::uint32_t field, std::string_view value) {
        char* out = room(2 * max_varint + value.size());
        out += encode_varint(tag(field, length_type), out);
        out += encode_varint(value.size(), out);
        if (!value.empty()) std::memcpy(out, value.data(), value.size());
        size_ = static_cast<std::size_t>(out + value.size() - buffer_.data());
    }
    // Bytes already encoded as the content of a length-delimited field (a message written by
    // another ProtoWriter).
    void message(std::uint32_t field, std::string_view encoded) { bytes(field, encoded); }

    // Opens a nested message as field `field`; end() closes the innermost one.
    void begin(std::uint32_t field) {
        char* out = room(max_varint + 1);
        out += encode_varint(tag(field, length_type), out);
        open_.push_back(static_cast<std::size_t>(out - buffer_.data()));
        size_ = open_.back() + 1;
    }
    void end() {
        const std::size_t at = open_.back();
        open_.pop_back();
        const std::size_t length = size_ - at - 1;
        if (length < 0x80) {
            buffer_[at] = static_cast<char>(length);
            return;
        }
        char prefix[max_varint];
        const std::size_t extra = encode_varint(length, prefix) - 1;
        room(extra);
        std::memmove(buffer_.data() + at + 1 + extra, buffer_.data() + at + 1, length);
        std::memcpy(buffer_.data() + at, prefix, extra + 1);
        size_ += extra;
    }

    [[nodiscard]] std::string_view bytes() const noexcept { return {buffer_.data(), size_}; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    // Forgets what was written (keeping the buffer's memory). No message may be open.
    void clear() noexcept { size_ = 0; }

private:
    [[gnu::always_inline]] static std::size_t encode_varint(std::uint64_t value, char* out) noexcept {
        std::size_t size = 0;
        while (value >= 0x80) {
            out[size++] = static_cast<char>((value & 0x7f) | 0x80);
            value >>= 7;
        }
        out[size++] = static_cast<char>(value);
        return size;
    }
    static std::uint64_t tag(std::uint32_t field, std::uint32_t wire_type) noexcept {
        return (std::uint64_t{field} << 3) | wire_type;
    }
    // Where the next `bytes` bytes go: the buffer grows (doubling) to hold them. Writes go
    // through a pointer and a single check rather than a string's per-byte ones.
    // The check is inlined into every write, the growing (rare) is not.
    [[gnu::always_inline]] char* room(std::size_t bytes) {
        if (buffer_.size() - size_ < bytes) [[unlikely]] grow(bytes);
        return buffer_.data() + size_;
    }
    [[gnu::noinline]] void grow(std::size_t bytes) {
        buffer_.resize(std::max(2 * buffer_.size(), size_ + bytes + 4096));
    }

    std::vector<char> buffer_;  // bytes written: the first size_
    std::size_t size_ = 0;
    std::vector<std::size_t> open_;  // where the length of each open message goes
};

}  // namespace qor_package::trace_events
