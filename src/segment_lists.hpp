// The tiles' segment lists of a package in a file, read with pread rather than through the
// file's mapping.
//
// A package keeps each tile's segment list beside that tile's data, so the lists of a full
// device lie 624 KiB apart: reading them through a mapping takes one page fault per tile,
// and a page fault costs as much as copying tens of KiB. pread copies the few words of each
// list without mapping anything. The data themselves are not read: each segment's data is a
// span into the mapping, as the message layer would give it.
//
// Only the plain shape that writers produce is read here: list and data pointers within their
// segment, composite lists of structs with a non-empty element. Anything else (far pointers,
// other encodings, bounds that do not hold, a read that fails) gives nullopt, and the caller
// reads the package through the message layer, which accepts or reports it. Whatever is
// read here passes every check the message layer makes on the same words, and
// `charged_words` is what the message layer charges against its traversal limit for them, so
// a package read with these lists succeeds exactly when it would without them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "qor_package/model.hpp"
#include "wire_io.hpp"

namespace qor_package {

struct SegmentLists {
    std::vector<std::vector<SegmentView>> tiles;  // in the order of the root's tile list
    std::uint64_t charged_words = 0;
};

// The segment lists of every tile of `message`, which is the whole content of `file` from
// offset 0 (mapped, so its words are the file's bytes).
[[nodiscard]] std::optional<SegmentLists> read_segment_lists(int file, const wire_io::MessageWords& message);

}  // namespace qor_package
