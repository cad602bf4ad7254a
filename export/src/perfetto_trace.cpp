#include <qor_package/export/perfetto_trace.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <qor_package/profile_balance.hpp>
#include <qor_package/run_span.hpp>

#include "packet_bundles.hpp"
#include "proto_writer.hpp"
#include "trace_events.hpp"

namespace qor_package {

namespace {

using namespace trace_events;

// Field numbers of schema/perfetto_trace.proto, message by message.
namespace trace {
constexpr std::uint32_t packet = 1;
}
namespace packet {
constexpr std::uint32_t timestamp = 8;
constexpr std::uint32_t sequence_id = 10;
constexpr std::uint32_t track_event = 11;
constexpr std::uint32_t interned_data = 12;
constexpr std::uint32_t sequence_flags = 13;
constexpr std::uint32_t track_descriptor = 60;
// sequence_flags
constexpr std::uint64_t state_cleared = 1;
constexpr std::uint64_t needs_state = 2;
}  // namespace packet
namespace track {
constexpr std::uint32_t uuid = 1;
constexpr std::uint32_t name = 2;
constexpr std::uint32_t process = 3;
constexpr std::uint32_t parent_uuid = 5;
constexpr std::uint32_t counter = 8;
constexpr std::uint32_t child_ordering = 11;
constexpr std::uint32_t sibling_order_rank = 12;
constexpr std::uint64_t explicit_order = 3;  // child_ordering EXPLICIT
constexpr std::uint32_t pid = 1;             // of ProcessDescriptor
constexpr std::uint32_t process_name = 6;
constexpr std::uint32_t unit = 3;  // of CounterDescriptor
constexpr std::uint32_t unit_name = 6;
constexpr std::uint64_t unit_count = 2;
}  // namespace track
namespace event {
constexpr std::uint32_t category_iids = 3;
constexpr std::uint32_t debug_annotations = 4;
constexpr std::uint32_t type = 9;
constexpr std::uint32_t name_iid = 10;
constexpr std::uint32_t track_uuid = 11;
constexpr std::uint32_t name = 23;
constexpr std::uint32_t counter_value = 30;
constexpr std::uint32_t double_counter_value = 44;
constexpr std::uint32_t flow_ids = 47;
constexpr std::uint64_t slice_begin = 1;
constexpr std::uint64_t slice_end = 2;
constexpr std::uint64_t counter = 4;
}  // namespace event
namespace annotation {
constexpr std::uint32_t name_iid = 1;
constexpr std::uint32_t uint_value = 3;
constexpr std::uint32_t double_value = 5;
constexpr std::uint32_t dict_entries = 11;
constexpr std::uint32_t string_value_iid = 17;
}  // namespace annotation
namespace interned {
constexpr std::uint32_t categories = 1;
constexpr std::uint32_t names = 2;
constexpr std::uint32_t annotation_names = 3;
constexpr std::uint32_t strings = 29;
constexpr std::uint32_t iid = 1;  // of each entry
constexpr std::uint32_t text = 2;
}  // namespace interned

// The tracks. The process and the device's tracks have small fixed ids, and so have the first
// lanes of each tile's steps and activities, which every event names (two bytes for a full
// device); a tile's further lanes, rare, have a block of their own.
constexpr std::uint64_t process_track = 1;
constexpr std::uint64_t busy_track = 2;
constexpr std::uint64_t efficiency_track = 3;
constexpr std::uint64_t first_tile_track = 16;
constexpr std::uint64_t group_tracks = std::uint64_t{1} << 50;
constexpr std::uint64_t epoch_tracks = std::uint64_t{1} << 51;
constexpr std::uint64_t lane_tracks = std::uint64_t{1} << 52;
constexpr std::uint64_t tiles_per_group = 64;
// Epochs overlap on a bulk-synchronous device only where barriers do not end them; beyond 64
// overlapping at once (a report of unrelated epochs), the last lane is shared.
constexpr std::size_t max_epoch_lanes = 64;
constexpr std::uint64_t lanes_per_kind = 512;
constexpr std::uint64_t tile_track(std::uint32_t rank, bool exchange, std::size_t lane) {
    if (lane == 0) return first_tile_track + 2 * std::uint64_t{rank} + (exchange ? 1 : 0);
    return lane_tracks + std::uint64_t{rank} * 2 * lanes_per_kind + (exchange ? lanes_per_kind : 0) + lane;
}
// All packets are of one sequence, so that every event refers to one table of interned texts:
// Perfetto's trace processor looks each one up, and a table per tile (1472 of them) costs it
// twice the time to load a full device, in cache misses.
constexpr std::uint32_t sequence = 1;

// Texts every trace interns, in the first packet: the kinds, the category of activities and
// epochs, and the annotation names of the fields the slices show.
constexpr std::array<std::string_view, 6> fixed_categories{"Exchange", "Compute", "Synchronization", "Idle",
                                                           "ExchangeActivity", "epoch"};
constexpr std::array<std::string_view, 20> fixed_annotation_names{
    "local_index", "phase", "epoch", "kernel", "metadata", "exchange_event_cycles", "start_cycle", "end_cycle",
    "cycles", "operation", "tiles", "max_busy_cycles", "mean_busy_cycles", "min_busy_cycles", "efficiency",
    "lost_cycles", "waiting_cycles", "slowest_tile", "slowest_operation", "slowest_kernel"};

// Interned texts of one kind: each text gets the next id the first time it is written, and its
// entry goes into that packet's interned data. The `fixed` texts have the first ids, found
// without hashing, and are written into the first packet.
class InternTable {
public:
    InternTable(std::uint32_t field, std::span<const std::string_view> fixed = {}) : field_(field) {
        for (const std::string_view text : fixed) add(text);
        fixed_ = texts_.size();
    }

