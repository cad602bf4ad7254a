// What Application and PackageView share: reading, validating and imaging a package, written
// once as templates over the tile record. A TileImage owns its segments' data; a
// TileImageView points into the message. Both run the same code in the same order, so they
// give the same results, the same errors and the same events, and are charged the same
// against the message limits. The templates are instantiated for these two only.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "qor_package/model.hpp"
#include "qor_package/package_view.hpp"
#include "wire_io.hpp"

namespace qor_package {

template <class Tile>
concept TileRecord = std::same_as<Tile, TileImage> || std::same_as<Tile, TileImageView>;

// What validation needs of a profile plan, and all that a view that leaves its plans in the
// message keeps of each (PackageView, ProfilePlans::in_message).
struct PlanSummary {
    std::uint32_t physical_tile = 0;
    std::uint64_t steps = 0;
    bool steps_in_order = true;  // every step's local_index is its position in the plan
    std::array<std::uint64_t, 4> steps_by_kind{};  // by ProfileStepKind
    std::uint64_t exchange_activities = 0;
};
[[nodiscard]] PlanSummary summarize_plan(const TileProfilePlan& plan) noexcept;

// Told where a profile plan's steps start in the message, before they are decoded: a mapped
// file gives back what lies before.
using PlanReached = std::function<void(const void* first_step)>;

// Words [begin, end) of a message, as indices of its words, filled with objects and with
// `pads` landing pads of far pointers.
struct WordRun {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t pads = 0;
};
// The words that a message's profile plans fill, in the order of the words, no two runs
// touching.
using PlanWords = std::vector<WordRun>;

// How read_package decodes a view, beyond what Application::read does. None of it changes
// the outcome: the same records (but the plans, below), errors and events.
template <TileRecord Tile>
struct PackageDecoding {
    // Sees each tile as soon as its segment list has been read from the source (not when it
    // came from `file`): a mapped file gives back what decoding touched.
    std::function<void(const Tile&)> tile_decoded;
    // An open descriptor of the file that the source maps from its start: the tiles' segment
    // lists are then read from it with pread where they have the shape writers give them
    // (segment_lists.hpp).
    int file = -1;
    // When set, every profile plan is decoded into one scratch plan, again and again, and
    // summarized here in order; the application's profile_tiles stay empty, and validation
    // checks the summaries. `plan_reached` then sees where each non-empty plan's steps start,
    // before they are decoded.
    std::vector<PlanSummary>* plan_summaries = nullptr;
    PlanReached plan_reached;
    // When set, and the plans were checked where they lie, the words they fill as
    // CheckedPlans::words says (else nullopt).
    std::optional<PlanWords>* plan_words = nullptr;
    // Threads that may check the plans left in the message (quick_check_plans).
    unsigned jobs = 1;
};

// Reads one package message from the start of `source` into `app` as Application::read
// describes: the "reading application package" event, the message, its header, every list
// decoded in root pointer order, validation, then the "application package read" event.
// Returns the message words, which a TileImageView's data point into. On failure `app` holds
// whatever was decoded and is to be discarded.
// `Source` is a std::span<const std::uint8_t> or a std::istream.
template <TileRecord Tile, class Source>
[[nodiscard]] Result<wire_io::MessageWords> read_package(Source& source, BasicApplication<Tile>& app,
                                                         const PackageDecoding<Tile>& decoding = {});

// The profile plans of a package message, checked where they lie (plan_check.cpp): their
// summaries in order, and the words that the message layer charges for decoding them.
struct CheckedPlans {
    std::vector<PlanSummary> summaries;
    std::uint64_t charged_words = 0;
    // When no two of the plans' objects (the root's list, the steps, their texts and lists)
    // and landing pads on the way to them share a word: the runs of words of the message that
    // they fill.
    std::optional<PlanWords> words;
};
// The plans of `message` checked by reading its words, for the shape writers give them, as the
// decoder of Application::read checks them, on up to `jobs` threads; `plan_reached` sees,
// on the calling thread and in plan order, where each non-empty plan's steps start once they
// are checked. nullopt: not decided here (another shape, or a fault), and the message layer's
// decoder decides.
[[nodiscard]] std::optional<CheckedPlans> quick_check_plans(const wire_io::MessageWords& message,
                                                            const PlanReached& plan_reached = {}, unsigned jobs = 1);

// Decodes profile plan `index` of a message that read_package accepted into `plan`, exactly
// as read_package decoded it, reusing the storage of the plan's steps; `plan_reached` as in
// PackageDecoding.
// Errors: those of decoding the plan (none for a message unchanged since it was read), and
// Invalid (invalid_tile_profile_plan) for an index beyond the plans.
[[nodiscard]] Result<void> decode_profile_plan(const wire_io::MessageWords& message, std::size_t index,
                                               TileProfilePlan& plan, const PlanReached& plan_reached = {});

// Fills the profile_tiles of `app`, the owned or viewed records of `view`, from a view that
// leaves its plans in the message. The lifetime rules of a view leave nothing to fail in
// decoding them again; should the bytes have changed against them, the plans stop there.
template <TileRecord Tile>
void decode_plans_into(const PackageView& view, BasicApplication<Tile>& app) {
    app.profile_tiles.resize(view.profile_plans().size());
    for (std::size_t i = 0; i < app.profile_tiles.size(); ++i) {
        if (!view.profile_plan(i, app.profile_tiles[i])) break;
    }
}

// Application::validate of either form.
template <TileRecord Tile>
[[nodiscard]] Result<void> validate_package(const BasicApplication<Tile>& app);
// The same for an application whose plans are given by their summaries, in order, in place of
// its profile_tiles.
template <TileRecord Tile>
[[nodiscard]] Result<void> validate_package(const BasicApplication<Tile>& app, std::span<const PlanSummary> plans);

// Application::tile_image over `tiles`.
template <TileRecord Tile>
[[nodiscard]] Result<std::vector<std::uint8_t>> tile_image(std::span<const Tile> tiles, std::uint32_t physical_tile);

// What a view found at open that other parts of the library reuse.
struct PackageViewAccess {
    // The words of the message that the view's plans fill, from their check at open (see
    // CheckedPlans::words); null when they were not checked where they lie, or two of their
    // objects share a word.
    [[nodiscard]] static const PlanWords* plan_words(const PackageView& view) noexcept;
};

}  // namespace qor_package
