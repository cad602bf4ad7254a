// PackageView: the same outcome as Application::read for every input (records, errors,
// events), segment data left in the input's bytes, and files mapped or refused with Io.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <qor_package/package_diff.hpp>
#include <qor_package/package_view.hpp>

#include "owned_copy.hpp"
#include "sample.hpp"
#include "support/log_capture.hpp"
#include "support/matchers.hpp"
#include "support/memory_file.hpp"
#include "support/package_fixture.hpp"
#include "support/wire_words.hpp"
#include "support/written.hpp"

using namespace qor_package;
using test::FailsWith;
using test::FailsWithError;
using test::Succeeds;
using test::written;
using Bytes = std::vector<std::uint8_t>;

namespace {

// An empty span counts as inside wherever its pointer is, since it may be null. Otherwise both
// ends are compared, and a span that stops exactly at the end of `outer` still lies inside it.
bool points_into(std::span<const std::uint8_t> inner, std::span<const std::uint8_t> outer) {
    return inner.empty() || (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}

// The view of `bytes`, and of a file holding them, with the plans decoded or left in the
// message, against Application::read of them: all fail with the same error, or all succeed
// with equal records, equal plans and equal tile images.
void expect_same_outcome(std::span<const std::uint8_t> bytes, const std::string& what) {
    const auto read = Application::read(bytes);
    const test::MemoryFile file(bytes);
    const ProfilePlans in_message = ProfilePlans::in_message;
    const std::filesystem::path path = file.path();
    // All four results are built before the first pass, so the span, file, decoded and in-message
    // views exist side by side over the same input while each is checked.
    for (const auto& [view, how] : {std::pair{PackageView::read(bytes), " (span)"},
                                    std::pair{PackageView::map_file(path), " (file)"},
                                    std::pair{PackageView::read(bytes, in_message), " (span, plans in message)"},
                                    std::pair{PackageView::map_file(path, in_message), " (file, plans in message)"}}) {
        // A failed assertion leaves only this function, so the caller goes on with its next input.
        // Once the two agree here, testing `read` alone tells whether `view` holds a value or an
        // error.
        ASSERT_EQ(view.has_value(), read.has_value()) << what << how;
        if (!read) {
            EXPECT_EQ(view.error(), read.error()) << what << how;
            continue;
        }
        // `*read` holds the plans, so a view that left them in the message must decode them for
        // this to be equal.
        EXPECT_EQ(view->to_application(), *read) << what << how;
        for (const TileImage& tile : read->tiles) {
            EXPECT_EQ(view->tile_image(tile.physical_tile), read->tile_image(tile.physical_tile)) << what << how;
        }
        ASSERT_EQ(view->profile_plans().size(), read->profile_tiles.size()) << what << how;
        TileProfilePlan scratch;
        for (std::size_t i = 0; i < read->profile_tiles.size(); ++i) {
            const TileProfilePlan& expected = read->profile_tiles[i];
            // The expected outline is counted afresh from the fully decoded plan. For a plan with
            // a single Compute step without activities that gives one step, one under Compute,
            // none under the other kinds and no exchange activities.
            ProfilePlanOutline outline{.physical_tile = expected.physical_tile, .steps = expected.steps.size()};
            for (const ProfileStep& step : expected.steps) {
                ++outline.steps_by_kind[static_cast<std::size_t>(step.kind)];
                outline.exchange_activities += step.exchange_activities.size();
            }
            EXPECT_EQ(view->profile_plans()[i], outline) << what << how;
            // One scratch plan serves every index of a view. The result may refer to it, so it is
            // compared before the next call can overwrite it.
            const auto plan = view->profile_plan(i, scratch);
            ASSERT_THAT(plan, Succeeds()) << what << how;
            EXPECT_EQ(plan->get(), expected) << what << how;
            EXPECT_EQ(owned_copy<TileProfilePlan>(view->plans()[i]), expected) << what << how;
        }
        // The loop runs over the plans `read` found, so surplus entries in `plans()` would show
        // only in this count.
        EXPECT_EQ(view->plans().size(), read->profile_tiles.size()) << what << how;
    }
}

// Truncation drops what an earlier run left under the same name, and the stream closes on return,
// so the bytes are in the file before a caller maps it. An empty span gives a file of length zero.
std::filesystem::path temporary_file(const std::string& name, std::span<const std::uint8_t> bytes) {
    const std::filesystem::path path = std::filesystem::path(QOR_PACKAGE_TEST_TMPDIR) / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

}  // namespace

TEST(PackageView, GivesTheRecordsOfApplicationReadWithDataInPlace) {
    for (const Application& app : {test::full_application(), test::multi_segment_application()}) {
        const Bytes bytes = written(app);
        const auto view = PackageView::read(bytes);
        ASSERT_THAT(view, Succeeds());
        EXPECT_EQ(view->to_application(), app);
        EXPECT_EQ(view->records().host_exchange, app.host_exchange);
        // Equal addresses show that `tiles()` hands out the records' own array and not a second
        // copy.
        EXPECT_EQ(view->tiles().data(), view->records().tiles.data());
        EXPECT_EQ(view->bytes().data(), bytes.data());

        ASSERT_EQ(view->tiles().size(), app.tiles.size());
        for (std::size_t t = 0; t < app.tiles.size(); ++t) {
            const TileImageView& tile = view->tiles()[t];
            EXPECT_EQ(tile.physical_tile, app.tiles[t].physical_tile);
            ASSERT_EQ(tile.segments.size(), app.tiles[t].segments.size());
            for (std::size_t s = 0; s < tile.segments.size(); ++s) {
                const SegmentView& segment = tile.segments[s];
                // Content and place are checked separately: a span could lie inside the input yet
                // cover the wrong bytes, or hold the right bytes in a copy.
                EXPECT_TRUE(std::ranges::equal(segment.data, app.tiles[t].segments[s].data));
                EXPECT_TRUE(points_into(segment.data, bytes)) << "tile " << t << " segment " << s;
            }
            EXPECT_EQ(view->tile_image(tile.physical_tile), app.tile_image(tile.physical_tile));
        }
    }
    const auto view = PackageView::read(written(tests::sample()));
    ASSERT_THAT(view, Succeeds());
    EXPECT_THAT(view->tile_image(1), FailsWith("unknown tile 1"));
}

// Unaligned bytes are copied once, into the view: its data point there, not into the input.
TEST(PackageView, ReadsAnUnalignedInputFromItsOwnCopy) {
    const Application app = test::full_application();
    const Bytes bytes = written(app);
    // The extra byte in front moves the message one past the start of the vector's storage, so its
    // words no longer begin on a word boundary.
    Bytes shifted(bytes.size() + 1);
    std::memcpy(shifted.data() + 1, bytes.data(), bytes.size());
    const std::span<const std::uint8_t> unaligned = std::span<const std::uint8_t>(shifted).subspan(1);
    const auto view = PackageView::read(unaligned);
    ASSERT_THAT(view, Succeeds());
    EXPECT_EQ(view->to_application(), app);
    // `bytes()` names the caller's input even when the view reads from its own copy, so this
    // address alone does not tell where segment data lies.
    EXPECT_EQ(view->bytes().data(), unaligned.data());
    const SegmentView& segment = view->tiles()[0].segments[0];
    // points_into accepts an empty span anywhere, so the check below means something only for a
    // segment that has data.
    ASSERT_FALSE(segment.data.empty());
    EXPECT_FALSE(points_into(segment.data, unaligned));
}

// Every prefix of a package, every bit flip of a small one, and hand-built messages that fail
// at each stage (framing, pointers, header, texts, enumerations, validation, traversal limit).
TEST(PackageView, FailsOrSucceedsExactlyAsApplicationRead) {
    const Bytes full = written(test::full_application());
    // The cuts fall on 8-byte word boundaries, from the empty input up to one word short of the
    // whole message.
    for (std::size_t size = 0; size < full.size(); size += 8) {
        expect_same_outcome(std::span(full).first(size), "prefix of " + std::to_string(size));
    }
    // The sample has no profile plans; a small planned package flips its plans' tiles, indices,
    // kinds and pointers too.
    Application planned;
    // Tile 0 has one data byte in four bytes of memory and tile 1 has no segments. The plans below
    // name the tiles in the opposite order, and their local indices count from 0 within each plan.
    planned.tiles = {{.physical_tile = 0, .segments = {{.address = 0x4c000, .memory_size = 4, .data = {1}}}},
                     {.physical_tile = 1, .segments = {}}};
    planned.profile_tiles = {
        {.physical_tile = 1, .steps = {{.local_index = 0, .kind = ProfileStepKind::Compute, .kernel = "k"}}},
        {.physical_tile = 0, .steps = {{.local_index = 0, .operation = "op"}, {.local_index = 1, .epoch = 3}}}};
    for (const Application& app : {tests::sample(), planned}) {
        const Bytes original = written(app);
        // Each bit costs a full comparison of five reads, which is why only small packages are
        // used. Bit 13, for example, is byte 1 with mask 0x20.
        for (std::size_t bit = 0; bit < 8 * original.size(); ++bit) {
            Bytes flipped = original;
            flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            expect_same_outcome(flipped, "bit " + std::to_string(bit));
        }
    }

    Application bad_text = test::full_application();
    // The byte 0xff occurs nowhere in valid UTF-8. The writer stores the name as it is, and
    // reading refuses it.
    bad_text.debug_symbols[0].name = "sym\xff";
    Application bad_kind = test::full_application();
    bad_kind.profile_tiles[0].steps[1].kind = static_cast<ProfileStepKind>(9);
    test::WireWords no_tiles;
    test::package_root(no_tiles);
    test::WireWords shared_blob;
    {
        // 300 segments sharing one 64 KiB blob: beyond the traversal limit.
        const std::size_t root = test::package_root(shared_blob);
        // A struct's data words come before its pointers, so `root + 2 + 2` skips the root's two
        // data words and lands on pointer 2, the tile list. `tile + 2` is likewise the tile's only
        // pointer.
        const std::size_t tile = shared_blob.new_struct_list(root + 2 + 2, 1, 2, 1);
        const std::size_t segments = shared_blob.new_struct_list(tile + 2, 300, 2, 1);
        const std::size_t blob = shared_blob.new_bytes(segments + 2, std::string(0x10000, 'x'), false);
        // new_bytes has already set segment 0's pointer. A segment takes three words, so pointer i
        // is at 3 * i + 2. The reader then meets 300 * 65536 = 19660800 bytes of data, though only
        // 65536 are stored.
        for (std::size_t i = 1; i < 300; ++i) {
            shared_blob.set_list_pointer(segments + 3 * i + 2, blob, test::ListElement::byte, 0x10000);
        }
    }
    test::WireWords shared_steps;
    {
        // 300 tiles' plans sharing one list of 1000 steps, its steps 1 to 999 sharing one 4 KiB
        // kernel name: each plan checks, but together beyond the traversal limit.
        const std::size_t root = test::package_root(shared_steps);
        const std::size_t tiles = shared_steps.new_struct_list(root + 2 + 2, 300, 1, 1);
        // The tiles get distinct numbers because a repeated physical tile is an error of its own.
        // An element is one data word and one pointer, hence the stride of 2.
        for (std::uint32_t t = 0; t < 300; ++t) shared_steps.set_u32(tiles + 2 * t, 0, t);
        const std::size_t plans = shared_steps.new_struct_list(root + 2 + 9, 300, 1, 1);
        const std::size_t steps = shared_steps.new_struct_list(plans + 1, 1000, 3, 4);
        for (std::uint32_t k = 0; k < 1000; ++k) shared_steps.set_u32(steps + 7 * k, 0, k);
        // Pointer 1 of a step, after its three data words, is the kernel. The 4095 characters and
        // their NUL make the 4096 bytes that the shared pointers below must state.
        const std::size_t kernel = shared_steps.set_text(steps + 3 + 1, std::string(4095, 'k'));
        for (std::size_t k = 1; k < 1000; ++k) {
            shared_steps.set_list_pointer(steps + 7 * k + 3 + 1, kernel, test::ListElement::byte, 4096);
        }
        for (std::size_t p = 1; p < 300; ++p) {
            // A composite list pointer aims at the tag word just before the first element and
            // counts words, not elements: 1000 steps of 3 + 4 words are 7000.
            shared_steps.set_list_pointer(plans + 2 * p + 1, steps - 1, test::ListElement::composite, 7000);
        }
    }
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"shared steps", shared_steps.framed()},
        {"text not UTF-8", written(bad_text)},
        {"step kind 9", written(bad_kind)},
        {"no tiles", no_tiles.framed()},
        {"shared blob", shared_blob.framed()},
    };
    for (const auto& c : cases) {
        // expect_same_outcome would also pass if every reader accepted the message, so each case
        // is first shown to fail.
        ASSERT_FALSE(Application::read(c.bytes).has_value()) << c.name;
        expect_same_outcome(c.bytes, c.name);
    }
}

