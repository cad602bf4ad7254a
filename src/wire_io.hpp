// The message layer under the package and profile report formats: one Cap'n Proto message
// in the standard stream framing, its texts and lists, and what a list can hold.
//
// Framing: a little-endian u32 holding the segment count minus one, one u32 per segment with
// its length in 8-byte words, four zero bytes when the count is even, then the segments back
// to back. Nothing precedes or follows the message.
//
// Limits, each with the reason for it:
// - fewer than 512 segments (the official stream reader's own cap): a larger table is not a
//   message any writer produces and would only cost time to parse;
// - the table's claim is checked against the bytes actually present before anything is
//   allocated, and a stream's body is read in chunks as it arrives into memory that is
//   reserved but committed only as it is written, so 16 bytes claiming 2 GiB cost nothing;
// - traversal limit 2 * words + 64: a decoder that follows each pointer once is charged at
//   most twice the message's words, so every honest message reads whatever its size, while a
//   message whose pointers all reference one large object is refused at once;
// - nesting limit 64.
// Every failure of the message layer (kj::Exception) becomes PackageError::Capnp, and so does
// a failing std::istream or std::ostream, whether it reports the failure by its state or by an
// exception (its own std::ios_base::failure, or its buffer's exception rethrown under
// badbit). Only std::bad_alloc passes through.
#pragma once

#include "capnp_compat.hpp"

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qor_package/error.hpp"

namespace qor_package::wire_io {

inline constexpr std::uint32_t max_segments = 512;
inline constexpr int nesting_limit = 64;

// The 8-byte-aligned words of one whole message: the segment table and the segments. Either
// borrows the caller's bytes (an aligned span is read in place) or owns an aligned copy.
class MessageWords {
public:
    [[nodiscard]] kj::ArrayPtr<const capnp::word> words() const noexcept { return words_; }

private:
    // Memory for a copied message (an unaligned span, a stream), reserved at the size its
    // segment table declares. Below 1 MiB it comes from malloc. Larger, it is a private
    // anonymous mapping asked for transparent huge pages: nothing of it is committed until
    // written, so a table that claims more than arrives costs only what arrives, and a huge
    // page costs a fraction of the page faults of its small pages when first touched. Where
    // the address space for a claim cannot be had (terabytes under a sanitizer or an address
    // space limit), malloc memory grown as the bytes arrive takes its place.
    class Buffer {
    public:
        explicit Buffer(std::size_t declared_bytes);
        Buffer(Buffer&& other) noexcept;
        Buffer& operator=(Buffer&& other) noexcept;
        ~Buffer();

        // Makes room for at least `bytes`, keeping the contents.
        void reserve(std::size_t bytes);
        [[nodiscard]] std::uint8_t* data() const noexcept { return data_; }

    private:
        std::uint8_t* data_ = nullptr;
        std::size_t capacity_ = 0;  // of a malloc block; a mapping holds the declared size
        std::size_t mapped_ = 0;    // bytes of the mapping, 0 for malloc memory
    };

    friend Result<MessageWords> take_message(std::span<const std::uint8_t> source);
    friend Result<MessageWords> take_message(std::istream& source);

    std::optional<Buffer> owned_;
    kj::ArrayPtr<const capnp::word> words_;
};

// Takes the first message of `source`. Bytes after it are not examined.
[[nodiscard]] Result<MessageWords> take_message(std::span<const std::uint8_t> source);
// Reads exactly one message from `source`: after a success the stream stands just past it.
[[nodiscard]] Result<MessageWords> take_message(std::istream& source);

[[nodiscard]] capnp::ReaderOptions reader_options(std::size_t message_words) noexcept;

[[nodiscard]] PackageError from_kj(const kj::Exception& exception);

// Runs `decode(capnp::MessageReader&)`, which returns a Result, over the message with the
// limits above; an exception from the message layer becomes Capnp. `charged_elsewhere` (at
// most the traversal limit) is what parts of the message read without the message layer
// would have been charged: it leaves that much less of the limit to `decode`.
template <class Decode>
auto decode_message(const MessageWords& message, Decode&& decode, std::uint64_t charged_elsewhere = 0)
    -> decltype(decode(std::declval<capnp::MessageReader&>())) {
    try {
        capnp::ReaderOptions options = reader_options(message.words().size());
        options.traversalLimitInWords -= charged_elsewhere;
        capnp::FlatArrayMessageReader reader(message.words(), options);
        return decode(static_cast<capnp::MessageReader&>(reader));
    } catch (const kj::Exception& exception) {
        return std::unexpected(from_kj(exception));
    }
}

// A byte list whose space a builder allocated (initData) but left unwritten, so still zero:
// write_message takes its bytes from `source` as it writes the message. Large segment data go
// to the sink straight from the records, copied once into a byte buffer and not at all into
// the builder, with the bytes, layout and segment sizes of a builder that copied them in.
struct DeferredBytes {
    const std::uint8_t* place;  // the list's first byte in a builder segment
    std::span<const std::uint8_t> source;
};

// Bytes of the framed message of `segments` (a builder's getSegmentsForOutput()): the
// segment table and the segments.
[[nodiscard]] std::size_t framed_size(kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments);

// Appends the framed message to `sink`, reserving its exact size once. `deferred` lists the
// unwritten byte lists in any order: a builder allocates an object in its parent's segment
// while that has room, so a list made after one that went to a new segment can stand before
// it, in an earlier segment.
[[nodiscard]] Result<void> write_message(capnp::MessageBuilder& builder, std::vector<std::uint8_t>& sink,
                                         std::span<const DeferredBytes> deferred = {});
// Writes the framed message to `sink`; a failing stream gives Capnp.
[[nodiscard]] Result<void> write_message(capnp::MessageBuilder& builder, std::ostream& sink,
                                         std::span<const DeferredBytes> deferred = {});

// The text of `reader`, checked for UTF-8 and copied into `out` (reusing its storage).
[[nodiscard]] Result<void> read_text(capnp::Text::Reader reader, std::string& out);

// Where a check that keeps nothing decodes a text to: read_text checks it and copies nothing.
struct CheckedText {};
[[nodiscard]] Result<void> read_text(capnp::Text::Reader reader, CheckedText& out);

// `text` as the builders take it: a view, copied into the message when set.
[[nodiscard]] inline capnp::Text::Reader as_text(std::string_view text) noexcept {
    return capnp::Text::Reader(text.data(), text.size());
}

// Where decoded records go when none is kept: every emplace_back hands out the same record,
// which the decoder overwrites, so checking a list of any length costs one element's memory.
template <class T>
struct Scratch {
    T record;

