// ProfileReportView: a profile report read in place. It checks a report message with the rules
// and errors of the report format but copies nothing: its tiles, samples and steps are read from
// the message's bytes as they are visited, texts as string_views into them, and nothing is
// allocated per sample. ProfileReport::read is a view's reading copied into records.
//
//   auto view = qor_package::ProfileReportView::map_file("run.qprof");   // or ::read(bytes)
//   if (!view) { /* view.error(): Io for the file, else what ProfileReport::read returns */ }
//   for (const qor_package::TileProfileView tile : view->tiles()) {
//       for (const qor_package::CycleSampleView sample : tile.samples) use(sample.step.operation);
//   }
//   qor_package::ProfileReport report = view->to_report();   // owned copy, as read() gives
//
// How it reads: making the view checks the whole message once: framing, pointers, traversal
// and nesting limits, the schema version, the UTF-8 of every text and the range of every kind.
// For the shape writers give a report the library reads the words itself, charging each object
// what the message layer would; anything else, and every fault, goes to the message layer's
// decoder (each sample decoded into one scratch record that is reused), which accepts it or
// gives the exact error. So a view is made exactly when the format accepts the message, and
// otherwise fails with read()'s error. After that the message is known to be well formed, and
// visits read it with plain pointer arithmetic on its words (following the same pointers the
// check followed), which the traversal limit does not charge: a view can be walked any number
// of times. That arithmetic still keeps every address inside the message, so no input can make
// a visit read outside it. An analysis can also walk the tiles as the check passes them
// (ReportWalk, below), reading the message once rather than twice.
//
// Bytes that change after the check (another program writing into a mapped file, a buffer
// overwritten) give wrong values, but never more work, memory or output than the checked bytes
// did: the tiles and each tile's samples are found once, by the check, and what a visit reads
// again from a sample (its step's texts and lists) is clamped to the longest text and step
// list the check found, and every kind to an enumerant. changed() tells a program that a
// mapped file has changed, so that it reports that rather than its wrong results.
//
// Lifetime: a view made by read() points into the caller's bytes, which must stay alive for as
// long as the view (or anything taken from it: a tile, a sample, a text) is used. A view made by
// map_file() owns a read-only private mapping of the file, and keeps it open; a file
// truncated by another process while it is mapped makes access to the lost pages fail with
// SIGBUS, as for any mapping. An input that is not 8-byte aligned is copied once (the message
// layer reads aligned words only), and the texts then point into the view's own copy. Tiles,
// samples and their lists are small values that point into the message: they stay valid as
// long as the view does, and moving the view does not move what they point to.
//
// A view is immutable: several threads may read it at once. It is movable, not copyable; a
// moved-from view may only be destroyed or assigned to.
#pragma once

#pragma GCC visibility push(default)  // the public API (src/CMakeLists.txt)

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_package/detail/wire_places.hpp"
#include "qor_package/error.hpp"
#include "qor_package/files.hpp"
#include "qor_package/model.hpp"

namespace qor_package {

namespace detail {

// Element `index` of the list at `place` (index < place.count), for the view records and
// ProfileExchangeActivity: inline at the end of this header (detail/report_elements.hpp),
// but for the tiles, which the library keeps.
template <class T>
T wire_element(const WireListPlace& place, std::uint32_t index) noexcept;

}  // namespace detail

// The elements of a list in a report message, read as they are visited: a random-access range
// whose elements are values (a view record, or an owned ProfileExchangeActivity). Empty by
// default.
template <class T>
class WireList {
public:
    class iterator {
    public:
        using iterator_concept = std::random_access_iterator_tag;
        using iterator_category = std::input_iterator_tag;  // its elements are values
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = T;

        iterator() = default;
        iterator(const detail::WireListPlace& place, std::uint32_t index) noexcept : place_(place), index_(index) {}

        [[gnu::always_inline]] T operator*() const noexcept { return detail::wire_element<T>(place_, index_); }
        T operator[](difference_type n) const noexcept { return *(*this + n); }