    // The entries of the fixed texts, for the first packet.
    void write_fixed(ProtoWriter& entries) const {
        for (std::size_t k = 0; k < fixed_; ++k) entry(entries, k + 1, texts_[k]);
    }

    // The id of `text`; a new text is added to `entries`. A text costs a hash and, mostly, one
    // comparison: every step looks up a few (its operation, kernel, field names), and a
    // general-purpose map took a tenth of the trace's time.
    std::uint64_t id(std::string_view text, ProtoWriter& entries) {
        const std::uint64_t hash = hash_of(text);
        for (std::size_t slot = hash & mask(); slots_[slot] != 0; slot = (slot + 1) & mask()) {
            const std::uint32_t k = slots_[slot] - 1;
            if (hashes_[k] == hash && texts_[k] == text) return k + 1;
        }
        const std::uint64_t id = add(text);
        entry(entries, id, text);
        return id;
    }

private:
    // Texts of up to 16 bytes (operations, kernels, metadata: nearly all) are hashed from two
    // words that hold every byte of them, mixed by one multiplication; longer ones by the
    // standard library. Hashing a byte at a time cost the trace a twelfth of its time.
    static std::uint64_t hash_of(std::string_view text) noexcept {
        const std::size_t size = text.size();
        const char* p = text.data();
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        if (size > 16) return std::hash<std::string_view>{}(text);
        if (size >= 8) {
            low = load<std::uint64_t>(p);
            high = load<std::uint64_t>(p + size - 8);
        } else if (size >= 4) {
            low = load<std::uint32_t>(p);
            high = load<std::uint32_t>(p + size - 4);
        } else if (size > 0) {
            low = std::uint64_t{static_cast<unsigned char>(p[0])} << 16 |
                  std::uint64_t{static_cast<unsigned char>(p[size / 2])} << 8 | static_cast<unsigned char>(p[size - 1]);
        }
        __extension__ using wide = unsigned __int128;
        const wide product = static_cast<wide>(low ^ 0x9e3779b97f4a7c15u) *
                                          (high ^ 0xd6e8feb86659fd93u ^ (std::uint64_t{size} << 56));
        return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
    }
    template <class Word>
    static std::uint64_t load(const char* p) noexcept {
        Word word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }
    [[nodiscard]] std::size_t mask() const noexcept { return slots_.size() - 1; }

    std::uint64_t add(std::string_view text) {
        if (2 * (texts_.size() + 1) > slots_.size()) rehash(2 * slots_.size());
        storage_.emplace_back(text);
        texts_.push_back(storage_.back());
        hashes_.push_back(hash_of(text));
        place(texts_.size() - 1);
        return texts_.size();
    }
    void place(std::size_t k) {
        std::size_t slot = hashes_[k] & mask();
        while (slots_[slot] != 0) slot = (slot + 1) & mask();
        slots_[slot] = static_cast<std::uint32_t>(k + 1);
    }
    void rehash(std::size_t size) {
        slots_.assign(size, 0);
        for (std::size_t k = 0; k < texts_.size(); ++k) place(k);
    }
    void entry(ProtoWriter& entries, std::uint64_t id, std::string_view text) const {
        entries.begin(field_);
        entries.varint(interned::iid, id);
        entries.bytes(interned::text, text);
        entries.end();
    }

    std::uint32_t field_;
    std::size_t fixed_ = 0;  // the first texts
    std::deque<std::string> storage_;  // the texts, which do not move
    std::vector<std::string_view> texts_;  // by id - 1
    std::vector<std::uint64_t> hashes_;
    std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(64);  // id of each slot's text, 0 for none; at most half full
};

// The ids of texts that live as long as the program (the field names of the records'
// declarations, the names this file writes), found by their address before any hashing: a
// slice writes a dozen of them.
class LiteralIds {
public:
    template <class Lookup>
    std::uint64_t id(std::string_view literal, Lookup lookup) {
        Slot& slot = slots_[(reinterpret_cast<std::uintptr_t>(literal.data()) >> 3) % slots_.size()];
        if (slot.data != literal.data() || slot.size != literal.size()) slot = {literal.data(), literal.size(), lookup(literal)};
        return slot.id;
    }

private:
    struct Slot {
        const char* data = nullptr;
        std::size_t size = 0;
        std::uint64_t id = 0;
    };
    std::array<Slot, 64> slots_{};
};

// The trace's interned texts, by kind.
struct Interned {
    InternTable names{interned::names};
    InternTable categories{interned::categories, fixed_categories};
    InternTable annotation_names{interned::annotation_names, fixed_annotation_names};
    InternTable strings{interned::strings};
    LiteralIds field_names;  // of annotation_names
};

// A partner number as Exchange steps' metadata give it: a decimal tile number.
std::optional<std::uint32_t> partner_tile(std::string_view text) {
    std::uint32_t tile = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), tile);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return tile;
}

