// `qor-package info`: what a package holds, at a glance.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <span>
#include <string>

#include "command_support.hpp"
#include "commands.hpp"
#include "json_codec.hpp"
#include "number_format.hpp"
#include "terminal.hpp"

namespace qor_package::cli {

namespace {

// Lists longer than this show their first entries and a count of the rest.
constexpr std::size_t list_limit = 8;

// Control characters are escaped before the quotes go on, so text from a package cannot steer the
// terminal.
std::string quoted(const std::string& text) { return fmt::format("\"{}\"", escape_control(text)); }

// Entries joined by ", ", the first `limit` of them and a count of the rest.
template <class T>
std::string first_entries(const std::vector<T>& entries, std::size_t limit) {
    // The minimum keeps first() inside the list. Ten entries with a limit of 8 give eight of them
    // and "... 2 more"; an empty list gives empty text.
    const auto shown = std::span(entries).first(std::min(entries.size(), limit));
    if (shown.size() == entries.size()) return fmt::format("{}", fmt::join(shown, ", "));
    return fmt::format("{}, ... {} more", fmt::join(shown, ", "), entries.size() - shown.size());
}

}  // namespace

// Takes its own copy, as it sorts it. {5, 1, 2, 3} becomes "1-3, 5"; a number given twice is
// listed twice, since a run grows only by steps of one.
std::string tile_ranges(std::vector<std::uint32_t> tiles) {
    std::sort(tiles.begin(), tiles.end());
    std::vector<std::string> runs;
    for (std::size_t i = 0; i < tiles.size();) {
        // The last index of the run that starts at i; the outer loop has no increment because i
        // jumps past the whole run below.
        std::size_t j = i;
        while (j + 1 < tiles.size() && tiles[j + 1] == tiles[j] + 1) ++j;
        // Tested before a run is added, so exactly eight runs are shown in full and the dots
        // appear only when a ninth exists.
        if (runs.size() == list_limit) {
            runs.emplace_back("...");
            break;
        }
        runs.push_back(j == i ? fmt::format("{}", tiles[i]) : fmt::format("{}-{}", tiles[i], tiles[j]));
        i = j + 1;
    }
    return fmt::format("{}", fmt::join(runs, ", "));
}

namespace {

// Batches as slice ranges: [2, 5] -> "0-1, 2-4".
std::string batches(const std::vector<std::uint32_t>& ends) {
    // `ends` holds the index after each batch's last slice. The ends must rise strictly, since a
    // batch starts where the one before it ended.
    if (ends.empty()) return "none";
    std::vector<std::string> ranges;
    std::uint32_t begin = 0;
    for (const std::uint32_t end : ends) {
        // A batch of one slice is shown as a single number: [1, 4] gives "0, 1-3".
        ranges.push_back(end == begin + 1 ? fmt::format("{}", begin) : fmt::format("{}-{}", begin, end - 1));
        begin = end;
    }
    return first_entries(ranges, list_limit);
}

void print_bindings(const char* direction, const std::vector<Binding>& bindings) {
    for (const Binding& binding : bindings) {
        // Summed over all the slices, including those the list below cuts off.
        std::uint64_t bytes = 0;
        for (const RegionSlice& slice : binding.slices) bytes += slice.size;
        fmt::print("  {:<7} {} {} [{}]: {} slices, {} bytes\n", direction, quoted(binding.name),
                   escape_control(binding.dtype), fmt::join(binding.shape, ", "), binding.slices.size(),
                   with_thousands(bytes));
        for (std::size_t i = 0; i < binding.slices.size(); ++i) {
            if (i == list_limit) {
                // Here i is the number of slices already printed, so the difference is what is
                // left: 11 slices end with "3 more".
                fmt::print("            ... {} more slices\n", binding.slices.size() - i);
                break;
            }
            const RegionSlice& slice = binding.slices[i];
            fmt::print("            tile {:<5} 0x{:x} + {} bytes, file offset {}\n", slice.tile,
                       slice.tile_address, slice.size, slice.file_offset);
        }
    }
}

// Prints the index of each slice, counted from 0 as in the ranges of batches(), so a reader can
// tell which batch a slice belongs to.
void print_host_slices(const char* direction, const std::vector<HostSlice>& slices) {
    for (std::size_t i = 0; i < slices.size(); ++i) {
        if (i == list_limit) {
            fmt::print("      ... {} more {} slices\n", slices.size() - i, direction);
            break;
        }
        const HostSlice& slice = slices[i];
        fmt::print("      {} {}: page {} offset {} + {} bytes, file offset {}\n", direction, i, slice.page,
                   slice.page_offset, slice.size, slice.file_offset);
    }
}

}  // namespace

// Prints the sections in a fixed order and returns exit_ok. A package that does not load is
// reported before the first line is printed, and the reporter's result becomes the exit status.
int run_info(const std::string& file) {
    const Reporter reporter(false);
    auto package = load_package(file);
    if (!package) return reporter.fail(file, package.error());
    const Application& app = package->view.records();  // all but the tiles
    // Both this span and `app` look into `package`, which therefore has to stay alive until the
    // last line is printed.
    const std::span<const TileImageView> tiles = package->view.tiles();

    fmt::print("package      {} ({} bytes)\n", escape_control(display_path(file)),
               with_thousands(package->view.bytes().size()));
    fmt::print("format       version {}, target {}, tile memory 0x{:x}..0x{:x} (0x{:x} bytes)\n",
               package_format_version, package_target, tile_memory_base, tile_memory_end, tile_memory_size);
    fmt::print("compiler     {}\n", quoted(app.compiler_version));

    // Tiles.
    std::vector<std::uint32_t> tile_numbers;
    // The summary line stands above the table, so the totals need a pass of their own before the
    // rows are printed.
    std::uint64_t total_data = 0;
    std::uint64_t total_segments = 0;
    for (const TileImageView& tile : tiles) {
        tile_numbers.push_back(tile.physical_tile);
        total_segments += tile.segments.size();
        for (const SegmentView& segment : tile.segments) total_data += segment.data.size();
    }
    fmt::print("\ntiles        {} (physical {}), {} segments, {} data bytes\n", tiles.size(),
               tile_ranges(tile_numbers), total_segments, with_thousands(total_data));
    fmt::print("  {:>6}  {:>8}  {:>10}  {:>10}  {:<19}  {:>8}  {:>8}  {:>10}\n", "tile", "segments",
               "data", "memory", "load range", "entry", "command", "diagnostic");
    for (const TileImageView& tile : tiles) {
        // `data` adds up the bytes stored for the tile's segments, `memory` the sizes they take up
        // on the tile.
        std::uint64_t data = 0;
        std::uint64_t memory = 0;
        // Opposite extremes, so the first segment sets both. Segments of 0x20 bytes at 0x100 and
        // 0x40 bytes at 0x200 give 0x100..0x240: the end is exclusive and the gap between them is
        // included.
        std::uint32_t low = std::numeric_limits<std::uint32_t>::max();
        std::uint32_t high = 0;
        for (const SegmentView& segment : tile.segments) {
            data += segment.data.size();
            memory += segment.memory_size;
            low = std::min(low, segment.address);
            high = std::max(high, segment.address + segment.memory_size);
        }
        // With no segments the extremes are still in place and would print as a meaningless range.
        const std::string range = tile.segments.empty() ? std::string("-") : fmt::format("0x{:x}..0x{:x}", low, high);
        // The widths repeat those of the heading and must change with them. Addresses are made
        // into text first, so that the padding counts the "0x" as well.
        fmt::print("  {:>6}  {:>8}  {:>10}  {:>10}  {:<19}  {:>8}  {:>8}  {:>10}\n", tile.physical_tile,
                   tile.segments.size(), data, memory, range, fmt::format("0x{:x}", tile.entry_point),
                   fmt::format("0x{:x}", tile.command_address), fmt::format("0x{:x}", tile.diagnostic_address));
    }

    // Bindings.
    fmt::print("\nbindings     {} inputs, {} outputs, {} weights\n", app.inputs.size(), app.outputs.size(),
               app.weights.size());
    print_bindings("input", app.inputs);
    print_bindings("output", app.outputs);
    print_bindings("weight", app.weights);

    // Host exchange.
    const HostExchange& host = app.host_exchange;
    fmt::print("\nhost         {} pages, {} calls, command word at page {} offset {}, startup mark 0x{:x}\n",
               host.pages.size(), host.calls.size(), host.command_page, host.command_offset, host.startup_mark);
    for (std::size_t i = 0; i < host.pages.size(); ++i) {
        // Pages and the attach order get twice the usual limit, sixteen entries.
        if (i == list_limit * 2) {
            fmt::print("  ... {} more pages\n", host.pages.size() - i);
            break;
        }
        fmt::print("  page {:<5} {} bytes\n", host.pages[i].index, with_thousands(host.pages[i].size));
    }
    fmt::print("  attach order [{}]\n", first_entries(host.attach_order, list_limit * 2));
    // Calls are listed in full; it is their batches and slices that are cut at the limit.
    for (const HostCall& call : host.calls) {
        fmt::print("  call {}: command {}, phases {}, {} invocations, {} inputs in batches {}, "
                   "{} outputs in batches {}\n",
                   quoted(call.name), call.command, call.phases, call.invocations, call.inputs.size(),
                   batches(call.input_batch_ends), call.outputs.size(), batches(call.output_batch_ends));
        print_host_slices("input", call.inputs);
        print_host_slices("output", call.outputs);
    }

    // Entry points and device configuration.
    fmt::print("\nentry points {}\n", app.entry_points.size());
    // Entry points are not shortened either, unlike the device writes below.
    for (const EntryPoint& entry : app.entry_points) {
        fmt::print("  {}: command {}, external syncs {}\n", quoted(entry.name), entry.command,
                   entry.external_syncs);
    }
    fmt::print("device config {} writes\n", app.device_config_writes.size());
    for (std::size_t i = 0; i < app.device_config_writes.size(); ++i) {
        if (i == list_limit) {
            fmt::print("  ... {} more writes\n", app.device_config_writes.size() - i);
            break;
        }
        fmt::print("  [0x{:x}] = 0x{:x}\n", app.device_config_writes[i].offset, app.device_config_writes[i].value);
    }

    // Profile plan.
    std::uint64_t steps = 0;
    // One counter per step kind, indexed by the kind's numeric value. The line that prints them
    // names the kinds by position, so it depends on the order of the enumeration.
    std::array<std::uint64_t, 4> kinds{};
    std::uint64_t activities = 0;
    // Starts at the maximum so that the first plan sets it; it is printed only when there is at
    // least one plan.
    std::size_t fewest = std::numeric_limits<std::size_t>::max();
    std::size_t most = 0;
    std::vector<std::uint32_t> profiled;
    for (const TileProfilePlan& plan : app.profile_tiles) {
        profiled.push_back(plan.physical_tile);
        steps += plan.steps.size();
        fewest = std::min(fewest, plan.steps.size());
        most = std::max(most, plan.steps.size());
        for (const ProfileStep& step : plan.steps) {
            const auto kind = static_cast<std::size_t>(step.kind);
            // The check keeps a kind outside the table from writing past its end. Such a step
            // still counts in `steps`, so the kinds can add up to less than the total.
            if (kind < kinds.size()) ++kinds[kind];
            activities += step.exchange_activities.size();
        }
    }
    if (app.profile_tiles.empty()) {
        fmt::print("\nprofile plan none\n");
    } else {
        // One number when the tiles agree, such as "12", otherwise the range, such as "3-12".
        const std::string per_tile = fewest == most ? fmt::format("{}", most) : fmt::format("{}-{}", fewest, most);
        fmt::print("\nprofile plan {} tiles (physical {}), {} steps ({} per tile), {} exchange activities\n",
                   app.profile_tiles.size(), tile_ranges(profiled), steps, per_tile, activities);
        fmt::print("  steps by kind: {} exchange, {} compute, {} synchronization, {} idle\n", kinds[0],
                   kinds[1], kinds[2], kinds[3]);
        // Looks for an exact name among the outputs alone; an input or weight of that name does
        // not count.
        const bool has_cycle_binding = std::any_of(app.outputs.begin(), app.outputs.end(), [](const Binding& b) {
            return b.name == cycle_profile_binding_name;
        });
        fmt::print("  cycle counters: {}\n", has_cycle_binding ? "output binding \"profile.cycles\""
                                                                : "no \"profile.cycles\" output binding");
    }

    // Debug map.
    fmt::print("\ndebug map    {} symbols, {} regions\n", app.debug_symbols.size(), app.debug_regions.size());
    // The heading above gives the full counts, so symbols and regions can both stop at the limit
    // without hiding how many there are.
    for (std::size_t i = 0; i < app.debug_symbols.size(); ++i) {
        if (i == list_limit) {
            fmt::print("  ... {} more symbols\n", app.debug_symbols.size() - i);
            break;
        }
        fmt::print("  symbol {} at 0x{:x}\n", quoted(app.debug_symbols[i].name), app.debug_symbols[i].address);
    }
    for (std::size_t i = 0; i < app.debug_regions.size(); ++i) {
        if (i == list_limit) {
            fmt::print("  ... {} more regions\n", app.debug_regions.size() - i);
            break;
        }
        const DebugRegion& region = app.debug_regions[i];
        // The value that stands for any tile is put into words, as it would otherwise read like a
        // real tile number. Both branches are strings because the conditional needs one type.
        fmt::print("  region {} on {}: 0x{:x} + {} bytes\n", quoted(region.name),
                   region.physical_tile == debug_region_any_tile ? std::string("any tile")
                                                                 : fmt::format("tile {}", region.physical_tile),
                   region.address, region.size);
    }
    // Hands over what stdio still holds before the command returns its status.
    std::fflush(stdout);
    return exit_ok;
}

}  // namespace qor_package::cli