        iterator& operator++() noexcept { return *this += 1; }
        iterator operator++(int) noexcept { return std::exchange(*this, *this + 1); }
        iterator& operator--() noexcept { return *this -= 1; }
        iterator operator--(int) noexcept { return std::exchange(*this, *this - 1); }
        iterator& operator+=(difference_type n) noexcept {
            index_ = static_cast<std::uint32_t>(static_cast<difference_type>(index_) + n);
            return *this;
        }
        iterator& operator-=(difference_type n) noexcept { return *this += -n; }
        friend iterator operator+(iterator it, difference_type n) noexcept { return it += n; }
        friend iterator operator+(difference_type n, iterator it) noexcept { return it += n; }
        friend iterator operator-(iterator it, difference_type n) noexcept { return it -= n; }
        friend difference_type operator-(const iterator& a, const iterator& b) noexcept {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.index_ == b.index_; }
        friend auto operator<=>(const iterator& a, const iterator& b) noexcept { return a.index_ <=> b.index_; }

    private:
        detail::WireListPlace place_;
        std::uint32_t index_ = 0;
    };

    WireList() = default;
    explicit WireList(const detail::WireListPlace& place) noexcept : place_(place) {}

    [[nodiscard]] std::size_t size() const noexcept { return place_.count; }
    [[nodiscard]] bool empty() const noexcept { return place_.count == 0; }
    [[nodiscard, gnu::always_inline]] T operator[](std::size_t index) const noexcept {
        return detail::wire_element<T>(place_, static_cast<std::uint32_t>(index));
    }
    [[nodiscard]] const detail::WireListPlace& place() const noexcept { return place_; }
    [[nodiscard]] iterator begin() const noexcept { return {place_, 0}; }
    [[nodiscard]] iterator end() const noexcept { return {place_, place_.count}; }

    // Lists are equal when their elements are, position by position.
    friend bool operator==(const WireList& a, const WireList& b) noexcept {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!(a[i] == b[i])) return false;
        }
        return true;
    }

private:
    detail::WireListPlace place_;
};

// The form of the records a view gives: texts as string_views and lists as WireLists, into the
// report's bytes.
struct Viewed {
    using Text = std::string_view;
    template <class T>
    using List = WireList<T>;
};

using ProfileMetadataView = BasicProfileMetadata<Viewed>;
using ProfileStepView = BasicProfileStep<Viewed>;
using CycleSampleView = BasicCycleSample<Viewed>;
using TileProfileView = BasicTileProfile<Viewed>;

namespace detail {
template <>
TileProfileView wire_element(const WireListPlace& place, std::uint32_t index) noexcept;
}  // namespace detail

// The owned record of a sample, as to_report() copies each.
[[nodiscard]] CycleSample to_owned(const CycleSampleView& sample);

// A walk of a report's tiles in the pass that checks them, for an analysis that would
// otherwise walk a view once it is made: each tile is visited right after the check has read
// it, while its words are still in the processor's caches, so the file is read (and a mapped
// file's pages faulted in) once rather than twice.
struct ReportWalk {
    // Called once, before any tile is visited, with the physical tile of every tile in report
    // order. Returns the positions of the tiles to visit, ascending (profile_walk.hpp's
    // analysed_tiles gives them).
    std::function<std::vector<std::uint32_t>(std::span<const std::uint32_t> physical_tiles)> choose;
    // Called for each chosen tile, in report order, once it is known to be well formed.
    std::function<void(const TileProfileView& tile)> visit;
};

class ProfileReportView {
public:
    // Reads one report message from the start of `bytes`, as ProfileReport::read does; bytes
    // after the message are neither examined nor consumed. `bytes` must outlive the view.
    // Errors: those of ProfileReport::read, in the same cases.
    [[nodiscard]] static Result<ProfileReportView> read(std::span<const std::uint8_t> bytes);

