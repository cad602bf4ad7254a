// quick_check_report: a report message checked by reading its words directly (wire_check.hpp),
// without the message layer, with the checks the decoder of ProfileReport::read makes the
// message layer make, and the schema version; the root pointer is charged two words (the
// message layer checks its word twice). The nesting of a report is fixed at eight levels, far
// inside the limit of 64. Anything else gives up, and check_report then decides, with its
// exact error. So a report passes here only if the message layer reads it, with the values
// wire_places reads from it. On the way it notes the longest text and step list
// (WireCheck::found), which bound the view's visits once the check has passed.
#include <cstdint>
#include <vector>

#include "profile_report_core.hpp"
#include "wire_check.hpp"

namespace qor_package {

namespace {

using namespace wire_check;

using report_layout::newest_schema_version;
using report_layout::oldest_schema_version;
constexpr PlainStruct plain_sample{.data_bytes = 8, .pointers = 1};

bool check(WireCheck& wire, const QuickCheckProgress& progress) {
    const std::span<const std::uint8_t> first = wire.segments().segment(0);
    // The message layer checks the root pointer's word twice, charging it each time.
    if (first.size() < word_bytes || !wire.charge(2)) return false;
    Struct root;
    if (!wire.struct_at(WireCheck::segment_of(first), first.data(), root)) return false;
    const std::uint32_t version = root.place.u32(report_layout::root::schema_version);
    if (version < oldest_schema_version || version > newest_schema_version) return false;
    List tiles;
    if (!wire.list_at(root, report_layout::root::tiles, tiles)) return false;
    if (progress.tiles_listed) {
        std::vector<std::uint32_t> physical_tiles(tiles.count);
        for (std::uint64_t i = 0; i < tiles.count; ++i) {
            physical_tiles[i] = tiles.element(i).place.u32(report_layout::tile::physical_tile);
        }
        progress.tiles_listed(physical_tiles);
    }
    for (std::uint64_t i = 0; i < tiles.count; ++i) {
        const Struct tile = tiles.element(i);
        List samples;
        if (!wire.list_at(tile, report_layout::tile::samples, samples)) return false;
        if (progress.tile_reached) progress.tile_reached(tile.place);
        const bool plain_samples = samples.data_bytes == plain_sample.data_bytes &&
                                   samples.pointers == plain_sample.pointers;
        for (std::uint64_t s = 0; s < samples.count; ++s) {
            const Struct sample = samples.element(s);
            if (plain_samples) {
                const std::uint64_t charged = wire.charged();
                if (wire.plain_step_at(sample.place.data + plain_sample.data_bytes, sample.segment)) continue;
                wire.set_charged(charged);  // the step is checked again, and charged again, below
            }
            if (!wire.step_at(sample, report_layout::sample::step)) return false;
        }
        if (progress.tile_passed) progress.tile_passed(i);
    }
    return true;
}

}  // namespace

bool quick_check_report(const wire_io::MessageWords& message, const QuickCheckProgress& progress,
                        wire_places::VisitLimits* found) {
    const kj::ArrayPtr<const capnp::word> words = message.words();
    const wire_places::Segments segments(
        std::span(reinterpret_cast<const std::uint8_t*>(words.begin()), words.size() * sizeof(capnp::word)));
    WireCheck wire(segments, wire_io::reader_options(words.size()).traversalLimitInWords);
    const bool passed = check(wire, progress);
    if (passed && found != nullptr) *found = wire.found();
    return passed;
}

}  // namespace qor_package
