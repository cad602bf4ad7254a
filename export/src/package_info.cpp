// What `qor-package info` prints of a package: a section at a time, the first entries of each
// long list; or every section as one JSON document with each list whole.
#include <qor_package/export/package_info.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <qor_package/text.hpp>

#include <qor_package/export/analysis_tables.hpp>
#include <qor_package/export/json_codec.hpp>
#include <qor_package/export/number_format.hpp>
#include <qor_package/export/report_summary.hpp>

namespace qor_package {

namespace {

// Taking fmt::format_string lets fmt check the format against the arguments at compile time, so
// the format has to be a constant.
template <class... Args>
void put(ByteSink& out, fmt::format_string<Args...> format, Args&&... args) {
    out.append(fmt::format(format, std::forward<Args>(args)...));
}

// The quotes keep an empty name visible, as "".
std::string quoted(const std::string& text) { return fmt::format("\"{}\"", escape_text(text, TextEscape::terminal)); }

// Entries joined by ", ", the first `limit` of them and a count of the rest.
template <class T>
std::string first_entries(const std::vector<T>& entries, std::size_t limit) {
    const auto shown = std::span(entries).first(std::min(entries.size(), limit));
    // With 10 entries and a limit of 8 the result is eight entries and ", ... 2 more"; at or below
    // the limit no remainder is added, and an empty list gives an empty text.
    if (shown.size() == entries.size()) return fmt::format("{}", fmt::join(shown, ", "));
    return fmt::format("{}, ... {} more", fmt::join(shown, ", "), entries.size() - shown.size());
}

// Prints the first `limit` entries, a line each (print_entry(entry, index)), then
// "<indent>... N more <noun>" for the rest.
template <class T, class PrintEntry>
void print_first(ByteSink& out, const std::vector<T>& entries, std::size_t limit, std::string_view indent,
                 std::string_view noun, PrintEntry print_entry) {
    // The callback also gets the index, for lists whose lines carry a number; the others ignore
    // it.
    for (std::size_t i = 0; i < entries.size() && i < limit; ++i) print_entry(entries[i], i);
    if (entries.size() > limit) put(out, "{}... {} more {}\n", indent, entries.size() - limit, noun);
}

// Batches as slice ranges: [2, 5] -> "0-1, 2-4".
std::string batches(const std::vector<std::uint32_t>& ends) {
    // The ends are exclusive and must increase, as each batch starts where the one before it
    // ended. A batch of one slice prints as a single number: [1, 4] gives "0, 1-3".
    if (ends.empty()) return "none";
    std::vector<std::string> ranges;
    std::uint32_t begin = 0;
    for (const std::uint32_t end : ends) {
        ranges.push_back(end == begin + 1 ? fmt::format("{}", begin) : fmt::format("{}-{}", begin, end - 1));
        begin = end;
    }
    // The limit counts batches here, not slices.
    return first_entries(ranges, list_limit);
}

void print_header(ByteSink& out, std::string_view file, const PackageView& view) {
    put(out, "package      {} ({} bytes)\n", escape_text(file, TextEscape::terminal), with_thousands(view.bytes().size()));
    // Version, target and memory bounds come from the format's constants, not from the view.
    put(out, "format       version {}, target {}, tile memory 0x{:x}..0x{:x} (0x{:x} bytes)\n", package_format_version,
              package_target, tile_memory_base, tile_memory_end, tile_memory_size);
    put(out, "compiler     {}\n", quoted(view.records().compiler_version));
}

// What the tiles table shows of a tile beyond its own fields.
struct TileFigures {
    // Bytes stored in the package for the tile's segments, as against `memory`, which sums the
    // memory the segments take up on the tile.
    std::uint64_t data = 0;
    std::uint64_t memory = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> load_range;  // lowest start, highest end
};

TileFigures tile_figures(const TileImageView& tile) {
    TileFigures figures;
    for (const SegmentView& segment : tile.segments) {
        figures.data += segment.data.size();
        figures.memory += segment.memory_size;
        // The end is exclusive. The first segment sets the range and later ones widen it, in
        // whatever order they come: 0x100 + 0x20 and 0x200 + 0x10 give 0x100..0x210. Gaps between
        // segments lie inside the range, so it can be wider than `memory`. A tile without segments
        // keeps it unset.
        const std::uint32_t end = segment.address + segment.memory_size;
        figures.load_range = figures.load_range ? std::pair{std::min(figures.load_range->first, segment.address),
                                                            std::max(figures.load_range->second, end)}
                                                : std::pair{segment.address, end};
    }
    return figures;
}

void print_tile_row(ByteSink& out, const TileImageView& tile) {
    const TileFigures figures = tile_figures(tile);
    const std::string range = figures.load_range
                                  ? fmt::format("0x{:x}..0x{:x}", figures.load_range->first, figures.load_range->second)
                                  : std::string("-");
    // The column widths must match the heading that print_tiles writes. Addresses are formatted to
    // text first, so that the padding goes before the whole of "0x..." and not between prefix and
    // digits.
    put(out, "  {:>6}  {:>8}  {:>10}  {:>10}  {:<19}  {:>8}  {:>8}  {:>10}\n", tile.physical_tile,
              tile.segments.size(), figures.data, figures.memory, range, fmt::format("0x{:x}", tile.entry_point),
              fmt::format("0x{:x}", tile.command_address), fmt::format("0x{:x}", tile.diagnostic_address));
}

// Goes over the tiles twice, because the summary line with the totals is printed ahead of the
// rows.
void print_tiles(ByteSink& out, std::span<const TileImageView> tiles) {
    std::vector<std::uint32_t> tile_numbers;
    std::uint64_t total_data = 0;
    std::uint64_t total_segments = 0;
    for (const TileImageView& tile : tiles) {
        tile_numbers.push_back(tile.physical_tile);
        total_segments += tile.segments.size();
        for (const SegmentView& segment : tile.segments) total_data += segment.data.size();
    }
    put(out, "\ntiles        {} (physical {}), {} segments, {} data bytes\n", tiles.size(), tile_ranges(tile_numbers),
              total_segments, with_thousands(total_data));
    // Same widths as in print_tile_row; change them together.
    put(out, "  {:>6}  {:>8}  {:>10}  {:>10}  {:<19}  {:>8}  {:>8}  {:>10}\n", "tile", "segments", "data", "memory",
              "load range", "entry", "command", "diagnostic");
    for (const TileImageView& tile : tiles) print_tile_row(out, tile);
}

// Prints one kind of binding; the overload below calls it for inputs, outputs and weights after
// the summary line. No binding is left out, while the slices of each are cut at list_limit.
void print_bindings(ByteSink& out, const char* direction, const std::vector<Binding>& bindings) {
    for (const Binding& binding : bindings) {
        // The binding's size is the sum of its slices, added up in 64 bits.
        std::uint64_t bytes = 0;
        for (const RegionSlice& slice : binding.slices) bytes += slice.size;
        put(out, "  {:<7} {} {} [{}]: {} slices, {} bytes\n", direction, quoted(binding.name),
                  escape_text(binding.dtype, TextEscape::terminal), fmt::join(binding.shape, ", "), binding.slices.size(),
                  with_thousands(bytes));
        print_first(out, binding.slices, list_limit, "            ", "slices", [&out](const RegionSlice& slice, std::size_t) {
            put(out, "            tile {:<5} 0x{:x} + {} bytes, file offset {}\n", slice.tile, slice.tile_address,
                      slice.size, slice.file_offset);
        });
    }
}

void print_bindings(ByteSink& out, const ApplicationView& app) {
    put(out, "\nbindings     {} inputs, {} outputs, {} weights\n", app.inputs.size(), app.outputs.size(),
              app.weights.size());
    print_bindings(out, "input", app.inputs);
    print_bindings(out, "output", app.outputs);
    print_bindings(out, "weight", app.weights);
}

void print_host_slices(ByteSink& out, const char* direction, const std::vector<HostSlice>& slices) {
    // The noun is a temporary string passed as a view. It lives until this call ends, which is
    // enough because print_first does not keep it.
    print_first(out, slices, list_limit, "      ", fmt::format("{} slices", direction),
                [&out, direction](const HostSlice& slice, std::size_t i) {
                    // The index printed is the one that the batch ranges in the call's line refer
                    // to: batch "2-4" covers the slices numbered 2, 3 and 4.
                    put(out, "      {} {}: page {} offset {} + {} bytes, file offset {}\n", direction, i, slice.page,
                              slice.page_offset, slice.size, slice.file_offset);
                });
}

void print_host_exchange(ByteSink& out, const HostExchange& host) {
    put(out, "\nhost         {} pages, {} calls, command word at page {} offset {}, startup mark 0x{:x}\n",
              host.pages.size(), host.calls.size(), host.command_page, host.command_offset, host.startup_mark);
    // Pages and the attach order get twice the usual limit; the calls further down have no limit,
    // though their slices do.
    print_first(out, host.pages, list_limit * 2, "  ", "pages", [&out](const HostPage& page, std::size_t) {
        put(out, "  page {:<5} {} bytes\n", page.index, with_thousands(page.size));
    });
    put(out, "  attach order [{}]\n", first_entries(host.attach_order, list_limit * 2));
    for (const HostCall& call : host.calls) {
        // The slice counts here are of the full lists, and the batches are given as ranges of
        // slice indexes, counted from 0 for inputs and outputs separately.
        put(out, 
            "  call {}: command {}, phases {}, {} invocations, {} inputs in batches {}, "
            "{} outputs in batches {}\n",
            quoted(call.name), call.command, call.phases, call.invocations, call.inputs.size(),
            batches(call.input_batch_ends), call.outputs.size(), batches(call.output_batch_ends));
        print_host_slices(out, "input", call.inputs);
        print_host_slices(out, "output", call.outputs);
    }
}

void print_entry_points_and_configuration(ByteSink& out, const ApplicationView& app) {
    put(out, "\nentry points {}\n", app.entry_points.size());
    // Entry points are listed in full, unlike the config writes below.
    for (const EntryPoint& entry : app.entry_points) {
        put(out, "  {}: command {}, external syncs {}\n", quoted(entry.name), entry.command, entry.external_syncs);
    }
    put(out, "device config {} writes\n", app.device_config_writes.size());
    print_first(out, app.device_config_writes, list_limit, "  ", "writes", [&out](const DeviceConfigWrite& write, std::size_t) {
        put(out, "  [0x{:x}] = 0x{:x}\n", write.offset, write.value);
    });
}

// What the profile plan section shows: counted from what the view's check kept of each plan
// (ProfilePlanOutline), so that the plans themselves are not read again.
struct PlanFigures {
    std::vector<std::uint32_t> tiles;
    std::uint64_t steps = 0;
    // Starts at the largest value so that the first plan lowers it. Without plans it keeps that
    // value and means nothing, so test `tiles` for empty before showing it.
    std::size_t fewest = std::numeric_limits<std::size_t>::max();  // steps of a plan
    std::size_t most = 0;
    // Step counts indexed by step kind, in the order that step_kind_label and the names of
    // ProfileStepKind use.
    std::array<std::uint64_t, step_kind_count> kinds{};
    std::uint64_t activities = 0;
    bool cycle_binding = false;  // an output binding "profile.cycles"
};

// Serves the text and the JSON output, so both report the same counts. Without plans the sums stay
// 0 and `tiles` stays empty.
PlanFigures plan_figures(const PackageView& view) {
    PlanFigures figures;
    for (const ProfilePlanOutline& plan : view.profile_plans()) {
        figures.tiles.push_back(plan.physical_tile);
        figures.steps += plan.steps;
        figures.fewest = std::min<std::size_t>(figures.fewest, plan.steps);
        figures.most = std::max<std::size_t>(figures.most, plan.steps);
        // Bounded by both arrays, so that neither is read past its end should their lengths
        // differ.
        for (std::size_t k = 0; k < figures.kinds.size() && k < plan.steps_by_kind.size(); ++k) {
            figures.kinds[k] += plan.steps_by_kind[k];
        }
        figures.activities += plan.exchange_activities;
    }
    // Looked up among the package's outputs and independent of the plans: it can be true with no
    // plan present.
    figures.cycle_binding = std::ranges::any_of(view.records().outputs, [](const Binding& binding) {
        return binding.name == cycle_profile_binding_name;
    });
    return figures;
}

void print_profile_plan(ByteSink& out, const PackageView& view) {
    const PlanFigures plan = plan_figures(view);
    // Has to come first, as the range of steps per tile has no meaning without a plan.
    if (plan.tiles.empty()) {
        put(out, "\nprofile plan none\n");
        return;
    }
    // One number when the plans agree, else a range: plans of 3 and 5 steps give "3-5".
    const std::string per_tile =
        plan.fewest == plan.most ? fmt::format("{}", plan.most) : fmt::format("{}-{}", plan.fewest, plan.most);
    put(out, "\nprofile plan {} tiles (physical {}), {} steps ({} per tile), {} exchange activities\n",
              plan.tiles.size(), tile_ranges(plan.tiles), plan.steps, per_tile, plan.activities);
    std::vector<std::string> by_kind;
    // Kinds that no plan uses are listed too, with a count of 0, so the line keeps the same
    // entries for each package that has plans.
    for (std::size_t k = 0; k < plan.kinds.size(); ++k) {
        by_kind.push_back(fmt::format("{} {}", plan.kinds[k], step_kind_label(k)));
    }
    put(out, "  steps by kind: {}\n", fmt::join(by_kind, ", "));
    // The binding name is spelled out here, while plan_figures compares with
    // cycle_profile_binding_name; a change of that constant needs this text changed as well.
    put(out, "  cycle counters: {}\n",
              plan.cycle_binding ? "output binding \"profile.cycles\"" : "no \"profile.cycles\" output binding");
}

void print_debug_map(ByteSink& out, const ApplicationView& app) {
    put(out, "\ndebug map    {} symbols, {} regions\n", app.debug_symbols.size(), app.debug_regions.size());
    print_first(out, app.debug_symbols, list_limit, "  ", "symbols", [&out](const DebugSymbol& symbol, std::size_t) {
        put(out, "  symbol {} at 0x{:x}\n", quoted(symbol.name), symbol.address);
    });
    print_first(out, app.debug_regions, list_limit, "  ", "regions", [&out](const DebugRegion& region, std::size_t) {
        // One value of physical_tile is a marker for a region not tied to a tile; printed as a
        // number it would look like a real tile.
        put(out, "  region {} on {}: 0x{:x} + {} bytes\n", quoted(region.name),
                  region.physical_tile == debug_region_any_tile ? std::string("any tile")
                                                                : fmt::format("tile {}", region.physical_tile),
                  region.address, region.size);
    });
}

}  // namespace

// The order of the calls is the order of the sections. The printers share no state beyond the view
// and the sink, so a section can be moved or added without touching the others.
void write_package_info(const PackageView& view, std::string_view file, ByteSink& out) {
    const ApplicationView& app = view.records();
    print_header(out, file, view);
    print_tiles(out, view.tiles());
    print_bindings(out, app);
    print_host_exchange(out, app.host_exchange);
    print_entry_points_and_configuration(out, app);
    print_profile_plan(out, view);
    print_debug_map(out, app);
}

// Applies no list_limit, in contrast to the text form. It closes its object but does not call
// json.finish(), which leaves ending the document to the caller.
void write_package_info_json(const PackageView& view, std::string_view file, JsonWriter& json) {
    const ApplicationView& app = view.records();
    json.begin_object();
    json.member("file", file);
    // The braces fix the integer width that is written and refuse a narrowing conversion at
    // compile time.
    json.member("file_bytes", std::uint64_t{view.bytes().size()});
    json.key("format");
    json.begin_object();
    json.member("version", std::uint32_t{package_format_version});
    json.member("target", std::string_view(package_target));
    json.member("tile_memory_base", std::uint32_t{tile_memory_base});
    json.member("tile_memory_size", std::uint32_t{tile_memory_size});
    json.end_object();
    json.member("compiler_version", app.compiler_version);
    json.key("tiles");
    json.begin_array();
    for (const TileImageView& tile : view.tiles()) {
        const TileFigures figures = tile_figures(tile);
        json.begin_object();
        json.member("physical_tile", tile.physical_tile);
        json.member("segments", std::uint64_t{tile.segments.size()});
        json.member("data_bytes", figures.data);
        json.member("memory_bytes", figures.memory);
        json.key("load_start");
        // Both load keys are present for every tile; without segments they are null, where the
        // text form shows "-".
        figures.load_range ? json.value(figures.load_range->first) : json.null();
        json.key("load_end");
        figures.load_range ? json.value(figures.load_range->second) : json.null();
        json.member("entry_point", tile.entry_point);
        json.member("command_address", tile.command_address);
        json.member("diagnostic_address", tile.diagnostic_address);
        json.end_object();
    }
    json.end_array();
    // Pairs a key with a pointer, so that looping over the braced list copies no bindings. The
    // braces need one common type, so this works as long as the three lists have the same type.
    for (const auto& [name, bindings] : {std::pair{"inputs", &app.inputs}, std::pair{"outputs", &app.outputs},
                                         std::pair{"weights", &app.weights}}) {
        json.key(name);
        write_json(json, std::span<const Binding>(*bindings));
    }
    json.key("host_exchange");
    write_json(json, app.host_exchange);
    json.key("entry_points");
    write_json(json, std::span<const EntryPoint>(app.entry_points));
    json.key("device_config_writes");
    write_json(json, std::span<const DeviceConfigWrite>(app.device_config_writes));
    // A package without plans still gets this object, with an empty tile array and counts of 0,
    // where the text form prints "none". The fewest and most steps per tile are left out.
    const PlanFigures plan = plan_figures(view);
    json.key("profile_plan");
    json.begin_object();
    json.key("physical_tiles");
    json.begin_array(true);
    for (const std::uint32_t tile : plan.tiles) json.value(tile);
    json.end_array();
    json.member("steps", plan.steps);
    json.key("steps_by_kind");
    json.begin_object();
    // Uses the enumerant names as keys, not the labels of the text form. The names are indexed by
    // k, so there must be at least as many as there are kinds.
    for (std::size_t k = 0; k < plan.kinds.size(); ++k) json.member(Enumerants<ProfileStepKind>::names[k], plan.kinds[k]);
    json.end_object();
    json.member("exchange_activities", plan.activities);
    json.member("cycle_counter_binding", plan.cycle_binding);
    json.end_object();
    // The debug lists are written with their records' own JSON form, so a region's tile is not
    // replaced by "any tile" here as print_debug_map does.
    json.key("debug_symbols");
    write_json(json, std::span<const DebugSymbol>(app.debug_symbols));
    json.key("debug_regions");
    write_json(json, std::span<const DebugRegion>(app.debug_regions));
    json.end_object();
}


}  // namespace qor_package
