// Export of a profile report as a Perfetto trace: the TracePacket stream of Perfetto's own
// format (the messages and fields written are declared in schema/perfetto_trace.proto), which
// the Perfetto UI and its trace processor load several times faster, and in a fraction of the
// memory, than the same report as a Trace Event (JSON) file.
//
//   qor_package::StringSink sink;
//   auto written = qor_package::write_perfetto_trace(report, qor_package::every_position(report), sink);
//   if (!written) return written.error();   // Invalid: a tile twice in the report
//
// The tracks: a process "device"; under it the device's own tracks, then one track group per
// 64 tile numbers ("tiles 0-63"), then in each group one track per tile ("tile 3") in tile
// order. A tile's steps are slices on its track (name: the operation, or the kind for a step
// without one; category: the kind), its exchange activities slices on child tracks ("tile 3
// exchange", and "tile 3 exchange 2" and so on where activities overlap), with the step's and
// the activity's fields as debug annotations (the same fields, under the same names, as the
// args of the JSON trace's events, but for "tile", which the track says). Names, categories,
// annotation names and texts are interned, in one packet sequence.
//
// The device's tracks: "epochs", one slice per epoch from its first step's start to its last
// step's end over the trace's tiles, named with the epoch's slowest tile and its efficiency
// (balance, profile_balance.hpp), epochs that overlap on further lanes ("epochs 2"); the
// counters "tiles busy" (how many tiles are in a Compute or Exchange step, at each time it
// changes) and "epoch efficiency" (each epoch's, in percent, from its start).
//
// Flows: an Exchange step whose metadata names a `partner` tile (a decimal tile number) is
// joined to the partner's matching step: its Exchange step of the same operation in the same
// epoch, the k-th such step for the k-th. Perfetto draws a flow from the step that starts
// first.
//
// Times are nanoseconds on the JSON trace's timeline (chrome_trace.hpp): from the earliest
// counter reading, each time rounded from its place on the trace's grid, so steps that touch
// there touch here, and a slice's start and end are those of the JSON trace's event to within
// a nanosecond. Packets come in time order, a slice's end before the next one's start.
//
// A window of the run: with `epochs`, only the steps of those epochs (and their activities,
// epoch slices and flows), on the time axis of the whole report's trace.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <qor_package/error.hpp>
#include <qor_package/files.hpp>
#include <qor_package/model.hpp>
#include <qor_package/profile_walk.hpp>
#include <qor_package/tile_selection.hpp>

#include <qor_package/export/byte_sink.hpp>
#include <qor_package/export/chrome_trace.hpp>

namespace qor_package {

// How the packets go into the file: compressed in bundles of some 512 KiB, by zstd (Perfetto's
// zstd_compressed_packets, which its trace processor and UI read since mid-2026: a sixth of the
// bytes, the fastest to write and to read) or by deflate (compressed_packets, which every
// version of them reads), or as they are, for a file that is compressed whole (.pftrace.gz,
// which any version reads) or read by a tool of one's own.
enum class PerfettoPackets : std::uint8_t { zstd, deflated, plain };

// How the trace is written: its packets, and whether threads compress its bundles beside the
// calling thread, which encodes them (`jobs` - 1 of them, at most two; none for plain packets).
// The bytes are the same whatever the number of threads.
struct PerfettoOutput {
    PerfettoPackets packets = PerfettoPackets::zstd;
    unsigned jobs = 1;
};

struct PerfettoTraceStats {
    std::uint64_t slices = 0;          // steps and activities
    std::uint64_t epochs = 0;          // slices on the device's epoch tracks
    std::uint64_t flows = 0;           // steps joined to their partner's
    std::uint64_t counter_values = 0;  // on both counter tracks
    std::uint64_t bytes = 0;           // of the packets, before any compression
};

// What the trace must know of its tiles before it writes them, found in one pass over them (as
// TraceSurvey, which it holds): each epoch's first start and last end, and the Exchange steps
// that name a partner.
class PerfettoSurvey {
public:
    struct Epoch {
        std::uint32_t epoch;
        std::uint64_t first_start;  // cycles on the unwound timeline
        std::uint64_t last_end;
    };
    // An Exchange step that names a partner, and the key of the partner's step it is joined to.
    struct FlowSource {
        std::uint32_t position;  // of its tile in the report's tile list
        std::uint32_t sample;    // its position in the tile's samples
        std::uint32_t partner;
        std::uint32_t epoch;
        std::uint32_t ordinal;         // the k-th Exchange step of its operation in its epoch, from 0
        std::string_view operation;  // in the report's storage
    };

    explicit PerfettoSurvey(const TileSelection* epochs) : trace_(epochs) {}

    // The tile at `position`; tiles come in the order of the positions the trace takes.
    template <class TileRecord>
    void add(std::uint32_t position, const TileRecord& tile);

    [[nodiscard]] const TraceSurvey& trace() const noexcept { return trace_; }
    // By first start, then epoch.
    [[nodiscard]] std::vector<Epoch> epochs() const;
    // In tile and sample order.
    [[nodiscard]] const std::vector<FlowSource>& flow_sources() const noexcept { return flows_; }

private:
    TraceSurvey trace_;
    std::vector<Epoch> epochs_;  // in the order first seen
    std::unordered_map<std::uint32_t, std::size_t> epoch_index_;  // into epochs_
    std::vector<FlowSource> flows_;
};

// The trace of the tiles at `positions` (positions in the report's tile list, such as
// analysed_tiles gives), owned or read in place; a view of a mapped file gives back its pages
// as the merge passes them. `progress` hears of the slices written, of the trace's slices.
// Errors: Invalid, as balance (profile_balance.hpp): a physical tile the positions hold twice.
template <ProfileReportForm Report>
[[nodiscard]] Result<PerfettoTraceStats> write_perfetto_trace(const Report& report,
                                                              std::span<const std::uint32_t> positions, ByteSink& sink,
                                                              const TileSelection* epochs = nullptr,
                                                              const PerfettoOutput& output = {},
                                                              const ProgressCallback& progress = {});
// The same from a survey of those tiles, the window's.
template <ProfileReportForm Report>
[[nodiscard]] Result<PerfettoTraceStats> write_perfetto_trace(const Report& report, const PerfettoSurvey& survey,
                                                              ByteSink& sink, const PerfettoOutput& output = {},
                                                              const ProgressCallback& progress = {});

}  // namespace qor_package