template <class Step>
std::optional<std::uint32_t> step_partner(const Step& step) {
    if (step.kind != ProfileStepKind::Exchange) return std::nullopt;
    for (const auto& entry : step.metadata) {
        if (entry.name == "partner") return partner_tile(entry.value);
    }
    return std::nullopt;
}

// The k-th Exchange step of each operation in each epoch, counted over one tile's samples in
// list order: what joins a step to its partner's.
class ExchangeOrdinals {
public:
    // `operation` must outlive the count (it is the report's).
    std::uint32_t next(std::string_view operation, std::uint32_t epoch) { return counts_[Key{operation, epoch}]++; }

private:
    struct Key {
        std::string_view operation;
        std::uint32_t epoch;
        bool operator==(const Key&) const = default;
    };
    struct Hash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<std::string_view>{}(key.operation) * 31 + key.epoch;
        }
    };
    std::unordered_map<Key, std::uint32_t, Hash> counts_;
};

std::string_view step_name(const auto& step) {
    return step.operation.empty() ? std::string_view(to_string(step.kind)) : std::string_view(step.operation);
}

// The interned category of a step's kind: the fixed categories start with the kinds, in the
// order of their numbers.
std::uint64_t kind_category(ProfileStepKind kind) {
    static_assert(fixed_categories[static_cast<std::size_t>(ProfileStepKind::Exchange)] == "Exchange" &&
                  fixed_categories[static_cast<std::size_t>(ProfileStepKind::Compute)] == "Compute" &&
                  fixed_categories[static_cast<std::size_t>(ProfileStepKind::Synchronization)] == "Synchronization" &&
                  fixed_categories[static_cast<std::size_t>(ProfileStepKind::Idle)] == "Idle");
    return std::uint64_t{static_cast<std::uint16_t>(kind)} + 1;
}

bool is_busy(ProfileStepKind kind) { return kind == ProfileStepKind::Compute || kind == ProfileStepKind::Exchange; }

// Whether a record's field holds its default value: a zero number, an empty text or list (an
// enumeration's first enumerant is a value like the others).
template <class T>
bool is_default(const T& value) {
    if constexpr (std::is_arithmetic_v<T>) {
        return value == T{};
    } else if constexpr (requires { value.empty(); }) {
        return value.empty();
    } else {
        return false;
    }
}

// Writes the fields of a record as debug annotations of the open track event, through the
// record's field declarations, as the JSON trace writes them into its events' args. Names
// given to it are literals (LiteralIds); a metadata entry's name is the report's. With
// `defaults` omitted, a field that holds its default value (zero, an empty text) gets no
// annotation: a step's phase, epoch, kernel or exchange cycles are often that, and each
// annotation costs Perfetto's trace processor a row of its args table and the trace's writer
// as much as a slice's other bytes.
enum class Defaults : bool { written, omitted };
class AnnotationWriter {
public:
    AnnotationWriter(ProtoWriter& out, ProtoWriter& entries, Interned& interned,
                     std::span<const std::string_view> shown_elsewhere = {}, Defaults defaults = Defaults::written)
        : out_(out), entries_(entries), interned_(interned), shown_elsewhere_(shown_elsewhere), defaults_(defaults) {}

    template <class T>
    void operator()(std::string_view name, const T& value) {
        if (defaults_ == Defaults::omitted && is_default(value)) return;
        if (std::find(shown_elsewhere_.begin(), shown_elsewhere_.end(), name) != shown_elsewhere_.end()) return;
        if constexpr (std::is_same_v<T, std::vector<ProfileMetadata>> ||
                      std::is_same_v<T, std::span<const SampleBatch::Metadata>>) {
            if (value.empty()) return;
            out_.begin(event::debug_annotations);
            out_.varint(annotation::name_iid, literal_id(name));
            for (const auto& entry : value) {
                out_.begin(annotation::dict_entries);
                text(interned_.annotation_names.id(entry.name, entries_), entry.value);
                out_.end();
            }
            out_.end();
        } else if constexpr (Enumeration<T>) {
            annotate_text(name, enumerant_name(value));
        } else if constexpr (std::is_integral_v<T>) {
            annotate(name, std::uint64_t{value});
        } else if constexpr (std::is_floating_point_v<T>) {
            annotate(name, double{value});
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
            annotate_text(name, value);
        }
    }

    void annotate(std::string_view name, std::uint64_t value) {
        out_.begin(event::debug_annotations);
        out_.varint(annotation::name_iid, literal_id(name));
        out_.varint(annotation::uint_value, value);
        out_.end();
    }
    void annotate(std::string_view name, double value) {
        out_.begin(event::debug_annotations);
        out_.varint(annotation::name_iid, literal_id(name));
        out_.double_value(annotation::double_value, value);
        out_.end();
    }
    void annotate_text(std::string_view name, std::string_view value) {
        out_.begin(event::debug_annotations);
        text(literal_id(name), value);
        out_.end();
    }

private:
    void text(std::uint64_t name_id, std::string_view value) {
        out_.varint(annotation::name_iid, name_id);
        out_.varint(annotation::string_value_iid, interned_.strings.id(value, entries_));
    }
    std::uint64_t literal_id(std::string_view name) {
        return interned_.field_names.id(name, [&](std::string_view text) { return interned_.annotation_names.id(text, entries_); });
    }

