#include "wire_io.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <istream>
#include <new>
#include <ostream>

#include "little_endian.hpp"
#include "qor_package/text.hpp"

namespace qor_package::wire_io {

namespace {

constexpr std::size_t word_bytes = sizeof(capnp::word);
// A stream's body is read in chunks that start small and grow with the bytes that arrived (up
// to a cap), so a table that claims more than the stream holds costs memory in proportion to
// what did arrive, never to the claim.
constexpr std::size_t stream_first_chunk_bytes = std::size_t{64} << 10;
constexpr std::size_t stream_max_chunk_bytes = std::size_t{64} << 20;

PackageError premature_end(const char* where) {
    return PackageError::capnp(CapnpErrorKind::failed, std::string("Message ends prematurely in ") + where + ".");
}

void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Length of the segment table in words for `segment_count` segments: the count word and one
// u32 per segment, padded to a whole word.
constexpr std::uint64_t table_words(std::uint64_t segment_count) noexcept { return (segment_count + 2) / 2; }

// Checks the first u32 of the table and returns the segment count.
Result<std::uint64_t> segment_count(const std::uint8_t* first_u32) {
    const std::uint64_t count = std::uint64_t{load_u32_le(first_u32)} + 1;
    if (count >= max_segments) {
        return std::unexpected(PackageError::capnp(CapnpErrorKind::failed, "Message has too many segments."));
    }
    return count;
}

// Total words of the message (table included) that a complete table declares.
std::uint64_t declared_words(const std::uint8_t* table, std::uint64_t count) noexcept {
    std::uint64_t total = table_words(count);
    for (std::uint64_t i = 0; i < count; ++i) total += load_u32_le(table + 4 + 4 * i);
    return total;
}

}  // namespace

void MessageWords::FreeDeleter::operator()(void* p) const noexcept { std::free(p); }

Result<MessageWords> take_message(std::span<const std::uint8_t> source) {
    if (source.size() < 4) return std::unexpected(premature_end("first segment table"));
    auto count = segment_count(source.data());
    if (!count) return std::unexpected(count.error());
    const std::uint64_t table_bytes = table_words(*count) * word_bytes;
    if (source.size() < table_bytes) return std::unexpected(premature_end("segment table"));
    const std::uint64_t total_words = declared_words(source.data(), *count);
    if (total_words > source.size() / word_bytes) return std::unexpected(premature_end("a segment"));

    MessageWords message;
    const auto size = static_cast<std::size_t>(total_words);
    if (reinterpret_cast<std::uintptr_t>(source.data()) % alignof(capnp::word) == 0) {
        message.words_ = kj::arrayPtr(reinterpret_cast<const capnp::word*>(source.data()), size);
        return message;
    }
    auto* copy = static_cast<std::uint64_t*>(std::malloc(size * word_bytes));
    if (copy == nullptr && size != 0) throw std::bad_alloc();
    message.owned_.reset(copy);
    std::memcpy(copy, source.data(), size * word_bytes);
    message.words_ = kj::arrayPtr(reinterpret_cast<const capnp::word*>(copy), size);
    return message;
}

Result<MessageWords> take_message(std::istream& source) try {
    // Reads up to `size` bytes; returns how many arrived.
    auto read_some = [&source](void* into, std::size_t size) -> std::size_t {
        source.read(static_cast<char*>(into), static_cast<std::streamsize>(size));
        return static_cast<std::size_t>(source.gcount());
    };

    std::uint8_t first[4];
    if (read_some(first, 4) != 4) return std::unexpected(premature_end("first segment table"));
    auto count = segment_count(first);
    if (!count) return std::unexpected(count.error());
    const auto table_bytes = static_cast<std::size_t>(table_words(*count) * word_bytes);

    MessageWords message;
    std::size_t capacity = table_bytes;
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(capacity));
    if (buffer == nullptr) throw std::bad_alloc();
    message.owned_.reset(reinterpret_cast<std::uint64_t*>(buffer));
    std::memcpy(buffer, first, 4);
    if (read_some(buffer + 4, table_bytes - 4) != table_bytes - 4) {
        return std::unexpected(premature_end("segment table"));
    }
    const std::uint64_t total_bytes = declared_words(buffer, *count) * word_bytes;

    // Grow with the bytes that actually arrive, never to the declared size up front. realloc
    // of a large block remaps pages instead of copying them.
    std::size_t filled = table_bytes;
    while (filled < total_bytes) {
        const std::size_t chunk = std::clamp(filled, stream_first_chunk_bytes, stream_max_chunk_bytes);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(total_bytes - filled, chunk));
        if (filled + want > capacity) {
            const std::size_t grown = static_cast<std::size_t>(
                std::min<std::uint64_t>(total_bytes, std::max<std::uint64_t>(capacity * 2, filled + want)));
            auto* bigger = static_cast<std::uint8_t*>(std::realloc(buffer, grown));
            if (bigger == nullptr) throw std::bad_alloc();
            (void)message.owned_.release();
            message.owned_.reset(reinterpret_cast<std::uint64_t*>(bigger));
            buffer = bigger;
            capacity = grown;
        }
        const std::size_t got = read_some(buffer + filled, want);
        filled += got;
        if (got != want) return std::unexpected(premature_end("a segment"));
    }
    message.words_ = kj::arrayPtr(reinterpret_cast<const capnp::word*>(buffer), filled / word_bytes);
    return message;
} catch (const std::bad_alloc&) {
    throw;
} catch (const std::exception& failure) {
    // A stream with exceptions enabled throws std::ios_base::failure, or under badbit
    // rethrows whatever its buffer threw: either way the source failed.
    return std::unexpected(PackageError::capnp(CapnpErrorKind::failed, failure.what()));
}

