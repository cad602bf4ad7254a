// ProfileReport::write and ProfileReport::read: a profile report as its own Cap'n Proto
// message, in the standard unpacked stream framing.
//
// Root (2 data words, 1 pointer): schema_version (written the newest, read from the oldest,
// all with this layout), clock_hz, tiles. A tile (1 data word, 1 pointer): physical_tile,
// samples. A sample (1 data word, 1 pointer): start_cycle, end_cycle, and a struct pointer to
// its step, in the same struct as a package's profile plan steps. Offsets and versions:
// report_layout (qor_package/detail/report_elements.hpp).
//
// The writer creates objects depth first: root, tile list, then per tile its sample list
// followed, sample by sample, by the sample's step with its texts and lists
// (ReportEncoder, profile_report_encoder.hpp, which ProfiledRun shares).
//
// The reader is a ProfileReportView's, its records copied out (ProfileReportView::to_report):
// the view is made by a check that reads the message's words itself (quick_check_report) or,
// for what that does not decide, by the decoder below keeping nothing (check_report,
// profile_report_core.hpp). The decoder checks the version before it touches anything else,
// then decodes each tile's samples before its physical_tile and each sample's step before its
// readings, and reads clock_hz last. Fields beyond a short data section read as 0, a null step
// as the all-default step. The message limits are those of wire_io; each pointer is followed
// once, since every getter call is charged against the traversal limit. Decoding into owned
// records, it is the reference the view is tested against (profile_report_reference.hpp).
#include "capnp_compat.hpp"

#include <capnp/any.h>
#include <capnp/message.h>

#include <istream>
#include <ostream>

#include "invalid_messages.hpp"
#include "package.capnp.h"
#include "profile_report_core.hpp"
#include "profile_report_encoder.hpp"
#include "profile_step_codec.hpp"
#include "qor_package/model.hpp"
#include "qor_package/profile_report_view.hpp"
#include "profile_report_reference.hpp"
#include "wire_io.hpp"

