// Reading and writing one Cap'n Proto message in the standard stream framing, shared by the
// package and profile report formats.
//
// Framing: a little-endian u32 holding the segment count minus one, one u32 per segment with
// its length in 8-byte words, four zero bytes when the count is even, then the segments back
// to back. Nothing precedes or follows the message.
//
// Limits, each with the reason for it:
// - fewer than 512 segments (the official stream reader's own cap): a larger table is not a
//   message any writer produces and would only cost time to parse;
// - the table's claim is checked against the bytes actually present before anything is
//   allocated, and a stream's body is read in chunks as it arrives, so 16 bytes claiming
//   2 GiB cost nothing;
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

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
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
    struct FreeDeleter {
        void operator()(void* p) const noexcept;
    };
    friend Result<MessageWords> take_message(std::span<const std::uint8_t> source);
    friend Result<MessageWords> take_message(std::istream& source);

    std::unique_ptr<std::uint64_t, FreeDeleter> owned_;
    kj::ArrayPtr<const capnp::word> words_;
};

// Takes the first message of `source`. Bytes after it are not examined.
[[nodiscard]] Result<MessageWords> take_message(std::span<const std::uint8_t> source);
// Reads exactly one message from `source`: after a success the stream stands just past it.
[[nodiscard]] Result<MessageWords> take_message(std::istream& source);

[[nodiscard]] capnp::ReaderOptions reader_options(std::size_t message_words) noexcept;

[[nodiscard]] PackageError from_kj(const kj::Exception& exception);

// Runs `decode(capnp::MessageReader&)`, which returns a Result, over the message with the
// limits above; an exception from the message layer becomes Capnp.
template <class Decode>
auto decode_message(const MessageWords& message, Decode&& decode) -> decltype(decode(std::declval<capnp::MessageReader&>())) {
    try {
        capnp::FlatArrayMessageReader reader(message.words(), reader_options(message.words().size()));
        return decode(static_cast<capnp::MessageReader&>(reader));
    } catch (const kj::Exception& exception) {
        return std::unexpected(from_kj(exception));
    }
}

// Appends the framed message to `sink`, reserving its exact size once.
[[nodiscard]] Result<void> write_message(capnp::MessageBuilder& builder, std::vector<std::uint8_t>& sink);
// Writes the framed message to `sink`; a failing stream gives Capnp.
[[nodiscard]] Result<void> write_message(capnp::MessageBuilder& builder, std::ostream& sink);

// The text of `reader`, checked for UTF-8 and copied into `out` (reusing its storage).
[[nodiscard]] Result<void> read_text(capnp::Text::Reader reader, std::string& out);

}  // namespace qor_package::wire_io