// Plans left in the message: records without them, each decoded on request into the same
// scratch plan (a longer plan, then a shorter one), an index beyond the plans refused.
TEST(PackageView, DecodesPlansLeftInTheMessageOnRequest) {
    Application app = test::full_application();
    app.tiles.push_back({.physical_tile = 9, .segments = {{.address = 0x4c000, .memory_size = 4}}});
    // The copied step has local index 0, as the only step of a plan must. With this plan there are
    // three, so index 3 used below is the first one out of range.
    app.profile_tiles.push_back({.physical_tile = 9, .steps = {app.profile_tiles[0].steps[0]}});
    const Bytes bytes = written(app);
    const auto view = PackageView::read(bytes, ProfilePlans::in_message);
    ASSERT_THAT(view, Succeeds());
    EXPECT_TRUE(view->records().profile_tiles.empty());
    TileProfilePlan scratch;
    // Going from plan 0 to the one-step plan 2 would reveal steps left over in the scratch plan,
    // and the later indices make it grow again.
    for (const std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{1}, std::size_t{0}}) {
        const auto plan = view->profile_plan(i, scratch);
        ASSERT_THAT(plan, Succeeds());
        // The result is the scratch plan itself, so it holds this plan only until the next call
        // that is given the same scratch.
        EXPECT_EQ(&plan->get(), &scratch);
        EXPECT_EQ(plan->get(), app.profile_tiles[i]) << "plan " << i;
    }
    EXPECT_THAT(view->profile_plan(3, scratch), FailsWith("invalid tile profile plan"));
    const auto decoded = PackageView::read(bytes);
    ASSERT_THAT(decoded, Succeeds());
    EXPECT_THAT(decoded->profile_plan(3, scratch), FailsWith("invalid tile profile plan"));
    // A view with decoded plans answers from its records and leaves the scratch plan out of it.
    EXPECT_EQ(&decoded->profile_plan(1, scratch)->get(), &decoded->records().profile_tiles[1]);

    // diff sees the plans wherever a view keeps them.
    Application changed = app;
    changed.profile_tiles[2].steps[0].epoch += 1;
    const Bytes changed_bytes = written(changed);
    const auto changed_view = PackageView::read(changed_bytes, ProfilePlans::in_message);
    ASSERT_THAT(changed_view, Succeeds());
    EXPECT_EQ(view->plans_kept(), ProfilePlans::in_message);
    EXPECT_EQ(decoded->plans_kept(), ProfilePlans::decoded);
    EXPECT_EQ(diff(*view, *changed_view), diff(app, changed));
    EXPECT_EQ(diff(*decoded, *changed_view), diff(app, changed));
    // Without a real difference, the two comparisons above could pass on empty results.
    EXPECT_FALSE(diff(app, changed).empty());
}