namespace qor_package {

namespace {

using report_layout::newest_schema_version;
using report_layout::oldest_schema_version;

template <class Sink>
Result<void> write_report(const ProfileReport& report, Sink& sink) try {
    ReportEncoder encoder;
    if (auto r = encoder.start(report.clock_hz, report.tiles.size()); !r) return r;
    for (const TileProfile& tile : report.tiles) {
        const auto sample_at = [&tile](std::size_t i) {
            const CycleSample& sample = tile.samples[i];
            return SampleFields{sample.step, sample.start_cycle, sample.end_cycle};
        };
        if (auto r = encoder.add_tile(tile.physical_tile, tile.samples.size(), sample_at); !r) return r;
    }
    return wire_io::write_message(encoder.message(), sink);
} catch (const kj::Exception& exception) {
    return std::unexpected(wire_io::from_kj(exception));
}

// step, then start_cycle, end_cycle.
template <class Sample>
Result<void> decode_sample(wire::CycleSample::Reader in, Sample& out) {
    if (auto r = decode_profile_step(in.getStep(), out.step); !r) return r;
    out.start_cycle = in.getStartCycle();
    out.end_cycle = in.getEndCycle();
    return {};
}

// samples, then physical_tile. `Tile` is TileProfile, or CheckedTile. `tile_reached`, when
// set, is told where the tile lies before its samples are decoded.
template <class Tile>
Result<void> decode_tile(wire::TileProfile::Reader in, Tile& out, const TileReached& tile_reached) {
    const auto samples = in.getSamples();
    if (tile_reached) {
        const capnp::AnyStruct::Reader tile(in);
        const auto data = tile.getDataSection();
        tile_reached({.data = data.begin(),
                      .data_bytes = static_cast<std::uint32_t>(data.size()),
                      .pointers = static_cast<std::uint16_t>(tile.getPointerSection().size())});
    }
    const auto sample = [](wire::CycleSample::Reader element, auto& decoded) { return decode_sample(element, decoded); };
    if (auto r = wire_io::decode_list(samples, out.samples, sample); !r) return r;
    out.physical_tile = in.getPhysicalTile();
    return {};
}

// Where check_report decodes to: one tile and one sample, overwritten again and again.
struct CheckedSample {
    CheckedStep step;
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;
};
struct CheckedTile {
    std::uint32_t physical_tile = 0;
    wire_io::Scratch<CheckedSample> samples;
};
struct CheckedReport {
    std::uint64_t clock_hz = 0;
    wire_io::Scratch<CheckedTile> tiles;
};

// The version, then tiles, then clock_hz. `Report` is ProfileReport, or CheckedReport.
template <class Report>
Result<void> decode_report(capnp::MessageReader& message, Report& report, const TileReached& tile_reached = {}) {
    const auto root = message.getRoot<wire::ProfileReport>();
    const std::uint32_t version = root.getSchemaVersion();
    if (version < oldest_schema_version || version > newest_schema_version) {
        return std::unexpected(invalid::make<InvalidRule::unsupported_profile_schema_version>(version));
    }
    const auto decode = [&](wire::TileProfile::Reader in, auto& out) { return decode_tile(in, out, tile_reached); };
    if (auto r = wire_io::decode_list(root.getTiles(), report.tiles, decode); !r) return r;
    report.clock_hz = root.getClockHz();
    return {};
}

// The report of a message's bytes: its view, checked as a view is, copied into owned records.
Result<ProfileReport> report_of(std::span<const std::uint8_t> bytes) {
    auto view = ProfileReportView::read(bytes);
    if (!view) return std::unexpected(std::move(view.error()));
    return view->to_report();
}

}  // namespace

Result<void> ReportEncoder::start(std::uint64_t clock_hz, std::size_t tile_count) {
    if (auto r = wire_limits::check_struct_list<wire::TileProfile>(tile_count, "profile report tiles"); !r) return r;
    auto root = message_->initRoot<wire::ProfileReport>();
    root.setSchemaVersion(newest_schema_version);
    root.setClockHz(clock_hz);
    tiles_ = root.initTiles(static_cast<unsigned>(tile_count));
    return {};
}

void ReportEncoder::encode_sample(wire::CycleSample::Builder out, const SampleFields& sample) {
    out.setStartCycle(sample.start_cycle);
    out.setEndCycle(sample.end_cycle);
    encode_profile_step(out.initStep(), sample.step);
}

Result<void> ProfileReport::write(std::vector<std::uint8_t>& sink) const { return write_report(*this, sink); }

Result<void> ProfileReport::write(std::ostream& sink) const { return write_report(*this, sink); }

Result<ProfileReport> ProfileReport::read(std::span<const std::uint8_t> source) { return report_of(source); }

Result<ProfileReport> ProfileReport::read(std::istream& source) {
    auto message = wire_io::take_message(source);
    if (!message) return std::unexpected(std::move(message.error()));
    const kj::ArrayPtr<const capnp::word> words = message->words();
    return report_of(std::span(reinterpret_cast<const std::uint8_t*>(words.begin()), words.size() * sizeof(capnp::word)));
}

Result<ProfileReport> read_report_through_message_layer(std::span<const std::uint8_t> source) {
    auto message = wire_io::take_message(source);
    if (!message) return std::unexpected(std::move(message.error()));
    return wire_io::decode_message(*message, [](capnp::MessageReader& reader) -> Result<ProfileReport> {
        ProfileReport report;
        if (auto r = decode_report(reader, report); !r) return std::unexpected(std::move(r.error()));
        return report;
    });
}

Result<void> check_report(const wire_io::MessageWords& message, const TileReached& tile_reached) {
    return wire_io::decode_message(message, [&](capnp::MessageReader& reader) {
        CheckedReport report;
        return decode_report(reader, report, tile_reached);
    });
}

}  // namespace qor_package