    ProtoWriter& out_;
    ProtoWriter& entries_;
    Interned& interned_;
    std::span<const std::string_view> shown_elsewhere_;
    Defaults defaults_;
};

// The fields a slice shows as its name or category rather than as an annotation.
constexpr std::array<std::string_view, 2> step_shown{"operation", "kind"};
constexpr std::array<std::string_view, 1> kind_shown{"kind"};
constexpr std::array<std::string_view, 1> key_shown{"key"};

// A slice's end, waiting to be written.
struct PendingEnd {
    std::uint64_t ns;
    std::uint64_t track;
    bool busy;  // the end of a Compute or Exchange step
    bool operator>(const PendingEnd& other) const noexcept { return ns > other.ns; }
};

// One tile as the trace writes it: its events in start order from a TileCursor, its slices'
// ends as they come due, its lanes.
template <ProfileReportForm Report>
struct TileStream {
    TileStream(const Report& report, TileOf<Report> tile, std::uint32_t tile_rank, std::uint32_t physical,
               const TimeGrid& grid, const TileSelection* epochs)
        : cursor(report, tile, tile_rank, grid, epochs), rank(tile_rank), physical_tile(physical) {
        advance(grid);
    }

    // Takes the next event from the cursor.
    void advance(const TimeGrid& grid) {
        has_event = cursor.next(head);
        if (has_event) head_ns = grid.nanoseconds(head.ts);
    }
    // When its next packet is due: an end first where an end and a start fall on one time.
    [[nodiscard]] bool done() const noexcept { return !has_event && ends.empty(); }
    [[nodiscard]] bool end_first() const noexcept {
        return !ends.empty() && (!has_event || ends.top().ns <= head_ns);
    }
    [[nodiscard]] std::uint64_t due() const noexcept { return end_first() ? ends.top().ns : head_ns; }

    TileCursor<Report> cursor;
    std::uint32_t rank;
    std::uint32_t physical_tile;
    Event head{};
    std::uint64_t head_ns = 0;  // its start
    bool has_event = false;
    std::priority_queue<PendingEnd, std::vector<PendingEnd>, std::greater<>> ends;
    Lanes step_lanes{lanes_per_kind};
    Lanes exchange_lanes{lanes_per_kind};
    // The flows that end at or start from the tile's steps: (sample, flow id), by sample.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> flows;
};

// An epoch's slice on the device's tracks.
struct EpochSlice {
    std::uint64_t start;  // ns
    std::uint64_t end;
    std::size_t lane;
    std::uint32_t epoch;
    const GroupBalance* balance;  // nullptr when the epoch has no balance row
};

// A packet of the device's tracks: an epoch's start (with its efficiency) or end.
struct DeviceEvent {
    std::uint64_t ns;
    bool begin;
    std::size_t slice;
};

template <ProfileReportForm Report>
class PerfettoWriter {
public:
    PerfettoWriter(const Report& report, const PerfettoSurvey& survey, ByteSink& sink, const PerfettoOutput& output,
                   const ProgressCallback& progress)
        : report_(report), survey_(survey), bundles_(sink, output.packets, output.jobs), progress_(progress) {}