    void reserve(std::size_t) noexcept {}
    void clear() noexcept {}
    [[nodiscard]] std::size_t size() const noexcept { return 0; }
    T& emplace_back() noexcept { return record; }
};

// Struct lists, element by element in order, each element complete (its own lists included)
// before the next: that order fixes both the order in which a writer creates objects and
// which fault a reader reports first.
//
// The element count of a list for `values`, as the builders take it; the writer has checked
// it against wire_limits.
template <class T>
[[nodiscard]] unsigned list_size(const std::vector<T>& values) noexcept {
    return static_cast<unsigned>(values.size());
}

// Fills `list`, created with exactly values.size() elements: encode(list[i], values[i]).
template <class ListBuilder, class T, class Encode>
void encode_list(ListBuilder list, const std::vector<T>& values, Encode&& encode) {
    for (unsigned i = 0; i < values.size(); ++i) encode(list[i], values[i]);
}

// Appends every element of `list` to `out`, each decoded straight into its place by
// decode(element, out.back()). A decoder that can fail returns Result<void>, and then so does
// this, with the first fault; one that cannot returns void. On failure `out` holds what was
// decoded so far and is discarded with the rest of the result. `out` is a std::vector, or
// anything with its reserve, size and emplace_back (a Scratch, which keeps nothing).
template <class ListReader, class Out, class Decode>
auto decode_list(ListReader list, Out& out, Decode&& decode) {
    out.reserve(out.size() + list.size());
    using Outcome = decltype(decode(list[0], out.emplace_back()));
    if constexpr (std::is_void_v<Outcome>) {
        for (const auto element : list) decode(element, out.emplace_back());
    } else {
        for (const auto element : list) {
            if (auto r = decode(element, out.emplace_back()); !r) return r;
        }
        return Outcome{};
    }
}

}  // namespace qor_package::wire_io

// What a list pointer can describe: 29 bits of element count for byte and 32-bit lists,
// 29 bits of words for a struct list (its elements times the words of one element, data
// and pointers together). A text needs one more byte for its terminating NUL. Writers check
// every length against these before they build anything, so that an oversized list fails
// with Capnp instead of being truncated.
namespace qor_package::wire_limits {

inline constexpr std::uint64_t max_list_elements = (std::uint64_t{1} << 29) - 1;
inline constexpr std::uint64_t max_struct_list_words = (std::uint64_t{1} << 29) - 1;

// Words of one element of a struct list: data words plus pointers.
template <class Struct>
constexpr std::uint64_t element_words() {
    return std::uint64_t{Struct::_capnpPrivate::dataWordSize} + Struct::_capnpPrivate::pointerCount;
}

// `what` names the list in the error's description.
[[nodiscard]] Result<void> check_bytes(std::size_t size, std::string_view what);
[[nodiscard]] Result<void> check_text(std::size_t size, std::string_view what);
[[nodiscard]] Result<void> check_list(std::size_t count, std::string_view what);
[[nodiscard]] Result<void> check_struct_list(std::size_t count, std::uint64_t words_per_element,
                                             std::string_view what);

template <class Struct>
[[nodiscard]] Result<void> check_struct_list(std::size_t count, std::string_view what) {
    return check_struct_list(count, element_words<Struct>(), what);
}

}  // namespace qor_package::wire_limits
