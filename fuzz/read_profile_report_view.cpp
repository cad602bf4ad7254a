// Fuzz target for ProfileReportView (and so ProfileReport::read, which is its reading copied),
// against the message layer's decoder (profile_report_reference.hpp).
//
// For every input, from an aligned span, from an unaligned copy and from a file holding it
// (mapped), the view, ProfileReport::read and the reference fail with the same error or all
// succeed. A view that reads gives the same report (its owned copy equal to the reference's,
// every text a view into the bytes it read, in place when they are aligned), a walk of it as
// it is checked visits the same tiles, and the analyses give the same results over the view
// as over the owned report.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include <qor_package/model.hpp>
#include <qor_package/profile_report_view.hpp>
#include <qor_package/profile_stats.hpp>

#include "fuzz_check.hpp"
#include "profile_report_reference.hpp"
#include "support/memory_file.hpp"

using namespace qor_package;
using qor_package::fuzz::fail;
using qor_package::fuzz::require;
using Kind = qor_package::PackageError::Kind;

namespace {

bool inside(std::string_view text, std::span<const std::uint8_t> bytes) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    return text.empty() || (text.data() >= begin && text.data() + text.size() <= begin + bytes.size());
}

// Every text of the view, where it should be: in `bytes` when `in_place`, elsewhere otherwise.
void check_texts(const ProfileReportView& view, bool in_place) {
    const auto check = [&](std::string_view text) {
        if (!text.empty()) require(inside(text, view.bytes()) == in_place, "a text not where the view read it");
    };
    for (const TileProfileView tile : view.tiles()) {
        for (const CycleSampleView sample : tile.samples) {
            check(sample.step.operation);
            check(sample.step.kernel);
            for (const ProfileMetadataView entry : sample.step.metadata) {
                check(entry.name);
                check(entry.value);
            }
        }
    }
}

void compare_analyses(const ProfileReportView& view, const ProfileReport& report) {
    for (std::size_t by = 0; by < Enumerants<GroupBy>::names.size(); ++by) {
        require(summarize(view, static_cast<GroupBy>(by)) == summarize(report, static_cast<GroupBy>(by)),
                "the statistics of the view differ");
    }
    const std::array<std::uint32_t, 3> listed{0, 1, 7};
    const TileSelection selection = TileSelection::of(listed);
    require(summarize(view, GroupBy::tile, selection) == summarize(report, GroupBy::tile, selection),
            "the statistics of selected tiles differ");
    require(compare_reports(view, view, GroupBy::kernel) == compare_reports(report, report, GroupBy::kernel),
            "the comparison of the view differs");
}

// `in_place`: the view's texts point into the bytes it read.
void compare(const Result<ProfileReportView>& view, const Result<ProfileReport>& read, bool in_place) {
    fuzz::require_error_kind(view, {Kind::Capnp, Kind::Utf8, Kind::SchemaEnum, Kind::Invalid}, "ProfileReportView");
    if (view.has_value() != read.has_value()) {
        fail("the view and the reference disagree on success", fuzz::shown(view ? read.error() : view.error()));
    }
    if (!read) {
        if (!(view.error() == read.error())) {
            fail("the view and the reference fail differently",
                 fuzz::shown(view.error()) + " against " + fuzz::shown(read.error()));
        }
        return;
    }
    require(view->clock_hz() == read->clock_hz, "the view's clock rate differs");
    require(view->to_report() == *read, "the view's records differ from the reference's");
    check_texts(*view, in_place);
    compare_analyses(*view, *read);
}

// A walk of every tile as the check passes it sees the reference's tiles.
void compare_walk(std::span<const std::uint8_t> input, const Result<ProfileReport>& read) {
    std::vector<TileProfile> visited;
    const ReportWalk walk{.choose =
                              [](std::span<const std::uint32_t> physical_tiles) {
                                  std::vector<std::uint32_t> every(physical_tiles.size());
                                  for (std::uint32_t i = 0; i < every.size(); ++i) every[i] = i;
                                  return every;
                              },
                          .visit =
                              [&](const TileProfileView& tile) {
                                  TileProfile& copy = visited.emplace_back(TileProfile{.physical_tile = tile.physical_tile});
                                  for (const CycleSampleView sample : tile.samples) copy.samples.push_back(to_owned(sample));
                              }};
    const Result<ProfileReportView> view = ProfileReportView::read(input, walk);
    require(view.has_value() == read.has_value(), "a walked view and the reference disagree on success");
    if (read) require(visited == read->tiles, "a walk visits other tiles than the reference reads");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // libFuzzer's input is a fresh allocation: 8-byte aligned.
    const std::span<const std::uint8_t> input(data, size);
    const Result<ProfileReport> read = read_report_through_message_layer(input);
    require(ProfileReport::read(input) == read, "ProfileReport::read and the reference disagree");
    compare(ProfileReportView::read(input), read, true);
    compare_walk(input, read);

    std::vector<std::uint8_t> shifted(size + 1);
    if (size != 0) std::memcpy(shifted.data() + 1, data, size);
    compare(ProfileReportView::read(std::span<const std::uint8_t>(shifted).subspan(1)), read, false);

    const test::MemoryFile file(input);
    compare(ProfileReportView::map_file(file.path()), read, true);
    return 0;
}
