// The message layer charges a composite list its words and its tag, a byte list its words and
// a landing pad its word (the pointer words themselves: wire_pointer.hpp).
#include "segment_lists.hpp"

#include <unistd.h>

#include <capnp/any.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "qor_package/detail/little_endian.hpp"
#include "package.capnp.h"
#include "qor_package/detail/wire_pointer.hpp"

namespace qor_package {

namespace {

constexpr std::uint64_t word_bytes = sizeof(capnp::word);
// A longer list (no writer makes one: a tile has a few segments) is left to the message layer.
constexpr std::uint64_t max_list_words = std::uint64_t{1} << 16;

using Pointer = WirePointer;

// Word `at` of the message's words.
Pointer pointer_at(const capnp::word* words, std::uint64_t at) {
    return Pointer::at(reinterpret_cast<const std::uint8_t*>(words + at));
}

// Words [begin, end) of the message (counted from the segment table's first word).
struct WordRange {
    std::int64_t begin;
    std::int64_t end;

    [[nodiscard]] bool holds(std::int64_t at, std::int64_t words) const { return at >= begin && at + words <= end; }
};

// The message's segments as the message layer found them in the framing, as word ranges of
// the whole message.
class SegmentRanges {
public:
    SegmentRanges(capnp::MessageReader& reader, kj::ArrayPtr<const capnp::word> words) {
        const std::uint32_t count = load_u32_le(reinterpret_cast<const std::uint8_t*>(words.begin())) + 1;
        for (std::uint32_t id = 0; id < count; ++id) {
            const kj::ArrayPtr<const capnp::word> segment = reader.getSegment(id);
            const std::int64_t begin = segment.begin() - words.begin();
            ranges_.push_back({begin, begin + static_cast<std::int64_t>(segment.size())});
        }
    }

    [[nodiscard]] std::size_t count() const { return ranges_.size(); }
    [[nodiscard]] WordRange operator[](std::size_t id) const { return ranges_[id]; }

    // The segment that holds word `at`, which lies inside the message.
    [[nodiscard]] WordRange containing(std::uint64_t at) const {
        return *std::upper_bound(ranges_.begin(), ranges_.end(), static_cast<std::int64_t>(at),
                                 [](std::int64_t word, const WordRange& range) { return word < range.end; });
    }

private:
    std::vector<WordRange> ranges_;
};

// Words of the message read from its file. The last read is kept, with a few words after
// what was asked: a landing pad and the list that follows it come in one pread.
class FileWords {
public:
    FileWords(int file, std::uint64_t message_words) : file_(file), message_words_(message_words) {}

    // Words [at, at + count) of the message, which lie inside it, into `into`.
    [[nodiscard]] bool read(std::uint64_t at, std::uint64_t count, capnp::word* into) {
        if (at < window_at_ || at + count > window_at_ + window_.size() / word_bytes) {
            const std::uint64_t words = std::min(std::max(count, read_ahead_words), message_words_ - at);
            window_.resize(words * word_bytes);
            if (!read_exactly(window_.data(), window_.size(), at * word_bytes)) {
                window_.clear();
                return false;
            }
            window_at_ = at;
        }
        std::memcpy(into, window_.data() + (at - window_at_) * word_bytes, count * word_bytes);
        return true;
    }

private:
    static constexpr std::uint64_t read_ahead_words = 32;

    bool read_exactly(void* into, std::uint64_t size, std::uint64_t offset) const {
        auto* at = static_cast<std::uint8_t*>(into);
        while (size > 0) {
            const ssize_t got = ::pread(file_, at, size, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            at += got;
            size -= static_cast<std::uint64_t>(got);
            offset += static_cast<std::uint64_t>(got);
        }
        return true;
    }

    int file_;
    std::uint64_t message_words_;
    std::uint64_t window_at_ = 0;
    std::vector<std::uint8_t> window_;
};

// A pointer that describes its object directly, the word it stands at, and the segment that
// holds both.
struct Located {
    Pointer pointer;
    std::uint64_t at;
    WordRange segment;
};

class ListReader {
public:
    ListReader(int file, capnp::MessageReader& reader, kj::ArrayPtr<const capnp::word> words)
        : file_(file, words.size()), words_(words), segments_(reader, words) {}

