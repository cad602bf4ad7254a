// PackageView: a package read in place. It checks and validates a package exactly as
// Application::read does (same rules, same errors, same events) but copies no segment data:
// each segment's data is a span into the package's bytes, and a tile's image copies only
// that tile's segments. Everything else (headers, bindings, the host exchange, profile plans,
// the debug map) is decoded into owned records, which are small next to the data.
//
//   auto view = qor_package::PackageView::map_file("device.qorpkg");   // or ::read(bytes)
//   if (!view) { /* view.error(): Io for the file, else what Application::read returns */ }
//   for (const qor_package::TileImageView& tile : view->tiles()) {
//       for (const qor_package::SegmentView& segment : tile.segments) use(segment.data);
//   }
//   auto image = view->tile_image(700);             // reads only tile 700's segments
//   qor_package::Application app = view->to_application();   // owned copy, as read() gives
//
// Lifetime: a view made by read(bytes) points into the caller's bytes, which must stay alive
// and unchanged for as long as the view (or a span taken from it) is used. A view made from a
// MappedFile (files.hpp) owns the mapping; a file truncated by another process while it is
// mapped makes access to the lost pages raise SIGBUS, as for any mapping (a caller that would
// rather report it maps the file itself, notes the mapping's address range, then hands it to
// read()). An input that is not 8-byte aligned is copied once (the message layer reads aligned
// words only), and the spans then point into the view's own copy.
//
// Profile plans: by default a view decodes them into owned records at open, as everything
// but the segment data. A full device's plans (some 3 million steps with their texts) take
// hundreds of MiB that way, so a view opened with ProfilePlans::in_message leaves them in the
// message: it still checks every plan at open, exactly as Application::read does (reading the
// plans' words itself for the shape writers give them, on up to `jobs` threads, and leaving
// any other shape, and every fault, to the decoder of Application::read, which decodes them
// into one scratch plan), keeps only an outline of each plan (profile_plans(): its tile, its
// steps and their kinds), and decodes a plan again when asked (profile_plan());
// records().profile_tiles is then empty.
//
//   auto view = qor_package::PackageView::map_file("device.qorpkg", qor_package::ProfilePlans::in_message);
//   qor_package::TileProfilePlan scratch;
//   for (std::size_t i = 0; i < view->profile_plans().size(); ++i) {
//       auto plan = view->profile_plan(i, scratch);   // scratch's storage reused plan after plan
//       if (plan) use(plan->get());
//   }
//
// Either way the plans can also be read where they lie, as a ProfileReportView reads a sample's
// step (plans()): nothing decoded, texts as views into the message, nothing allocated per step.
// Every package command reads them so, from a view that leaves them in the message.
//
//   for (const qor_package::TileProfilePlanView plan : view->plans()) {
//       for (const qor_package::ProfileStepView step : plan.steps) use(step.kernel);
//   }
//
// A view is immutable: several threads may use it at once. It is movable, not copyable; a
// moved-from view may only be destroyed or assigned to.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "qor_package/error.hpp"
#include "qor_package/files.hpp"
#include "qor_package/model.hpp"
#include "qor_package/profile_report_view.hpp"

namespace qor_package {

// Where a PackageView keeps the package's profile plans (see above).
enum class ProfilePlans {
    decoded,     // in records().profile_tiles, as owned records
    in_message,  // in the message, each decoded on request by profile_plan()
};

// A profile plan as a view knows it without decoding its steps: what its check counted.
struct ProfilePlanOutline {
    std::uint32_t physical_tile = 0;
    std::uint64_t steps = 0;
    std::array<std::uint64_t, 4> steps_by_kind{};  // indexed by ProfileStepKind
    std::uint64_t exchange_activities = 0;         // of all its steps

    friend bool operator==(const ProfilePlanOutline&, const ProfilePlanOutline&) = default;
};

// Where a package message keeps its profile plans: the root's pointer, a plan's fields.
namespace package_layout {
namespace root {
inline constexpr std::uint16_t profile_tiles = 9;
}  // namespace root
namespace plan {
inline constexpr std::uint32_t physical_tile = 0;
inline constexpr std::uint16_t steps = 0;
}  // namespace plan
}  // namespace package_layout

// A profile plan read in place (PackageView::plans()).
struct TileProfilePlanView {
    std::uint32_t physical_tile = 0;
    WireList<ProfileStepView> steps;

