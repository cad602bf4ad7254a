// Fuzz target for Application::profile_report.
//
// Input: the clock rate (8 bytes, little-endian), then a package message, then the runtime
// output (every byte after the message). The package is read with Application::read; when it
// reads, the report built from it must equal the one a plain reference computation gives
// (128-bit arithmetic instead of overflow checks, a scan instead of a hash table), error
// messages included, and a report that is built writes and reads back unchanged. A
// ProfiledRun over a view of the same package that leaves its plans in the message fails with
// the same error or writes the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <qor_package/model.hpp>
#include <qor_package/package_view.hpp>
#include <qor_package/profiled_run.hpp>

#include "fuzz_check.hpp"

using namespace qor_package;
using qor_package::fuzz::fail;
using qor_package::fuzz::require;

namespace {

using u128 = unsigned __int128;
using R = InvalidRule;
// The complement is taken on 64 bits and then widened, giving 2^64 - 1. Complementing a u128 zero
// would set all 128 bits, and no sum would compare above the limit.
constexpr u128 u64_max = ~std::uint64_t{0};

std::unexpected<PackageError> invalid(InvalidRule rule, std::string message) {
    return std::unexpected(PackageError::invalid(rule, std::move(message)));
}

// Walks the outputs to find where the cycle readings begin, then cuts one slice per tile plan into
// samples. The caller compares errors as well as reports, so the order of the checks matters: when
// an input breaks several rules, the first one met here is the expected error.
Result<ProfileReport> reference_report(const Application& app, std::span<const std::uint8_t> output,
                                       std::uint64_t clock_hz) {
    u128 offset = 0;
    const Binding* cycles = nullptr;
    // Bindings lie one after another in the output, so the extents of those before the cycle
    // binding add up to its offset. The walk stops at the first match; later bindings have no
    // effect, not even by overflowing.
    for (const Binding& binding : app.outputs) {
        if (binding.name == "profile.cycles") {
            cycles = &binding;
            break;
        }
        u128 extent = 0;
        for (const RegionSlice& slice : binding.slices) {
            // A binding reaches to the end of its furthest slice, gaps included: slices at 0 with
            // size 16 and at 32 with size 8 give 40. The end is clamped to 64 bits, so one huge
            // slice is no error in itself; the running sum decides.
            extent = std::max(extent, std::min(u128{slice.file_offset} + slice.size, u64_max));
        }
        offset += extent;
        if (offset > u64_max) return invalid(R::output_binding_size_overflow, "output binding size overflow");
    }
    if (cycles == nullptr) {
        return invalid(R::application_has_no_cycle_profile_binding, "application has no cycle profile binding");
    }

    ProfileReport report{.clock_hz = clock_hz, .tiles = {}};
    for (const TileProfilePlan& plan : app.profile_tiles) {
        const RegionSlice* slice = nullptr;
        for (const RegionSlice& candidate : cycles->slices) {
            // There is no break, so the last of several slices for the same tile is used.
            if (candidate.tile == plan.physical_tile) slice = &candidate;
        }
        const std::string tile = std::to_string(plan.physical_tile);
        if (slice == nullptr) return invalid(R::cycle_profile_has_no_slice, "cycle profile has no slice for tile " + tile);
        // A tile with n steps stores n + 1 four-byte readings: 3 steps need 16 bytes. A larger
        // slice is rejected just like a smaller one.
        const std::uint64_t expected = (plan.steps.size() + 1) * 4;
        if (slice->size != expected) {
            return invalid(R::cycle_profile_slice_size, "cycle profile slice for tile " + tile + " has size " +
                                                            std::to_string(slice->size) + ", expected " +
                                                            std::to_string(expected));
        }
        const u128 start = offset + slice->file_offset;
        const u128 end = start + expected;
        // Must come before the comparison with the output's size: a range past 64 bits also
        // exceeds the output, and would otherwise be reported under the wrong rule.
        if (start > u64_max || end > u64_max) return invalid(R::profile_output_range_overflow, "profile output range overflow");
        if (end > output.size()) {
            return invalid(R::profile_binding_exceeds_runtime_output, "profile binding exceeds runtime output");
        }
        // Reading i as a little-endian 32-bit value. The checks above put the whole slice inside
        // the output, so indexes up to steps.size() are in bounds and the narrowing of start loses
        // nothing.
        auto reading = [&](std::size_t i) {
            const std::size_t at = static_cast<std::size_t>(start) + 4 * i;
            return std::uint32_t{output[at]} | std::uint32_t{output[at + 1]} << 8 | std::uint32_t{output[at + 2]} << 16 |
                   std::uint32_t{output[at + 3]} << 24;
        };
        TileProfile profile{.physical_tile = plan.physical_tile, .samples = {}};
        for (std::size_t i = 0; i < plan.steps.size(); ++i) {
            // Neighbouring samples share a reading: readings 5, 9, 20 give the samples 5 to 9 and
            // 9 to 20.
            profile.samples.push_back({.step = plan.steps[i], .start_cycle = reading(i), .end_cycle = reading(i + 1)});
        }
        report.tiles.push_back(std::move(profile));
    }
    return report;
}

// The report's bytes through a view of `package`, or the first error of pairing or encoding.
Result<std::vector<std::uint8_t>> viewed_report(std::span<const std::uint8_t> package,
                                                std::span<const std::uint8_t> output, std::uint64_t clock_hz) {
    const auto view = PackageView::read(package, ProfilePlans::in_message);
    // The caller has already read these bytes as an Application, so an error here is a finding in
    // itself and is not returned for comparison.
    if (!view) fail("a package that reads makes no view", fuzz::shown(view.error()));
    const auto run = ProfiledRun::pair(*view, output, clock_hz);
    if (!run) return std::unexpected(run.error());
    const auto message = run->encode();
    if (!message) return std::unexpected(message.error());
    std::vector<std::uint8_t> bytes;
    if (auto written = message->write(bytes); !written) return std::unexpected(written.error());
    require(bytes.size() == message->size(), "a report message's size differs from its bytes");
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t clock_hz = 0;
    // Runs from byte 7 down so that byte 0 ends up lowest: 10 27 followed by six zero bytes gives
    // 0x2710, or 10000.
    for (int i = 7; i >= 0; --i) clock_hz = clock_hz << 8 | data[i];
    const std::string rest(reinterpret_cast<const char*>(data) + 8, size - 8);
    std::istringstream stream(rest);
    const Result<Application> app = Application::read(stream);
    if (!app) return 0;
    const std::streamoff consumed = stream.tellg();
    // tellg returns -1 on a failed stream, which the cast below would turn into a huge offset.
    require(consumed > 0 && static_cast<std::size_t>(consumed) <= rest.size(), "the reader consumed no whole message");
    const auto output = std::span<const std::uint8_t>(data + 8, size - 8).subspan(static_cast<std::size_t>(consumed));

    const Result<ProfileReport> report = app->profile_report(output, clock_hz);
    fuzz::require_error_kind(report, {PackageError::Kind::Invalid}, "Application::profile_report");
    const Result<ProfileReport> expected = reference_report(*app, output, clock_hz);
    if (report != expected) {
        fail("profile_report differs from the reference",
             (report ? std::string("a report") : fuzz::shown(report.error())) + " instead of " +
                 (expected ? std::string("a report") : fuzz::shown(expected.error())));
    }
    const auto viewed = viewed_report(std::span<const std::uint8_t>(data + 8, static_cast<std::size_t>(consumed)),
                                      output, clock_hz);
    if (!report) {
        // Testing viewed first keeps error() from being called on a result that holds a value.
        if (viewed || !(viewed.error() == report.error())) {
            fail("the viewed report does not fail as profile_report",
                 (viewed ? std::string("a report") : fuzz::shown(viewed.error())) + " instead of " +
                     fuzz::shown(report.error()));
        }
        return 0;
    }

    std::vector<std::uint8_t> bytes;
    if (auto written = report->write(bytes); !written) fail("a built report does not write", fuzz::shown(written.error()));
    if (!viewed) fail("the viewed report fails where profile_report succeeds", fuzz::shown(viewed.error()));
    require(*viewed == bytes, "the viewed report's bytes differ from the owned report's");
    const Result<ProfileReport> back = ProfileReport::read(bytes);
    if (!back) fail("a built report does not read back", fuzz::shown(back.error()));
    require(*back == *report, "a built report reads back different");
    return 0;
}
