#include "wire_io.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <istream>
#include <new>
#include <ostream>
#include <utility>

#include "qor_package/detail/little_endian.hpp"
#include "huge_pages.hpp"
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

MessageWords::Buffer::Buffer(std::size_t declared_bytes) {
    constexpr std::size_t mapped_from_bytes = std::size_t{1} << 20;
    if (declared_bytes >= mapped_from_bytes) {
        void* mapped = huge_pages::map_at_huge_boundary(declared_bytes, PROT_READ | PROT_WRITE,
                                                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1);
        if (mapped != nullptr) {
            // Only advice: without it (or without huge pages) the memory works the same.
            ::madvise(mapped, declared_bytes, MADV_HUGEPAGE);
            data_ = static_cast<std::uint8_t*>(mapped);
            mapped_ = declared_bytes;
            return;
        }
        declared_bytes = stream_first_chunk_bytes;  // grown by reserve() as bytes arrive
    }
    reserve(std::max<std::size_t>(declared_bytes, word_bytes));
}

MessageWords::Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

MessageWords::Buffer& MessageWords::Buffer::operator=(Buffer&& other) noexcept {
    Buffer old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
    return *this;
}

MessageWords::Buffer::~Buffer() {
    if (mapped_ != 0) {
        ::munmap(data_, mapped_);
    } else {
        std::free(data_);
    }
}

void MessageWords::Buffer::reserve(std::size_t bytes) {
    if (mapped_ != 0 || bytes <= capacity_) return;
    // Doubling; realloc of a large block remaps its pages instead of copying them.
    const std::size_t grown = std::max(bytes, 2 * capacity_);
    auto* bigger = static_cast<std::uint8_t*>(std::realloc(data_, grown));
    if (bigger == nullptr) throw std::bad_alloc();
    data_ = bigger;
    capacity_ = grown;
}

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
    std::uint8_t* copy = message.owned_.emplace(size * word_bytes).data();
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

    std::array<std::uint8_t, table_words(max_segments) * word_bytes> table{};
    if (read_some(table.data(), 4) != 4) return std::unexpected(premature_end("first segment table"));
    auto count = segment_count(table.data());
    if (!count) return std::unexpected(count.error());
    const auto table_bytes = static_cast<std::size_t>(table_words(*count) * word_bytes);
    if (read_some(table.data() + 4, table_bytes - 4) != table_bytes - 4) {
        return std::unexpected(premature_end("segment table"));
    }
    const std::uint64_t total_bytes = declared_words(table.data(), *count) * word_bytes;

    // The body is read in chunks that grow with what arrived, into a buffer that commits
    // memory only as it is written (see Buffer).
    MessageWords message;
    MessageWords::Buffer& buffer = message.owned_.emplace(static_cast<std::size_t>(total_bytes));
    std::memcpy(buffer.data(), table.data(), table_bytes);
    std::size_t filled = table_bytes;
    while (filled < total_bytes) {
        const std::size_t chunk = std::clamp(filled, stream_first_chunk_bytes, stream_max_chunk_bytes);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(total_bytes - filled, chunk));
        buffer.reserve(filled + want);
        const std::size_t got = read_some(buffer.data() + filled, want);
        filled += got;
        if (got != want) return std::unexpected(premature_end("a segment"));
    }
    message.words_ = kj::arrayPtr(reinterpret_cast<const capnp::word*>(buffer.data()), filled / word_bytes);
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

// Calls emit(std::span<const std::uint8_t>) for each piece of the framed message in order: the
// segment table, then each segment's words, with the bytes of each deferred list taken from
// its source instead of from the builder.
template <class Emit>
void for_each_piece(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments,
                    std::span<const DeferredBytes> deferred, Emit&& emit) {
    const std::vector<std::uint8_t> table = segment_table(segments);
    emit(std::span<const std::uint8_t>(table));
    // In address order, each segment's lists are one run, in message order.
    std::vector<DeferredBytes> by_place(deferred.begin(), deferred.end());
    const auto before = [](const DeferredBytes& a, const std::uint8_t* b) { return std::less<>()(a.place, b); };
    std::sort(by_place.begin(), by_place.end(),
              [](const DeferredBytes& a, const DeferredBytes& b) { return std::less<>()(a.place, b.place); });
    std::size_t placed = 0;
    for (const auto& segment : segments) {
        const auto* at = reinterpret_cast<const std::uint8_t*>(segment.begin());
        const auto* end = reinterpret_cast<const std::uint8_t*>(segment.end());
        for (auto next = std::lower_bound(by_place.begin(), by_place.end(), at, before);
             next != by_place.end() && std::less<>()(next->place, end); ++next, ++placed) {
            emit(std::span<const std::uint8_t>(at, next->place));
            emit(next->source);
            at = next->place + next->source.size();
        }
        emit(std::span<const std::uint8_t>(at, end));
    }
    if (placed != by_place.size()) {
        throw kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                            kj::str("a deferred byte list lies outside the message's segments"));
    }
}

}  // namespace

std::size_t framed_size(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments) {
    std::size_t total = static_cast<std::size_t>(table_words(segments.size()) * word_bytes);
    for (const auto& segment : segments) total += segment.size() * word_bytes;
    return total;
}

Result<void> write_message(capnp::MessageBuilder& builder, std::vector<std::uint8_t>& sink,
                           std::span<const DeferredBytes> deferred) try {
    const auto segments = builder.getSegmentsForOutput();
    sink.reserve(sink.size() + framed_size(segments));
    for_each_piece(segments, deferred,
                   [&](std::span<const std::uint8_t> piece) { sink.insert(sink.end(), piece.begin(), piece.end()); });
    return {};
} catch (const kj::Exception& exception) {
    return std::unexpected(from_kj(exception));
}

Result<void> write_message(capnp::MessageBuilder& builder, std::ostream& sink,
                           std::span<const DeferredBytes> deferred) try {
    for_each_piece(builder.getSegmentsForOutput(), deferred, [&](std::span<const std::uint8_t> piece) {
        sink.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        if (!sink) {
            throw kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                                kj::str("write failed: the output stream reported an error"));
        }
    });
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
    CheckedText checked;
    if (auto r = read_text(reader, checked); !r) return r;
    out.assign(reader.begin(), reader.size());
    return {};
}

Result<void> read_text(capnp::Text::Reader reader, CheckedText&) {
    const std::string_view text(reader.begin(), reader.size());
    if (auto fault = find_utf8_error(text)) return std::unexpected(PackageError::utf8(fault->valid_up_to, fault->error_len));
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