    Result<PerfettoTraceStats> write() {
        const TraceSurvey& trace = survey_.trace();
        std::vector<TraceSurvey::Tile> tiles = trace.tiles();
        std::ranges::stable_sort(tiles, {}, &TraceSurvey::Tile::physical_tile);
        std::vector<std::uint32_t> positions;
        std::vector<std::uint32_t> physical;
        for (const TraceSurvey::Tile& tile : tiles) {
            positions.push_back(tile.position);
            physical.push_back(tile.physical_tile);
        }
        // A tile twice would be two tracks of one name, and its epochs' balance unknown.
        if (auto unique = analysed_tiles(physical); !unique) return std::unexpected(unique.error());
        auto balanced = balance(report_, BalanceBy::epoch, TileSelection::of(physical));
        if (!balanced) return std::unexpected(balanced.error());
        const auto [origin, latest] = report_timeline(report_, positions, trace.latest());
        grid_.emplace(origin, report_clock_hz(report_), latest);

        const auto report_tiles_ = report_tiles(report_);
        streams_.reserve(tiles.size());
        for (std::uint32_t rank = 0; rank < tiles.size(); ++rank) {
            streams_.emplace_back(report_, report_tiles_[tiles[rank].position], rank, tiles[rank].physical_tile, *grid_,
                                  trace.epochs());
        }
        join_flows(tiles);
        plan_epochs(*balanced);

        start_sequence();
        write_tracks(tiles);
        merge();
        flush_busy(std::numeric_limits<std::uint64_t>::max());
        flush(true);
        bundles_.finish();
        stats_.bytes = bytes_;
        return stats_;
    }

private:
    // Joins each flow source to its partner's matching step: reads the Exchange steps of the
    // partners in the trace again, counting them as the survey counted the sources'.
    void join_flows(const std::vector<TraceSurvey::Tile>& tiles) {
        const auto& sources = survey_.flow_sources();
        if (sources.empty()) return;
        std::unordered_map<std::uint32_t, std::uint32_t> rank_of_position;
        std::unordered_map<std::uint32_t, std::uint32_t> rank_of_tile;
        for (std::uint32_t rank = 0; rank < tiles.size(); ++rank) {
            rank_of_position.emplace(tiles[rank].position, rank);
            rank_of_tile.emplace(tiles[rank].physical_tile, rank);
        }
        // The sources by partner, then the key of the step they name.
        std::vector<std::uint32_t> by_partner(sources.size());
        for (std::uint32_t k = 0; k < by_partner.size(); ++k) by_partner[k] = k;
        const auto key = [&](std::uint32_t k) {
            const auto& s = sources[k];
            return std::tuple(s.partner, s.epoch, s.ordinal, s.operation);
        };
        std::ranges::sort(by_partner, {}, key);
        std::vector<std::uint32_t> partner_positions;
        for (std::size_t k = 0; k < by_partner.size(); ++k) {
            const std::uint32_t partner = sources[by_partner[k]].partner;
            if (k > 0 && sources[by_partner[k - 1]].partner == partner) continue;
            if (const auto found = rank_of_tile.find(partner); found != rank_of_tile.end()) {
                partner_positions.push_back(tiles[found->second].position);
            }
        }
        std::ranges::sort(partner_positions);
        const TileSelection* window = survey_.trace().epochs();
        std::size_t visited = 0;
        for_each_tile(report_, partner_positions, [&](const auto& tile) {
            const std::uint32_t rank = rank_of_position.at(partner_positions[visited++]);
            ExchangeOrdinals ordinals;
            std::uint32_t index = 0;
            for (const auto& sample : tile.samples) {
                const auto& step = sample.step;
                const std::uint32_t sample_index = index++;
                if (step.kind != ProfileStepKind::Exchange || !in_window(sample, window)) continue;
                const std::uint32_t ordinal = ordinals.next(step.operation, step.epoch);
                const auto wanted = std::tuple(tile.physical_tile, step.epoch, ordinal, std::string_view(step.operation));
                auto first = std::ranges::lower_bound(by_partner, wanted, {}, key);
                for (; first != by_partner.end() && key(*first) == wanted; ++first) {
                    const auto& source = sources[*first];
                    const std::uint64_t id = std::uint64_t{*first} + 1;
                    streams_[rank_of_position.at(source.position)].flows.emplace_back(source.sample, id);
                    streams_[rank].flows.emplace_back(sample_index, id);
                    ++stats_.flows;
                }
            }
        });
        for (auto& stream : streams_) std::ranges::sort(stream.flows);
    }

    // The epochs' slices, their lanes, and the device's packets for them in time order.
    void plan_epochs(const ProfileBalance& balanced) {
        std::unordered_map<std::uint32_t, const GroupBalance*> rows;
        for (const GroupBalance& row : balanced.rows) rows.emplace(row.key, &row);
        Lanes lanes(max_epoch_lanes);
        for (const PerfettoSurvey::Epoch& epoch : survey_.epochs()) {
            const std::uint64_t start = grid_->nanoseconds(grid_->steps(epoch.first_start));
            const std::uint64_t end = grid_->nanoseconds(grid_->steps(epoch.last_end));
            const auto row = rows.find(epoch.epoch);
            epochs_.push_back({start, end, lanes.place(start, end), epoch.epoch, row == rows.end() ? nullptr : row->second});
        }
        epoch_lanes_ = lanes.count();
        for (std::size_t k = 0; k < epochs_.size(); ++k) {
            device_events_.push_back({epochs_[k].start, true, k});
            if (epochs_[k].end > epochs_[k].start) device_events_.push_back({epochs_[k].end, false, k});
        }
        // Ends before starts at one time; a slice that ends where it starts is written whole at its start.
        std::ranges::stable_sort(device_events_, [](const DeviceEvent& a, const DeviceEvent& b) {
            return a.ns != b.ns ? a.ns < b.ns : (!a.begin && b.begin);
        });
    }