    // Reads the mapped file as read() does its bytes, and keeps the mapping. An empty file is a
    // message that ends prematurely (Capnp), as an empty span is.
    [[nodiscard]] static Result<ProfileReportView> read(MappedFile file);

    // read(MappedFile::map(path)).
    // Errors: Io (those of MappedFile::map: a directory gives EISDIR, a pipe or device that
    // cannot be mapped ENODEV), then those of read().
    [[nodiscard]] static Result<ProfileReportView> map_file(const std::filesystem::path& path);

    // The same, walking the tiles as the check passes them (ReportWalk). What the visits saw
    // counts only if the view is made: on an error, whatever they gathered is to be dropped
    // (they may have seen some tiles by then). The tiles visited, their order and their
    // contents are those of a walk of the view once made.
    [[nodiscard]] static Result<ProfileReportView> read(std::span<const std::uint8_t> bytes, const ReportWalk& walk);
    [[nodiscard]] static Result<ProfileReportView> read(MappedFile file, const ReportWalk& walk);

    ProfileReportView(ProfileReportView&&) noexcept;
    ProfileReportView& operator=(ProfileReportView&&) noexcept;
    ~ProfileReportView();

    // The bytes the view reads from: the caller's span, or the whole mapped file.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept;

    // Whether the mapped file changed since it was mapped (MappedFile::changed): what was read
    // from it since may be wrong, though never more than the check allowed (below). false for a
    // view of the caller's bytes.
    [[nodiscard]] bool changed() const noexcept;

    [[nodiscard]] std::uint64_t clock_hz() const noexcept;

    // The tiles in report order.
    [[nodiscard]] WireList<TileProfileView> tiles() const noexcept;

    // The report as owned records, equal to what ProfileReport::read gives for the same bytes.
    [[nodiscard]] ProfileReport to_report() const;

    // Gives back the pages of a mapped file that lie wholly before `tile`'s samples, so that a
    // walk of a large file in report order keeps only a window of it resident (a writer puts
    // each tile's samples after those of the tiles before it). They are read again from the
    // page cache if visited again: releasing changes nothing the view reads. Does nothing for
    // a view of the caller's bytes. profile_walk.hpp's for_each_tile calls it.
    void release_before(const TileProfileView& tile) const noexcept;

    // Gives back every page of a mapped file: for the end of a walk, which would otherwise leave
    // release_before's last window resident while the next one starts. for_each_tile calls it.
    void release_all() const noexcept;

    // Gives back the pages of a mapped file around samples [begin, end) of `tile` (end at most
    // the tile's sample count): the whole 2 MiB blocks that hold their elements of the sample
    // list and what their steps point to, which a writer puts after the list sample by sample.
    // For a reader that copies a few samples of many tiles at a time (a trace merges all tiles
    // by time): a fault maps a block of pages around its address (64 KiB, or a whole large
    // folio of the page cache), so giving back the samples' own pages would leave the rest of
    // each block resident, for every tile. Other tiles' pages in those blocks come back on
    // their next visit, from the page cache. Does nothing for a view of the caller's bytes.
    void release_samples(const TileProfileView& tile, std::size_t begin, std::size_t end) const noexcept;

private:
    struct State;
    explicit ProfileReportView(std::unique_ptr<State> state) noexcept;
    [[nodiscard]] static Result<ProfileReportView> open(std::unique_ptr<State> state, const ReportWalk* walk);

    std::unique_ptr<State> state_;
};

// earliest_reading (step_timeline.hpp) of a view's tiles, all of them or those at `positions`:
// the same origin, from the first readings the view noted as its check passed each tile. It
// reads no page of the message, where reading every tile's first sample would fault in pages
// all over a large file.
[[nodiscard]] std::uint64_t earliest_reading(const WireList<TileProfileView>& tiles);
[[nodiscard]] std::uint64_t earliest_reading(const WireList<TileProfileView>& tiles,
                                             std::span<const std::uint32_t> positions);

}  // namespace qor_package

#include "qor_package/detail/report_elements.hpp"

#pragma GCC visibility pop