    // The segment list whose pointer is word `at` of the message, into `out`.
    [[nodiscard]] bool read(std::uint64_t at, std::vector<SegmentView>& out) {
        const Pointer pointer = pointer_at(words_.begin(), at);
        if (pointer.null()) return true;  // no segments
        const auto list = follow_far({pointer, at, segments_.containing(at)});
        if (!list || list->pointer.kind() != Pointer::list_kind ||
            list->pointer.element_size() != Pointer::composite_elements) {
            return false;
        }
        const std::uint64_t words = list->pointer.element_count();
        const std::int64_t tag = static_cast<std::int64_t>(list->at) + 1 + list->pointer.offset();
        if (!list->segment.holds(tag, static_cast<std::int64_t>(words) + 1) || words + 1 > max_list_words) return false;
        charged_words_ += words + 1;

        if (buffer_.size() < words + 1) buffer_ = kj::heapArray<capnp::word>(words + 1);
        if (!file_.read(static_cast<std::uint64_t>(tag), words + 1, buffer_.begin())) return false;
        const Pointer tag_word = pointer_at(buffer_.begin(), 0);
        const std::uint64_t data_words = tag_word.data_words();
        const std::uint64_t pointers = tag_word.pointers();
        const std::uint64_t element_words = data_words + pointers;
        const std::uint64_t count = tag_word.tag_elements();
        if (tag_word.kind() != Pointer::struct_kind || element_words == 0 || count * element_words > words) return false;

        out.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t element = 1 + i * element_words;  // in buffer_, which starts at the tag
            const wire::Segment::Reader in(capnp::_::StructReader(kj::arrayPtr(buffer_.begin() + element, data_words)));
            SegmentView& segment = out.emplace_back();
            segment.address = in.getAddress();
            segment.memory_size = in.getMemorySize();
            segment.flags = in.getFlags();
            if (pointers == 0) continue;  // data is pointer 0
            const Pointer data = pointer_at(buffer_.begin(), element + data_words);
            const std::uint64_t data_at = static_cast<std::uint64_t>(tag) + element + data_words;
            if (!data.null() && !read_data({data, data_at, list->segment}, segment)) return false;
        }
        return true;
    }

    [[nodiscard]] std::uint64_t charged_words() const { return charged_words_; }

private:
    // A far pointer leads to a landing pad in another segment, which describes the object
    // (the message layer charges the pad's word); any other pointer describes it itself. A
    // double-far pointer (a two-word pad) is left to the message layer.
    std::optional<Located> follow_far(const Located& pointer) {
        if (pointer.pointer.kind() != Pointer::far_kind) return pointer;
        const std::uint64_t id = pointer.pointer.segment();
        if (pointer.pointer.double_far() || id >= segments_.count()) return std::nullopt;
        const WordRange segment = segments_[id];
        const std::int64_t pad = segment.begin + static_cast<std::int64_t>(pointer.pointer.pad_word());
        if (!segment.holds(pad, 1)) return std::nullopt;
        charged_words_ += 1;
        capnp::word pad_word;
        if (!file_.read(static_cast<std::uint64_t>(pad), 1, &pad_word)) return std::nullopt;
        return Located{pointer_at(&pad_word, 0), static_cast<std::uint64_t>(pad), segment};
    }

    // The byte list of a segment's data pointer.
    bool read_data(const Located& pointer, SegmentView& segment) {
        const auto data = follow_far(pointer);
        if (!data || data->pointer.kind() != Pointer::list_kind ||
            data->pointer.element_size() != Pointer::byte_elements) {
            return false;
        }
        const std::uint64_t bytes = data->pointer.element_count();
        const auto words = static_cast<std::int64_t>((bytes + word_bytes - 1) / word_bytes);
        const std::int64_t target = static_cast<std::int64_t>(data->at) + 1 + data->pointer.offset();
        if (!data->segment.holds(target, words)) return false;
        charged_words_ += static_cast<std::uint64_t>(words);
        segment.data = {reinterpret_cast<const std::uint8_t*>(words_.begin() + target), bytes};
        return true;
    }

    FileWords file_;
    kj::ArrayPtr<const capnp::word> words_;
    SegmentRanges segments_;
    kj::Array<capnp::word> buffer_;
    std::uint64_t charged_words_ = 0;
};

}  // namespace

std::optional<SegmentLists> read_segment_lists(int file, const wire_io::MessageWords& message) try {
    const kj::ArrayPtr<const capnp::word> words = message.words();
    const capnp::ReaderOptions options = wire_io::reader_options(words.size());
    // The root and its tile list, through the message layer: a few pages at the start.
    capnp::FlatArrayMessageReader reader(words, options);
    const auto tiles = reader.getRoot<wire::Application>().getTiles();

    ListReader lists(file, reader, words);
    SegmentLists result;
    result.tiles.reserve(tiles.size());
    for (const wire::TileImage::Reader tile : tiles) {
        std::vector<SegmentView>& segments = result.tiles.emplace_back();
        // segments is pointer 0; a tile without a pointer section has none.
        const capnp::AnyStruct::Reader raw(tile);
        if (raw.getPointerSection().size() == 0) continue;
        const auto offset = reinterpret_cast<const std::uint8_t*>(raw.getDataSection().end()) -
                            reinterpret_cast<const std::uint8_t*>(words.begin());
        if (offset % word_bytes != 0 || !lists.read(static_cast<std::uint64_t>(offset) / word_bytes, segments)) {
            return std::nullopt;
        }
    }
    result.charged_words = lists.charged_words();
    if (result.charged_words > options.traversalLimitInWords) return std::nullopt;
    return result;
} catch (const kj::Exception&) {
    return std::nullopt;
}

}  // namespace qor_package