    // The descriptors of every track but the lanes a tile opens as its slices overlap.
    void write_tracks(const std::vector<TraceSurvey::Tile>& tiles) {
        begin_packet();
        out_.begin(packet::track_descriptor);
        out_.varint(track::uuid, process_track);
        out_.begin(track::process);
        out_.signed_varint(track::pid, 1);
        out_.bytes(track::process_name, "device");
        out_.end();
        out_.varint(track::child_ordering, track::explicit_order);
        out_.end();
        end_packet();
        int rank_in_process = 0;
        for (std::size_t lane = 0; lane < std::max<std::size_t>(epoch_lanes_, 1); ++lane) {
            descriptor(epoch_tracks + lane, process_track, lane == 0 ? std::string("epochs") : fmt::format("epochs {}", lane + 1),
                       rank_in_process++);
        }
        counter_descriptor(busy_track, "tiles busy", "tiles", rank_in_process++);
        counter_descriptor(efficiency_track, "epoch efficiency", "%", rank_in_process++);
        std::uint64_t group = std::numeric_limits<std::uint64_t>::max();
        for (const TraceSurvey::Tile& tile : tiles) {
            if (tile.physical_tile / tiles_per_group != group) {
                group = tile.physical_tile / tiles_per_group;
                const std::uint64_t first = group * tiles_per_group;
                descriptor(group_tracks + group, process_track, fmt::format("tiles {}-{}", first, first + tiles_per_group - 1),
                           rank_in_process++, true);
            }
        }
        for (std::uint32_t rank = 0; rank < tiles.size(); ++rank) {
            const std::uint32_t tile = tiles[rank].physical_tile;
            descriptor(tile_track(rank, false, 0), group_tracks + tile / tiles_per_group, fmt::format("tile {}", tile),
                       static_cast<int>(tile), true);
            if (tiles[rank].has_activities) lane_descriptor(streams_[rank], true, 0);
        }
    }

    void descriptor(std::uint64_t uuid, std::uint64_t parent, std::string_view name, int rank, bool ordered = false) {
        begin_packet();
        out_.begin(packet::track_descriptor);
        out_.varint(track::uuid, uuid);
        out_.bytes(track::name, name);
        out_.varint(track::parent_uuid, parent);
        if (ordered) out_.varint(track::child_ordering, track::explicit_order);
        out_.signed_varint(track::sibling_order_rank, rank);
        out_.end();
        end_packet();
    }

    void counter_descriptor(std::uint64_t uuid, std::string_view name, std::string_view unit, int rank) {
        begin_packet();
        out_.begin(packet::track_descriptor);
        out_.varint(track::uuid, uuid);
        out_.bytes(track::name, name);
        out_.varint(track::parent_uuid, process_track);
        out_.signed_varint(track::sibling_order_rank, rank);
        out_.begin(track::counter);
        out_.varint(track::unit, track::unit_count);
        out_.bytes(track::unit_name, unit);
        out_.end();
        out_.end();
        end_packet();
    }

    // A lane of a tile's steps (after the first, which is the tile's own track) or exchange activities.
    void lane_descriptor(TileStream<Report>& stream, bool exchange, std::size_t lane) {
        const std::uint32_t tile = stream.physical_tile;
        const std::string name = exchange ? (lane == 0 ? fmt::format("tile {} exchange", tile)
                                                       : fmt::format("tile {} exchange {}", tile, lane + 1))
                                          : fmt::format("tile {} steps {}", tile, lane + 1);
        descriptor(tile_track(stream.rank, exchange, lane), tile_track(stream.rank, false, 0), name,
                   static_cast<int>((exchange ? lanes_per_kind : 0) + lane));
    }

    // The first packet: the sequence's state starts afresh, with the texts every trace interns.
    void start_sequence() {
        begin_packet();
        out_.varint(packet::sequence_flags, packet::state_cleared);
        interned_.categories.write_fixed(entries_);
        interned_.annotation_names.write_fixed(entries_);
        end_packet();
    }

    // Writes every tile's and the device's packets in time order.
    void merge() {
        // The next packet due of each source (a tile's rank, or the device after the tiles), earliest first.
        using Due = std::pair<std::uint64_t, std::uint32_t>;
        std::priority_queue<Due, std::vector<Due>, std::greater<>> heads;
        const auto device = static_cast<std::uint32_t>(streams_.size());
        for (auto& stream : streams_) {
            if (!stream.done()) heads.emplace(stream.due(), stream.rank);
        }
        if (!device_events_.empty()) heads.emplace(device_events_.front().ns, device);
        std::size_t next_device = 0;
        const std::uint64_t total = survey_.trace().events();
        while (!heads.empty()) {
            const auto [ns, source] = heads.top();
            heads.pop();
            flush_busy(ns);
            if (source == device) {
                write_device_event(device_events_[next_device++]);
                if (next_device < device_events_.size()) heads.emplace(device_events_[next_device].ns, device);
                continue;
            }
            TileStream<Report>& stream = streams_[source];
            // The tile's packets, as long as they are due no later than the next source's
            // (a step's end and the next one's start fall on one time): no heap work between them.
            std::uint64_t due = ns;
            do {
                flush_busy(due);
                if (stream.end_first()) {
                    const PendingEnd end = stream.ends.top();
                    stream.ends.pop();
                    write_end(end.ns, end.track);
                    if (end.busy) --busy_;
                } else {
                    write_slice(stream);
                    ++stats_.slices;
                    if (progress_) progress_(stats_.slices, total);
                    stream.advance(*grid_);
                }
                if (stream.done()) break;
                due = stream.due();
            } while (heads.empty() || due < heads.top().first || (due == heads.top().first && source < heads.top().second));
            if (!stream.done()) heads.emplace(due, stream.rank);
        }
    }