capnp::ReaderOptions reader_options(std::size_t message_words) noexcept {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = 2 * static_cast<std::uint64_t>(message_words) + 64;
    options.nestingLimit = nesting_limit;
    return options;
}

PackageError from_kj(const kj::Exception& exception) {
    CapnpErrorKind kind = CapnpErrorKind::failed;
    switch (exception.getType()) {
        case kj::Exception::Type::FAILED: kind = CapnpErrorKind::failed; break;
        case kj::Exception::Type::OVERLOADED: kind = CapnpErrorKind::overloaded; break;
        case kj::Exception::Type::DISCONNECTED: kind = CapnpErrorKind::disconnected; break;
        case kj::Exception::Type::UNIMPLEMENTED: kind = CapnpErrorKind::unimplemented; break;
    }
    // Copied by size: the description can hold any byte of the input, NUL included.
    const kj::StringPtr description = exception.getDescription();
    return PackageError::capnp(kind, std::string(description.begin(), description.size()));
}

namespace {

// The segment table for `segments`, as bytes.
std::vector<std::uint8_t> segment_table(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
    // Appended rather than stored through data(): g++ 12 at -O3 sees a possibly null data()
    // in the stores and fails -Werror=null-dereference.
    std::vector<std::uint8_t> table;
    table.reserve(static_cast<std::size_t>(table_words(segments.size()) * word_bytes));
    append_u32_le(table, static_cast<std::uint32_t>(segments.size() - 1));
    for (const auto& segment : segments) append_u32_le(table, static_cast<std::uint32_t>(segment.size()));
    if (segments.size() % 2 == 0) append_u32_le(table, 0);
    return table;
}

class StdOutputStream final : public kj::OutputStream {
public:
    explicit StdOutputStream(std::ostream& out) : out_(out) {}
    void write(const void* buffer, size_t size) override {
        out_.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(size));
        if (!out_) {
            throw kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                                kj::str("write failed: the output stream reported an error"));
        }
    }

private:
    std::ostream& out_;
};

}  // namespace

Result<void> write_message(capnp::MessageBuilder& builder, std::vector<std::uint8_t>& sink) try {
    const auto segments = builder.getSegmentsForOutput();
    const std::vector<std::uint8_t> table = segment_table(segments);
    std::size_t total = table.size();
    for (const auto& segment : segments) total += segment.size() * word_bytes;
    sink.reserve(sink.size() + total);
    sink.insert(sink.end(), table.begin(), table.end());
    for (const auto& segment : segments) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(segment.begin());
        sink.insert(sink.end(), bytes, bytes + segment.size() * word_bytes);
    }
    return {};
} catch (const kj::Exception& exception) {
    return std::unexpected(from_kj(exception));
}

Result<void> write_message(capnp::MessageBuilder& builder, std::ostream& sink) try {
    StdOutputStream out(sink);
    capnp::writeMessage(out, builder);
    return {};
} catch (const kj::Exception& exception) {
    return std::unexpected(from_kj(exception));
} catch (const std::bad_alloc&) {
    throw;
} catch (const std::exception& failure) {
    // std::ios_base::failure, or under badbit whatever the stream's buffer threw.
    return std::unexpected(PackageError::capnp(CapnpErrorKind::failed, failure.what()));
}

Result<void> read_text(capnp::Text::Reader reader, std::string& out) {
    const std::string_view text(reader.begin(), reader.size());
    if (auto fault = find_utf8_error(text)) return std::unexpected(PackageError::utf8(fault->valid_up_to, fault->error_len));
    out.assign(text);
    return {};
}

}  // namespace qor_package::wire_io

namespace qor_package::wire_limits {

namespace {

PackageError too_long(std::string_view what, std::size_t count, std::string_view unit, std::uint64_t limit) {
    return PackageError::capnp(CapnpErrorKind::failed,
                               fmt::format("{} has {} {}, more than the {} a message list can hold", what, count,
                                           unit, limit));
}

}  // namespace

Result<void> check_bytes(std::size_t size, std::string_view what) {
    if (size > max_list_elements) return std::unexpected(too_long(what, size, "bytes", max_list_elements));
    return {};
}

Result<void> check_text(std::size_t size, std::string_view what) {
    // The terminating NUL is one more element of the byte list.
    if (size > max_list_elements - 1) return std::unexpected(too_long(what, size, "bytes", max_list_elements - 1));
    return {};
}

Result<void> check_list(std::size_t count, std::string_view what) {
    if (count > max_list_elements) return std::unexpected(too_long(what, count, "elements", max_list_elements));
    return {};
}

Result<void> check_struct_list(std::size_t count, std::uint64_t words_per_element, std::string_view what) {
    const std::uint64_t limit = words_per_element == 0 ? max_list_elements : max_struct_list_words / words_per_element;
    if (count > limit) return std::unexpected(too_long(what, count, "elements", limit));
    return {};
}

}  // namespace qor_package::wire_limits