    friend bool operator==(const TileProfilePlanView&, const TileProfilePlanView&) = default;
};
template <>
struct Fields<TileProfilePlanView> {
    static constexpr std::string_view name = "TileProfilePlanView";
    static constexpr std::tuple fields{
        field("physical_tile", &TileProfilePlanView::physical_tile), field("steps", &TileProfilePlanView::steps)};
};

namespace detail {
template <>
[[gnu::always_inline]] inline TileProfilePlanView wire_element(const WireListPlace& place, std::uint32_t index) noexcept {
    const wire_places::StructPlace plan = wire_places::element(place, index);
    return {.physical_tile = plan.u32(package_layout::plan::physical_tile),
            .steps = WireList<ProfileStepView>(
                wire_places::struct_list_at(segments_of(place), plan.pointer(package_layout::plan::steps)))};
}
}  // namespace detail

class PackageView {
public:
    // Reads one package message from the start of `bytes`, as Application::read does; bytes
    // after the message are neither examined nor consumed. `bytes` must outlive the view.
    // `jobs`: the threads that may check plans left in the message (1: the calling thread
    // alone); the outcome is the same whatever their number.
    // Errors: those of Application::read, in the same cases.
    [[nodiscard]] static Result<PackageView> read(std::span<const std::uint8_t> bytes,
                                                  ProfilePlans plans = ProfilePlans::decoded, unsigned jobs = 1);

    // Reads the mapped file as read() does its bytes, and keeps the mapping. An empty file is a
    // message that ends prematurely (Capnp), as an empty span is. The tiles' segment lists
    // are read through the file's descriptor while it is open (MappedFile::descriptor), which
    // spares a page fault per tile; the view keeps it open for changed().
    // A view that leaves its plans in the message gives back the pages of the plans behind it
    // as it checks them (MappedFile::release_before), and again as profile_plan() decodes them.
    [[nodiscard]] static Result<PackageView> read(MappedFile file, ProfilePlans plans = ProfilePlans::decoded,
                                                  unsigned jobs = 1);

    // read(MappedFile::map(path), plans, jobs).
    // Errors: Io (those of MappedFile::map: a directory gives EISDIR, a pipe or device that
    // cannot be mapped ENODEV), then those of read().
    [[nodiscard]] static Result<PackageView> map_file(const std::filesystem::path& path,
                                                      ProfilePlans plans = ProfilePlans::decoded, unsigned jobs = 1);

    PackageView(PackageView&&) noexcept;
    PackageView& operator=(PackageView&&) noexcept;
    ~PackageView();

    // The bytes the view reads from: the caller's span, or the whole mapped file.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept;

    // Whether the mapped file changed since it was mapped (MappedFile::changed): segment data
    // read from it since may not be what the check saw. false for a view of the caller's bytes.
    [[nodiscard]] bool changed() const noexcept;

    // Every field of the package, the tiles' segment data pointing into the package's bytes.
    [[nodiscard]] const ApplicationView& records() const noexcept;

    // records().tiles: the tiles in package order.
    [[nodiscard]] std::span<const TileImageView> tiles() const noexcept;

    // Where the view keeps the profile plans: as it was opened.
    [[nodiscard]] ProfilePlans plans_kept() const noexcept;

    // Each profile plan's tile and step count, in package order, wherever the plans are kept.
    [[nodiscard]] std::span<const ProfilePlanOutline> profile_plans() const noexcept;

    // Profile plan `index` (below profile_plans().size()): records().profile_tiles[index], or,
    // for a view that leaves its plans in the message, the plan decoded into `scratch`, whose
    // storage it reuses, and then the result refers to `scratch`.
    // Errors: Invalid (an index beyond the plans); those of Application::read for a message
    // changed since the view was made, against the lifetime rules above.
    [[nodiscard]] Result<std::reference_wrapper<const TileProfilePlan>> profile_plan(std::size_t index,
                                                                                   TileProfilePlan& scratch) const;

    // The profile plans where they lie in the message, in package order, however the view keeps
    // them: equal, step for step, to what profile_plan() decodes.
    [[nodiscard]] WireList<TileProfilePlanView> plans() const noexcept;

    // Gives back the pages of a mapped file that lie wholly before `plan`'s steps, a plan of
    // plans(): a walk of the plans in package order keeps only a window of them resident (a
    // writer puts each plan's steps, and what they point to, after the plans before it). They
    // come back from the file if read again. Does nothing for a view of the caller's bytes.
    void release_before(const TileProfilePlanView& plan) const noexcept;

    // Application::tile_image of the same package: the same image or the same error.
    // Errors: Invalid (no such tile, a tile without segments).
    [[nodiscard]] Result<std::vector<std::uint8_t>> tile_image(std::uint32_t physical_tile) const;

    // Gives back the memory of the mapped file's pages that lie wholly inside `bytes`, a range of
    // bytes(): they come back from the file when next touched, so nothing the view gives
    // changes. A long pass over a large file (comparing, accounting) calls it behind itself to
    // keep its resident memory small. Does nothing for a view of the caller's bytes.
    void release(std::span<const std::uint8_t> bytes) const noexcept;

    // The package as owned records, equal to what Application::read gives for the same bytes
    // (plans left in the message are decoded for it).
    [[nodiscard]] Application to_application() const;

private:
    friend struct PackageViewAccess;  // the library's own reach into the view
    struct State;
    explicit PackageView(std::unique_ptr<State> state) noexcept;
    [[nodiscard]] static Result<PackageView> open(std::unique_ptr<State> state, ProfilePlans plans, unsigned jobs);

    std::unique_ptr<State> state_;
};

}  // namespace qor_package

#pragma GCC visibility pop