    // The head event of a tile, a step or an activity: its start, and its end when it has no length.
    void write_slice(TileStream<Report>& stream) {
        const Event& event = stream.head;
        const auto& sample = stream.cursor.sample(event.sample);
        const auto& step = sample.step;
        const bool is_step = event.activity == no_activity;
        const std::uint64_t start = grid_->nanoseconds(event.ts);
        const std::uint64_t end = grid_->nanoseconds(event.ts + event.dur);
        // A slice without length goes on the first lane, inside the slice open there if any:
        // nested, it overlaps nothing.
        Lanes& lanes = is_step ? stream.step_lanes : stream.exchange_lanes;
        const std::size_t opened = lanes.count();
        const std::size_t lane = end == start && opened > 0 ? 0 : lanes.place(start, end);
        if (lanes.count() > opened && lane > 0) lane_descriptor(stream, !is_step, lane);
        const std::uint64_t track_uuid = tile_track(stream.rank, !is_step, lane);
        Interned& interned = interned_;

        begin_packet(start);
        out_.varint(packet::sequence_flags, packet::needs_state);
        out_.begin(packet::track_event);
        out_.varint(event::type, event::slice_begin);
        out_.varint(event::track_uuid, track_uuid);
        if (is_step) {
            out_.varint(event::name_iid, interned.names.id(step_name(step), entries_));
            out_.varint(event::category_iids, kind_category(step.kind));
            AnnotationWriter annotations(out_, entries_, interned, step_shown, Defaults::omitted);
            for_each_field(step, annotations);
            for_each_field(sample, AnnotationWriter(out_, entries_, interned, {}, Defaults::omitted));
            if (event.cycles != 0) annotations.annotate("cycles", event.cycles);
            const auto [first, last] = std::ranges::equal_range(
                stream.flows, event.sample, {}, &std::pair<std::uint32_t, std::uint64_t>::first);
            for (auto flow = first; flow != last; ++flow) out_.fixed64(event::flow_ids, flow->second);
            if (is_busy(step.kind)) ++busy_;
        } else {
            const ProfileExchangeActivity& activity = step.exchange_activities[event.activity];
            out_.varint(event::name_iid, interned.names.id(to_string(activity.kind), entries_));
            out_.varint(event::category_iids, interned.categories.id("ExchangeActivity", entries_));
            AnnotationWriter annotations(out_, entries_, interned, kind_shown);
            annotations.annotate_text("operation", step.operation);
            annotations.annotate("local_index", std::uint64_t{step.local_index});
            for_each_field(activity, annotations);
            annotations.annotate("cycles", event.cycles);
        }
        out_.end();
        end_packet();
        if (end == start) {
            write_end(end, track_uuid);
            if (is_step && is_busy(step.kind)) --busy_;
        } else {
            stream.ends.push({end, track_uuid, is_step && is_busy(step.kind)});
        }
    }

    void write_end(std::uint64_t ns, std::uint64_t track_uuid) {
        begin_packet(ns);
        out_.begin(packet::track_event);
        out_.varint(event::type, event::slice_end);
        out_.varint(event::track_uuid, track_uuid);
        out_.end();
        end_packet();
    }

    void write_device_event(const DeviceEvent& device) {
        const EpochSlice& slice = epochs_[device.slice];
        const std::uint64_t track_uuid = epoch_tracks + slice.lane;
        if (!device.begin) {
            write_end(device.ns, track_uuid);
            return;
        }
        begin_packet(device.ns);
        out_.varint(packet::sequence_flags, packet::needs_state);
        out_.begin(packet::track_event);
        out_.varint(event::type, event::slice_begin);
        out_.varint(event::track_uuid, track_uuid);
        out_.varint(event::category_iids, interned_.categories.id("epoch", entries_));
        const GroupBalance* row = slice.balance;
        out_.bytes(event::name, row == nullptr ? fmt::format("epoch {}", slice.epoch)
                                               : fmt::format("epoch {}: slowest tile {}, efficiency {:.1f}%",
                                                             slice.epoch, row->slowest_tile, 100 * row->efficiency));
        AnnotationWriter annotations(out_, entries_, interned_, key_shown);
        annotations.annotate("epoch", std::uint64_t{slice.epoch});
        if (row != nullptr) for_each_field(*row, annotations);
        out_.end();
        end_packet();
        ++stats_.epochs;
        if (slice.end == slice.start) write_end(device.ns, track_uuid);
        if (row != nullptr) {
            begin_packet(device.ns);
            out_.begin(packet::track_event);
            out_.varint(event::type, event::counter);
            out_.varint(event::track_uuid, efficiency_track);
            out_.double_value(event::double_counter_value, 100 * row->efficiency);
            out_.end();
            end_packet();
            ++stats_.counter_values;
        }
    }

    // Writes the count of busy tiles at the time of the packets written last, when it changed,
    // once every packet of that time is written (`ns` is the next packet's time).
    void flush_busy(std::uint64_t ns) {
        if (ns == busy_ns_) return;
        if (busy_ != busy_written_) {
            begin_packet(busy_ns_);
            out_.begin(packet::track_event);
            out_.varint(event::type, event::counter);
            out_.varint(event::track_uuid, busy_track);
            out_.signed_varint(event::counter_value, busy_);
            out_.end();
            end_packet();
            busy_written_ = busy_;
            ++stats_.counter_values;
        }
        busy_ns_ = ns;
    }

