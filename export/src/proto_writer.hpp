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
// is written: begin() leaves one byte for it, and end() makes room for more when the message
// has 128 bytes or more (a packet's few nested messages are short; moving a longer one's bytes
// costs less than sizing every message before writing it).
#pragma once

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

    void varint(std::uint32_t field, std::uint64_t value) {
        tag(field, varint_type);
        put_varint(value);
    }
    // An int32 or int64 field (two's complement: a negative value takes ten bytes).
    void signed_varint(std::uint32_t field, std::int64_t value) { varint(field, static_cast<std::uint64_t>(value)); }
    void fixed64(std::uint32_t field, std::uint64_t value) {
        tag(field, fixed64_type);
        char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
        buffer_.append(bytes, 8);
    }
    void double_value(std::uint32_t field, double value) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        fixed64(field, bits);
    }
    void bytes(std::uint32_t field, std::string_view value) {
        tag(field, length_type);
        put_varint(value.size());
        buffer_.append(value);
    }
    // Bytes already encoded as the content of a length-delimited field (a message written by
    // another ProtoWriter).
    void message(std::uint32_t field, std::string_view encoded) { bytes(field, encoded); }

    // Opens a nested message as field `field`; end() closes the innermost one.
    void begin(std::uint32_t field) {
        tag(field, length_type);
        open_.push_back(buffer_.size());
        buffer_.push_back('\0');
    }
    void end() {
        const std::size_t at = open_.back();
        open_.pop_back();
        const std::size_t length = buffer_.size() - at - 1;
        if (length < 0x80) {
            buffer_[at] = static_cast<char>(length);
            return;
        }
        char prefix[10];
        const std::size_t size = encode_varint(length, prefix);
        buffer_.insert(at + 1, size - 1, '\0');
        std::memcpy(buffer_.data() + at, prefix, size);
    }

    [[nodiscard]] std::string_view bytes() const noexcept { return buffer_; }
    [[nodiscard]] std::size_t size() const noexcept { return buffer_.size(); }
    [[nodiscard]] bool empty() const noexcept { return buffer_.empty(); }
    // Forgets what was written (keeping the buffer's memory). No message may be open.
    void clear() noexcept { buffer_.clear(); }

private:
    static std::size_t encode_varint(std::uint64_t value, char* out) noexcept {
        std::size_t size = 0;
        while (value >= 0x80) {
            out[size++] = static_cast<char>((value & 0x7f) | 0x80);
            value >>= 7;
        }
        out[size++] = static_cast<char>(value);
        return size;
    }
    void put_varint(std::uint64_t value) {
        if (value < 0x80) {
            buffer_.push_back(static_cast<char>(value));
            return;
        }
        char encoded[10];
        buffer_.append(encoded, encode_varint(value, encoded));
    }
    void tag(std::uint32_t field, std::uint32_t wire_type) { put_varint((std::uint64_t{field} << 3) | wire_type); }

    std::string buffer_;
    std::vector<std::size_t> open_;  // where the length of each open message goes
};

}  // namespace qor_package::trace_events
