// identify(): the framing of a message (as wire_io.hpp describes it) and the shape of its root
// struct, read word by word without the message layer; and the texts that tell a user which
// kind of file was given.
//
// A package's root has 12 pointers: the compiler version and target texts, then lists (tiles
// first). A report's root has 2 data words (its version first) and 1 pointer, its list of
// tiles. So:
// - a package is a root with at least 2 pointers whose first two are texts (byte lists) or
//   null; no report writes such a root, and every package does, however damaged its header;
// - a profile report is any other root with data and at least 1 pointer, whose first pointer
//   is a list of structs or null.
#include "qor_package/file_kind.hpp"

#include <fmt/format.h>

#include <array>
#include <ostream>

#include "invalid_messages.hpp"
#include "qor_package/detail/little_endian.hpp"
#include "qor_package/detail/wire_pointer.hpp"
#include "qor_package/fields.hpp"

namespace qor_package {

namespace {

constexpr std::uint64_t word_bytes = 8;
constexpr std::uint64_t max_segments = 512;  // as the message layer (wire_io.hpp)

// The segments of a message as its segment table declares them, and the words of them that
// the bytes hold (all of them unless the file was cut short).
class Framing {
public:
    // False when the bytes are no message framing: too few for a table, too many segments,
    // or an empty first segment (which has no room for the root pointer).
    bool parse(std::span<const std::uint8_t> bytes) noexcept {
        bytes_ = bytes;
        if (bytes.size() < 4) return false;
        count_ = std::uint64_t{load_u32_le(bytes.data())} + 1;
        if (count_ >= max_segments) return false;
        const std::uint64_t table_words = (count_ + 2) / 2;
        if (bytes.size() / word_bytes < table_words) return false;
        std::uint64_t begin = table_words;
        for (std::uint64_t id = 0; id < count_; ++id) {
            begin_[id] = begin;
            size_[id] = load_u32_le(bytes.data() + 4 + 4 * id);
            begin += size_[id];
        }
        truncated_ = begin > bytes.size() / word_bytes;
        return size_[0] != 0;
    }

    [[nodiscard]] bool truncated() const noexcept { return truncated_; }
    [[nodiscard]] std::uint64_t segments() const noexcept { return count_; }
    [[nodiscard]] std::uint64_t segment_words(std::uint64_t id) const noexcept { return size_[id]; }

