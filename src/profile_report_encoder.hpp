// The profile report message as ProfileReport::write and ProfiledRun build it, tile by tile:
// one encoder, so that both create the same objects in the same order and give the same
// bytes and the same errors.
//
// Objects are created depth first: root, tile list, then per tile its sample list followed,
// sample by sample, by the sample's step with its texts and lists. Every text and list is
// set, empty ones included. Each list is checked against the wire limits before anything of
// its tile is created, in the order the tiles come, so that nothing is ever truncated.
//
//   ReportEncoder encoder;
//   if (auto r = encoder.start(clock_hz, tile_count); !r) return r;
//   for (each tile) if (auto r = encoder.add_tile(tile, count, sample_at); !r) return r;
//   return wire_io::write_message(encoder.message(), sink);
#pragma once

#include "capnp_compat.hpp"

#include <capnp/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "package.capnp.h"
#include "profile_step_codec.hpp"
#include "qor_package/model.hpp"
#include "wire_io.hpp"

namespace qor_package {

// One sample as the encoder takes it.
struct SampleFields {
    const ProfileStep& step;
    std::uint32_t start_cycle;
    std::uint32_t end_cycle;
};

class ReportEncoder {
public:
    ReportEncoder() = default;

    // The root: schema version, clock_hz, and a list of `tile_count` tiles.
    // Errors: Capnp (more tiles than a message list can hold).
    [[nodiscard]] Result<void> start(std::uint64_t clock_hz, std::size_t tile_count);

    // The next tile; `sample_at(i)` gives sample i as SampleFields, and may be called twice for
    // each i (checked, then encoded). At most start()'s tile_count tiles.
    // Errors: Capnp (a sample list, or a text or list of a step, too long for a message).
    template <class SampleAt>
    [[nodiscard]] Result<void> add_tile(std::uint32_t physical_tile, std::size_t sample_count, SampleAt&& sample_at) {
        using namespace wire_limits;
        if (auto r = check_struct_list<wire::CycleSample>(sample_count, "tile profile samples"); !r) return r;
        for (std::size_t i = 0; i < sample_count; ++i) {
            if (auto r = check_profile_step_sizes(sample_at(i).step); !r) return r;
        }
        auto tile = tiles_[next_tile_++];
        tile.setPhysicalTile(physical_tile);
        auto samples = tile.initSamples(static_cast<unsigned>(sample_count));
        for (unsigned i = 0; i < sample_count; ++i) encode_sample(samples[i], sample_at(i));
        return {};
    }

    // The message built so far.
    [[nodiscard]] capnp::MallocMessageBuilder& message() noexcept { return *message_; }
    // Takes the message away; the encoder may then only be destroyed.
    [[nodiscard]] std::unique_ptr<capnp::MallocMessageBuilder> take_message() noexcept { return std::move(message_); }

private:
    // start_cycle, end_cycle, then step.
    static void encode_sample(wire::CycleSample::Builder out, const SampleFields& sample);

    std::unique_ptr<capnp::MallocMessageBuilder> message_ =
        std::make_unique<capnp::MallocMessageBuilder>();  // first segment of 1024 words
    capnp::List<wire::TileProfile>::Builder tiles_;
    unsigned next_tile_ = 0;
};

}  // namespace qor_package