    void begin_packet(std::optional<std::uint64_t> ns = std::nullopt) {
        out_.begin(trace::packet);
        if (ns) out_.varint(packet::timestamp, *ns);
        out_.varint(packet::sequence_id, sequence);
    }
    // Closes the packet, with the interned texts its event used first.
    void end_packet() {
        if (!entries_.empty()) {
            out_.message(packet::interned_data, entries_.bytes());
            entries_.clear();
        }
        out_.end();
        flush(false);
    }

    // Passes the packets on once there are enough of them (all at the end), as a bundle (which
    // Perfetto's trace processor wants under 512 KiB compressed).
    void flush(bool last) {
        static constexpr std::size_t chunk = std::size_t{1} << 19;
        if (out_.empty() || (!last && out_.size() < chunk)) return;
        bytes_ += out_.size();
        bundles_.put(out_.bytes());
        out_.clear();
    }

    const Report& report_;
    const PerfettoSurvey& survey_;
    PacketBundles bundles_;
    const ProgressCallback& progress_;
    std::optional<TimeGrid> grid_;
    std::vector<TileStream<Report>> streams_;
    std::vector<EpochSlice> epochs_;
    std::size_t epoch_lanes_ = 0;
    std::vector<DeviceEvent> device_events_;
    Interned interned_;
    ProtoWriter out_;      // packets not yet passed on
    ProtoWriter entries_;  // the interned data of the packet being written
    std::int64_t busy_ = 0;
    std::int64_t busy_written_ = 0;
    std::uint64_t busy_ns_ = 0;
    std::uint64_t bytes_ = 0;
    PerfettoTraceStats stats_;
};

}  // namespace

template <class TileRecord>
void PerfettoSurvey::add(std::uint32_t position, const TileRecord& tile) {
    trace_.add(position, tile);
    const TileSelection* window = trace_.epochs();
    CounterTimeline timeline;
    ExchangeOrdinals ordinals;
    std::uint32_t index = 0;
    Epoch* current = nullptr;
    for (const auto& sample : tile.samples) {
        const std::uint32_t sample_index = index++;
        const std::uint64_t start = timeline.next(sample.start_cycle);
        const auto& step = sample.step;
        if (!in_window(sample, window)) continue;
        const std::uint64_t end = start + sample_cycles(sample);
        if (current == nullptr || current->epoch != step.epoch) {
            const auto [found, added] = epoch_index_.try_emplace(step.epoch, epochs_.size());
            if (added) epochs_.push_back({step.epoch, start, end});
            current = &epochs_[found->second];
        }
        current->first_start = std::min(current->first_start, start);
        current->last_end = std::max(current->last_end, end);
        if (step.kind != ProfileStepKind::Exchange) continue;
        const std::uint32_t ordinal = ordinals.next(step.operation, step.epoch);
        if (const auto partner = step_partner(step)) {
            flows_.push_back({position, sample_index, *partner, step.epoch, ordinal, std::string_view(step.operation)});
        }
    }
}

template void PerfettoSurvey::add(std::uint32_t, const TileProfile&);
template void PerfettoSurvey::add(std::uint32_t, const TileProfileView&);

std::vector<PerfettoSurvey::Epoch> PerfettoSurvey::epochs() const {
    std::vector<Epoch> sorted = epochs_;
    std::ranges::sort(sorted, [](const Epoch& a, const Epoch& b) {
        return a.first_start != b.first_start ? a.first_start < b.first_start : a.epoch < b.epoch;
    });
    return sorted;
}

template <ProfileReportForm Report>
Result<PerfettoTraceStats> write_perfetto_trace(const Report& report, std::span<const std::uint32_t> positions,
                                                ByteSink& sink, const TileSelection* epochs, const PerfettoOutput& output,
                                                const ProgressCallback& progress) {
    PerfettoSurvey survey(epochs);
    std::size_t visited = 0;
    for_each_tile(report, positions, [&](const auto& tile) { survey.add(positions[visited++], tile); });
    return write_perfetto_trace(report, survey, sink, output, progress);
}

template <ProfileReportForm Report>
Result<PerfettoTraceStats> write_perfetto_trace(const Report& report, const PerfettoSurvey& survey, ByteSink& sink,
                                                const PerfettoOutput& output, const ProgressCallback& progress) {
    return PerfettoWriter<Report>(report, survey, sink, output, progress).write();
}

template Result<PerfettoTraceStats> write_perfetto_trace(const ProfileReport&, std::span<const std::uint32_t>,
                                                         ByteSink&, const TileSelection*, const PerfettoOutput&,
                                                         const ProgressCallback&);
template Result<PerfettoTraceStats> write_perfetto_trace(const ProfileReportView&, std::span<const std::uint32_t>,
                                                         ByteSink&, const TileSelection*, const PerfettoOutput&,
                                                         const ProgressCallback&);
template Result<PerfettoTraceStats> write_perfetto_trace(const ProfileReportView&, const PerfettoSurvey&, ByteSink&,
                                                         const PerfettoOutput&, const ProgressCallback&);

}  // namespace qor_package