    // Word `at` of segment `id`, unless it lies outside the segment or beyond the bytes.
    [[nodiscard]] std::optional<WirePointer> word(std::uint64_t id, std::int64_t at) const noexcept {
        if (id >= count_ || at < 0 || static_cast<std::uint64_t>(at) >= size_[id]) return std::nullopt;
        const std::uint64_t index = begin_[id] + static_cast<std::uint64_t>(at);
        if (index >= bytes_.size() / word_bytes) return std::nullopt;
        return WirePointer{load_u64_le(bytes_.data() + index * word_bytes)};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t count_ = 0;
    bool truncated_ = false;
    std::array<std::uint64_t, max_segments> begin_{};  // in words from the start of the bytes
    std::array<std::uint64_t, max_segments> size_{};
};

// An object a pointer leads to: the pointer (or landing pad tag) that describes it, and where
// it starts.
struct Object {
    WirePointer description;
    std::uint64_t segment;
    std::int64_t at;
};

// What the pointer at word `at` of segment `id` leads to, through one far pointer and its
// landing pad: nullopt for a word that cannot be read or a far pointer that leads nowhere.
std::optional<Object> follow(const Framing& framing, std::uint64_t id, std::int64_t at) noexcept {
    const auto pointer = framing.word(id, at);
    if (!pointer) return std::nullopt;
    if (pointer->kind() != WirePointer::far_kind) return Object{*pointer, id, at + 1 + pointer->offset()};
    const std::uint64_t pad_segment = pointer->segment();
    const auto pad_at = static_cast<std::int64_t>(pointer->pad_word());
    const auto pad = framing.word(pad_segment, pad_at);
    if (!pad) return std::nullopt;
    if (!pointer->double_far()) {
        if (pad->kind() == WirePointer::far_kind) return std::nullopt;
        return Object{*pad, pad_segment, pad_at + 1 + pad->offset()};
    }
    // A double-far pointer: the pad is a far pointer to the object's start and a tag.
    const auto tag = framing.word(pad_segment, pad_at + 1);
    if (!tag || pad->kind() != WirePointer::far_kind || pad->double_far()) return std::nullopt;
    return Object{*tag, pad->segment(), static_cast<std::int64_t>(pad->pad_word())};
}

// What a pointer of the root holds, as far as telling the kinds apart needs.
enum class Held { null, bytes, struct_list, other, unreadable };

Held held_at(const Framing& framing, std::uint64_t id, std::int64_t at) noexcept {
    const auto word = framing.word(id, at);
    if (!word) return Held::unreadable;
    if (word->null()) return Held::null;
    const auto object = follow(framing, id, at);
    if (!object) return Held::unreadable;
    if (object->description.kind() != WirePointer::list_kind) return Held::other;
    switch (object->description.element_size()) {
        case WirePointer::byte_elements: return Held::bytes;
        case WirePointer::composite_elements: return Held::struct_list;
        default: return Held::other;
    }
}

// The kind of a message whose root is the struct `root` describes; `unknown` when it is
// neither a package nor a report.
FileKind kind_of_root(const Framing& framing, const Object& root, FileKind unknown) noexcept {
    const std::uint64_t data_words = root.description.data_words();
    const std::uint64_t pointers = root.description.pointers();
    const std::int64_t pointer_section = root.at + static_cast<std::int64_t>(data_words);
    const auto held = [&](std::uint64_t index) {
        return index < pointers ? held_at(framing, root.segment, pointer_section + static_cast<std::int64_t>(index))
                                : Held::null;
    };
    const auto text_or_null = [](Held h) { return h == Held::null || h == Held::bytes; };
    if (pointers >= 2 && text_or_null(held(0)) && text_or_null(held(1))) return FileKind::package;
    const Held tiles = held(0);
    if (data_words >= 1 && pointers >= 1 && (tiles == Held::null || tiles == Held::struct_list)) {
        return FileKind::profile_report;
    }
    return unknown;
}

}  // namespace

FileKind identify(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.empty()) return FileKind::empty;
    Framing framing;
    if (!framing.parse(bytes)) return FileKind::not_a_message;
    // A message whose root cannot be told apart is another kind of message, unless the file
    // was cut short: then its first bytes say too little to call it a message at all.
    const FileKind unknown = framing.truncated() ? FileKind::not_a_message : FileKind::other_message;
    const auto root_word = framing.word(0, 0);
    if (!root_word) return FileKind::not_a_message;
    if (root_word->null()) return unknown;
    const auto root = follow(framing, 0, 0);
    if (!root || root->description.kind() != WirePointer::struct_kind) return unknown;
    // The struct must lie inside its segment, as the message layer requires.
    const std::uint64_t words = root->description.data_words() + root->description.pointers();
    if (root->at < 0 || root->segment >= framing.segments()) return unknown;
    const std::uint64_t segment_words = framing.segment_words(root->segment);
    const auto at = static_cast<std::uint64_t>(root->at);
    if (at > segment_words || words > segment_words - at) return unknown;
    return kind_of_root(framing, *root, unknown);
}

std::ostream& operator<<(std::ostream& out, FileKind kind) { return out << enumerant_name(kind); }

std::optional<PackageError> kind_refusal(std::string_view file, FileKind found, FileKind expected) {
    if (found != FileKind::package || expected != FileKind::profile_report) return std::nullopt;
    return invalid::make<InvalidRule::package_given_for_report>(file);
}

std::string kind_hint(std::string_view file, FileKind found, FileKind expected) {
    if (found == expected || (expected != FileKind::package && expected != FileKind::profile_report)) return {};
    switch (found) {
        case FileKind::empty: return fmt::format("({} is empty)", file);
        case FileKind::not_a_message:
            return fmt::format("({} is not a Cap'n Proto message: neither an application package nor a profile report)",
                               file);
        case FileKind::profile_report:
            return fmt::format("({} is a profile report, not an application package)", file);
        case FileKind::other_message:
            return fmt::format("({} is a Cap'n Proto message of another kind: neither an application package nor a "
                               "profile report)",
                               file);
        case FileKind::package: return {};  // kind_refusal's case
    }
    return {};
}

}  // namespace qor_package
