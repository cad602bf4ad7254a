// Application::read (and PackageView, through read_package of package_core.hpp): one package
// message from the start of a source, its header checked, every list decoded in root pointer
// order, the result validated.
//
// Which fault wins when a message holds several is fixed by the decoding order: the header
// (format_version, then target's UTF-8, then target, tile_memory_base, tile_memory_size),
// compiler_version, then the lists in pointer order, each element completely (nested lists
// included) before the next, and within an element the field order listed at each decoder.
// Data fields beyond a struct's data section read as their defaults (the generated getters
// do that); enumerations are read as raw numbers and checked before conversion. Each pointer
// is read once: every read is charged against the traversal limit of wire_io.
#include <capnp/any.h>

#include <istream>

#include "invalid_messages.hpp"
#include "package_core.hpp"
#include "profile_step_codec.hpp"
#include "segment_lists.hpp"
#include "qor_package/log.hpp"
#include "wire_io.hpp"

// Evaluates `expression`, a Result<void>; returns its error from the enclosing function.
#define QOR_PACKAGE_TRY(expression)                                                             \
    do {                                                                                        \
        auto try_result_ = (expression);                                                        \
        if (!try_result_) return std::unexpected(std::move(try_result_.error()));               \
    } while (false)

namespace qor_package {

namespace {

using wire_io::decode_list;
using wire_io::read_text;

// Each decoder fills a default-constructed record, reading its fields in the order listed.

std::vector<std::uint32_t> read_u32_list(capnp::List<std::uint32_t>::Reader list) {
    std::vector<std::uint32_t> out;
    out.reserve(list.size());
    for (const std::uint32_t value : list) out.push_back(value);
    return out;
}

// address, memory_size, data, flags. A Segment copies its data; a SegmentView keeps a span
// into the message.
template <class SegmentRecord>
void decode_segment(wire::Segment::Reader in, SegmentRecord& out) {
    out.address = in.getAddress();
    out.memory_size = in.getMemorySize();
    const capnp::Data::Reader data = in.getData();
    if constexpr (std::is_same_v<SegmentRecord, SegmentView>) {
        out.data = std::span<const std::uint8_t>(data.begin(), data.size());
    } else {
        out.data.assign(data.begin(), data.end());
    }
    out.flags = in.getFlags();
}

// physical_tile, entry_point, command_address, diagnostic_address, then segments, unless
// they were read already (`read_segments`).
template <TileRecord Tile>
void decode_tile(wire::TileImage::Reader in, Tile& out, decltype(Tile::segments)* read_segments) {
    out.physical_tile = in.getPhysicalTile();
    out.entry_point = in.getEntryPoint();
    out.command_address = in.getCommandAddress();
    out.diagnostic_address = in.getDiagnosticAddress();
    if (read_segments != nullptr) {
        out.segments = std::move(*read_segments);
    } else {
        decode_list(in.getSegments(), out.segments, decode_segment<typename decltype(Tile::segments)::value_type>);
    }
}

// tile, tile_address, file_offset, size.
void decode_region_slice(wire::RegionSlice::Reader in, RegionSlice& out) {
    out = {.tile = in.getTile(), .tile_address = in.getTileAddress(), .file_offset = in.getFileOffset(),
           .size = in.getSize()};
}

// name, dtype, shape, slices.
Result<void> decode_binding(wire::Binding::Reader in, Binding& out) {
    QOR_PACKAGE_TRY(read_text(in.getName(), out.name));
    QOR_PACKAGE_TRY(read_text(in.getDtype(), out.dtype));
    out.shape = read_u32_list(in.getShape());
    decode_list(in.getSlices(), out.slices, decode_region_slice);
    return {};
}

// index, size.
void decode_host_page(wire::HostPage::Reader in, HostPage& out) {
    out = {.index = in.getIndex(), .size = in.getSize()};
}

// page, page_offset, file_offset, size.
void decode_host_slice(wire::HostSlice::Reader in, HostSlice& out) {
    out = {.page = in.getPage(), .page_offset = in.getPageOffset(), .file_offset = in.getFileOffset(),
           .size = in.getSize()};
}

// name, command, phases, invocations, inputs, outputs, input_batch_ends, output_batch_ends.
Result<void> decode_host_call(wire::HostCall::Reader in, HostCall& out) {
    QOR_PACKAGE_TRY(read_text(in.getName(), out.name));
    out.command = in.getCommand();
    out.phases = in.getPhases();
    out.invocations = in.getInvocations();  // the stored word XOR 1; 1 when beyond the data section
    decode_list(in.getInputs(), out.inputs, decode_host_slice);
    decode_list(in.getOutputs(), out.outputs, decode_host_slice);
    out.input_batch_ends = read_u32_list(in.getInputBatchEnds());
    out.output_batch_ends = read_u32_list(in.getOutputBatchEnds());
    return {};
}

// startup_mark, command_page, command_offset, pages, attach_order, then calls. A null or
// absent pointer reads as the all-default struct.
Result<void> decode_host_exchange(wire::HostExchange::Reader in, HostExchange& out) {
    out.startup_mark = in.getStartupMark();
    out.command_page = in.getCommandPage();
    out.command_offset = in.getCommandOffset();
    decode_list(in.getPages(), out.pages, decode_host_page);
    out.attach_order = read_u32_list(in.getAttachOrder());
    return decode_list(in.getCalls(), out.calls, decode_host_call);
}

// name, command, external_syncs.
Result<void> decode_entry_point(wire::EntryPoint::Reader in, EntryPoint& out) {
    QOR_PACKAGE_TRY(read_text(in.getName(), out.name));
    out.command = in.getCommand();
    out.external_syncs = in.getExternalSyncs();
    return {};
}

// offset, value.
void decode_config_write(wire::DeviceConfigWrite::Reader in, DeviceConfigWrite& out) {
    out = {.offset = in.getOffset(), .value = in.getValue()};
}

// physical_tile, then steps. The steps are decoded over those `out` holds, each overwritten
// whole, so a plan decoded again and again keeps the storage of its texts and lists.
// `plan_reached`, when set, sees where the steps start before they are decoded.
Result<void> decode_plan(wire::TileProfilePlan::Reader in, TileProfilePlan& out, const PlanReached& plan_reached = {}) {
    out.physical_tile = in.getPhysicalTile();
    const auto steps = in.getSteps();
    if (plan_reached && steps.size() != 0) plan_reached(capnp::AnyStruct::Reader(steps[0]).getDataSection().begin());
    out.steps.resize(steps.size());
    for (unsigned k = 0; k < steps.size(); ++k) QOR_PACKAGE_TRY(decode_profile_step(steps[k], out.steps[k]));
    return {};
}

// The plans decoded one at a time into `scratch` and summarized into `summaries`.
Result<void> summarize_plans(capnp::List<wire::TileProfilePlan>::Reader plans, std::vector<PlanSummary>& summaries,
                             const PlanReached& plan_reached) {
    TileProfilePlan scratch;
    return decode_list(plans, summaries, [&](wire::TileProfilePlan::Reader in, PlanSummary& out) -> Result<void> {
        QOR_PACKAGE_TRY(decode_plan(in, scratch, plan_reached));
        out = summarize_plan(scratch);
        return {};
    });
}

// name, address.
Result<void> decode_debug_symbol(wire::DebugSymbol::Reader in, DebugSymbol& out) {
    QOR_PACKAGE_TRY(read_text(in.getName(), out.name));
    out.address = in.getAddress();
    return {};
}

// physical_tile, address, size, name.
Result<void> decode_debug_region(wire::DebugRegion::Reader in, DebugRegion& out) {
    out.physical_tile = in.getPhysicalTile();
    out.address = in.getAddress();
    out.size = in.getSize();
    return read_text(in.getName(), out.name);
}

// `segment_lists`, when given, holds the segments of every tile in order, read already;
// `plans_checked`: the profile plans were checked already (quick_check_plans) and are not read.
template <TileRecord Tile>
Result<void> decode_package(capnp::MessageReader& message, BasicApplication<Tile>& app,
                            const PackageDecoding<Tile>& decoding,
                            std::vector<decltype(Tile::segments)>* segment_lists, bool plans_checked = false) {
    const auto root = message.getRoot<wire::Application>();

    // The generated getters read 0 for a field beyond the data section, and 0 is never a
    // valid header value: a short data section fails the same checks.
    if (root.getFormatVersion() != package_format_version) {
        return std::unexpected(invalid::make<InvalidRule::incompatible_package_header>());
    }
    std::string target;
    QOR_PACKAGE_TRY(read_text(root.getTarget(), target));
    if (target != package_target || root.getTileMemoryBase() != tile_memory_base ||
        root.getTileMemorySize() != tile_memory_size) {
        return std::unexpected(invalid::make<InvalidRule::incompatible_package_header>());
    }

    QOR_PACKAGE_TRY(read_text(root.getCompilerVersion(), app.compiler_version));
    decode_list(root.getTiles(), app.tiles, [&, index = std::size_t{0}](wire::TileImage::Reader in, Tile& out) mutable {
        decode_tile(in, out, segment_lists != nullptr ? &(*segment_lists)[index++] : nullptr);
        if (decoding.tile_decoded) decoding.tile_decoded(out);
    });
    QOR_PACKAGE_TRY(decode_list(root.getInputs(), app.inputs, decode_binding));
    QOR_PACKAGE_TRY(decode_list(root.getOutputs(), app.outputs, decode_binding));
    QOR_PACKAGE_TRY(decode_list(root.getWeights(), app.weights, decode_binding));
    QOR_PACKAGE_TRY(decode_host_exchange(root.getHostExchange(), app.host_exchange));
    QOR_PACKAGE_TRY(decode_list(root.getEntryPoints(), app.entry_points, decode_entry_point));
    decode_list(root.getDeviceConfigWrites(), app.device_config_writes, decode_config_write);
    if (plans_checked) {
        // Checked where they lie, and charged for.
    } else if (decoding.plan_summaries != nullptr) {
        QOR_PACKAGE_TRY(summarize_plans(root.getProfileTiles(), *decoding.plan_summaries, decoding.plan_reached));
    } else {
        const auto decode = [](wire::TileProfilePlan::Reader in, TileProfilePlan& out) { return decode_plan(in, out); };
        QOR_PACKAGE_TRY(decode_list(root.getProfileTiles(), app.profile_tiles, decode));
    }
    QOR_PACKAGE_TRY(decode_list(root.getDebugSymbols(), app.debug_symbols, decode_debug_symbol));
    QOR_PACKAGE_TRY(decode_list(root.getDebugRegions(), app.debug_regions, decode_debug_region));
    return {};
}

// Decodes the message into `app`. A view that leaves its plans in the message checks them
// where they lie first (quick_check_plans), and a view of a file reads the tiles' segment lists
// with pread where it can (the mapping is then not touched there, so `tile_decoded` has nothing
// to see); the message layer then decodes the rest, charged what it would have been charged for
// those. Should that fail, or either not decide, the message is decoded again the ordinary way,
// which reports the fault exactly as for any other source.
template <TileRecord Tile>
Result<void> decode_package_message(const wire_io::MessageWords& message, BasicApplication<Tile>& app,
                                    const PackageDecoding<Tile>& decoding) {
    // Starts a decoding afresh, with what an earlier attempt summarized dropped.
    const auto fresh = [&] {
        app = BasicApplication<Tile>();
        if (decoding.plan_summaries != nullptr) decoding.plan_summaries->clear();
    };
    if constexpr (std::is_same_v<Tile, TileImageView>) {
        std::optional<CheckedPlans> plans;
        if (decoding.plan_summaries != nullptr) {
            plans = quick_check_plans(message, decoding.plan_reached, decoding.jobs);
        }
        std::optional<SegmentLists> lists;
        if (decoding.file >= 0) lists = read_segment_lists(decoding.file, message);
        const std::uint64_t limit = wire_io::reader_options(message.words().size()).traversalLimitInWords;
        const std::uint64_t plan_words = plans ? plans->charged_words : 0;
        const std::uint64_t list_words = lists ? lists->charged_words : 0;
        if ((plans || lists) && plan_words <= limit && list_words <= limit - plan_words) {
            PackageDecoding<Tile> rest{.plan_summaries = decoding.plan_summaries, .plan_reached = decoding.plan_reached};
            if (!lists) rest.tile_decoded = decoding.tile_decoded;
            const auto decode = [&](capnp::MessageReader& reader) {
                return decode_package(reader, app, rest, lists ? &lists->tiles : nullptr, plans.has_value());
            };
            auto decoded = wire_io::decode_message(message, decode, plan_words + list_words);
            if (decoded) {
                if (plans) {
                    *decoding.plan_summaries = std::move(plans->summaries);
                    if (decoding.plan_words != nullptr) *decoding.plan_words = std::move(plans->words);
                }
                return decoded;
            }
            fresh();
        }
    }
    return wire_io::decode_message(message, [&](capnp::MessageReader& reader) {
        return decode_package<Tile>(reader, app, decoding, nullptr);
    });
}

}  // namespace

template <TileRecord Tile, class Source>
Result<wire_io::MessageWords> read_package(Source& source, BasicApplication<Tile>& app,
                                           const PackageDecoding<Tile>& decoding) {
    if (log::enabled(log::Level::info)) log::emit(log::Level::info, "reading application package", {});
    auto message = wire_io::take_message(source);
    if (!message) return message;
    auto decoded = decode_package_message(*message, app, decoding);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto valid = decoding.plan_summaries != nullptr ? validate_package(app, *decoding.plan_summaries)
                                                    : validate_package(app);
    if (!valid) return std::unexpected(std::move(valid.error()));
    if (log::enabled(log::Level::info)) {
        log::emit(log::Level::info, "application package read",
                  {{"tiles", static_cast<std::uint64_t>(app.tiles.size())}, {"compiler", app.compiler_version}});
    }
    return message;
}

template Result<wire_io::MessageWords> read_package(std::span<const std::uint8_t>&, ApplicationView&,
                                                    const PackageDecoding<TileImageView>&);

Result<void> decode_profile_plan(const wire_io::MessageWords& message, std::size_t index, TileProfilePlan& plan,
                                 const PlanReached& plan_reached) {
    return wire_io::decode_message(message, [&](capnp::MessageReader& reader) -> Result<void> {
        const auto plans = reader.getRoot<wire::Application>().getProfileTiles();
        if (index >= plans.size()) return std::unexpected(invalid::make<InvalidRule::invalid_tile_profile_plan>());
        return decode_plan(plans[static_cast<unsigned>(index)], plan, plan_reached);
    });
}

namespace {

template <class Source>
Result<Application> read_owned(Source& source) {
    Application app;
    if (auto message = read_package(source, app); !message) return std::unexpected(std::move(message.error()));
    return app;
}

}  // namespace

Result<Application> detail::read_application(std::span<const std::uint8_t> source) { return read_owned(source); }

Result<Application> detail::read_application(std::istream& source) { return read_owned(source); }

}  // namespace qor_package