TEST(PackageView, EmitsTheEventsOfApplicationRead) {
    const Bytes bytes = written(test::full_application());
    std::vector<std::string> from_read;
    std::vector<std::string> from_view;
    {
        test::LogCapture capture;
        ASSERT_THAT(Application::read(bytes), Succeeds());
        // Ten bytes end inside the second word, so the message is cut short and the events of a
        // failed read are compared as well as those of a successful one.
        ASSERT_THAT(Application::read(std::span(bytes).first(10)), test::FailsWithKind(PackageError::Kind::Capnp));
        for (const auto& event : capture.events()) from_read.push_back(event.message);
    }
    {
        test::LogCapture capture;
        ASSERT_THAT(PackageView::read(bytes), Succeeds());
        ASSERT_THAT(PackageView::read(std::span(bytes).first(10)), test::FailsWithKind(PackageError::Kind::Capnp));
        for (const auto& event : capture.events()) from_view.push_back(event.message);
    }
    EXPECT_EQ(from_view, from_read);
}

TEST(PackageView, MapsAFileOrFailsWithIo) {
    const Application app = test::multi_segment_application();
    Bytes bytes = written(app);
    bytes.insert(bytes.end(), {0xde, 0xad});  // after the message: mapped, not examined
    const auto path = temporary_file("package_view.bin", bytes);
    {
        const auto view = PackageView::map_file(path);
        ASSERT_THAT(view, Succeeds());
        EXPECT_EQ(view->to_application(), app);
        EXPECT_EQ(view->bytes().size(), bytes.size());
        EXPECT_TRUE(points_into(view->tiles()[3].segments[1].data, view->bytes()));
    }
    {
        // Mapped first, its address range noted, then read: the view keeps that mapping.
        auto mapped = MappedFile::map(path);
        ASSERT_THAT(mapped, Succeeds());
        // The range is noted before the mapping is moved into the view. The same address
        // afterwards shows that the file was neither mapped again nor copied.
        const std::span<const std::uint8_t> range = mapped->bytes();
        const auto view = PackageView::read(std::move(*mapped));
        ASSERT_THAT(view, Succeeds());
        EXPECT_EQ(view->bytes().data(), range.data());
        EXPECT_EQ(view->bytes().size(), range.size());
        EXPECT_EQ(view->to_application(), app);
    }

    // mmap refuses a length of zero, yet an empty file must give the same Capnp error as an empty
    // span, not an Io error.
    const auto empty = temporary_file("package_view_empty.bin", {});
    const auto from_empty_span = PackageView::read({});
    ASSERT_THAT(from_empty_span, test::FailsWithKind(PackageError::Kind::Capnp));
    EXPECT_THAT(PackageView::map_file(empty), FailsWithError(from_empty_span.error()));

    const auto io = [](int code, const std::filesystem::path& file) {
        return PackageError::io(std::error_code(code, std::generic_category()), file.native());
    };
    const std::filesystem::path directory = QOR_PACKAGE_TEST_TMPDIR;
    EXPECT_THAT(PackageView::map_file(directory / "no such file"),
                FailsWithError(io(ENOENT, directory / "no such file")));
    // A directory can be opened for reading on Linux, so the refusal has to come from a step after
    // the open.
    EXPECT_THAT(PackageView::map_file(directory), FailsWithError(io(EISDIR, directory)));
    const auto fifo = directory / "package_view.fifo";
    // A FIFO left by an earlier run would make mkfifo fail with EEXIST; removing a path that does
    // not exist does no harm.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would hang
    // here instead of returning ENODEV.
    EXPECT_THAT(PackageView::map_file(fifo), FailsWithError(io(ENODEV, fifo)));
}
