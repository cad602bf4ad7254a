// Application::write: validation first, the events, appending to buffers and streams, a
// failing sink, lengths the wire cannot hold, and the bytes at the offsets the format fixes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <qor_package/model.hpp>
#include <qor_package/package_writer.hpp>

#include "sample.hpp"
#include "support/log_capture.hpp"
#include "support/matchers.hpp"
#include "support/package_fixture.hpp"
#include "support/wire_view.hpp"
#include "support/written.hpp"

using namespace qor_package;
using test::FailsWith;
using test::FailsWithError;
using test::FailsWithKind;
using test::Succeeds;
using test::WireView;
using test::written;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

namespace {

// A stream buffer that takes `limit` bytes and then refuses every further byte.
class LimitedBuffer : public std::streambuf {
public:
    explicit LimitedBuffer(std::size_t limit) : limit_(limit) {}
    std::string taken;

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const auto room = static_cast<std::streamsize>(limit_ - taken.size());
        const std::streamsize accepted = n < room ? n : room;
        taken.append(s, static_cast<std::size_t>(accepted));
        return accepted;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()) || taken.size() >= limit_) return traits_type::eof();
        taken.push_back(traits_type::to_char_type(c));
        return c;
    }

private:
    std::size_t limit_;
};

std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed * 13 + (i >> 8));
    return out;
}

// Segment data on either side of the size from which the writer takes data straight from the
// records (4096 bytes), odd sizes that leave padding, and a whole tile's memory: seven
// message segments.
Application large_data_package() {
    Application app;
    for (std::uint32_t t = 0; t < 4; ++t) {
        TileImage tile{.physical_tile = t, .entry_point = tile_memory_base, .command_address = 0,
                       .diagnostic_address = 0, .segments = {}};
        std::uint32_t address = tile_memory_base;
        for (const std::uint32_t size : {0u, 3u, 4095u, 4096u, 4097u, 0x30001u}) {
            tile.segments.push_back({.address = address, .memory_size = size + 5, .data = pattern(size, t), .flags = t});
            address += size + 8;
        }
        app.tiles.push_back(std::move(tile));
    }
    app.tiles.push_back({.physical_tile = 9, .entry_point = 0, .command_address = 0, .diagnostic_address = 0,
                         .segments = {{.address = tile_memory_base, .memory_size = tile_memory_size,
                                       .data = pattern(tile_memory_size, 9), .flags = 0}}});
    return app;
}

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const std::uint8_t byte : bytes) hash = (hash ^ byte) * 0x100000001b3u;
    return hash;
}

}  // namespace

// The bytes of a large multi-segment package, pinned: they are those of the writer that
// copied every segment's data into the message (checked against it when the data started to
// go to the sink straight from the records), to a buffer and to a stream alike.
TEST(PackageWriter, LargeSegmentDataGiveThePinnedBytes) {
    const Application app = large_data_package();
    const std::vector<std::uint8_t> bytes = written(app);
    EXPECT_EQ(bytes.size(), 1475840u);
    EXPECT_EQ(WireView(bytes).u32_at_byte(0), 6u);  // seven segments
    EXPECT_EQ(fnv1a(bytes), 0x9fcb1afabb951944u);
    std::ostringstream stream;
    ASSERT_THAT(app.write(stream), Succeeds());
    EXPECT_TRUE(stream.view() == std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    EXPECT_THAT(Application::read(bytes), testing::Optional(app));
}

// The builder puts an object in its parent's segment while that has room: the second datum
// goes into the first segment, before the first datum, which did not fit there.
TEST(PackageWriter, LargeSegmentDataInAnEarlierSegmentThanTheirPredecessor) {
    Application app;
    app.tiles.push_back({.physical_tile = 0,
                         .segments = {{.address = tile_memory_base, .memory_size = 10705, .data = pattern(10705, 1)},
                                      {.address = 0x50000, .memory_size = 5984, .data = pattern(5984, 2)}}});
    const std::vector<std::uint8_t> bytes = written(app);
    EXPECT_EQ(WireView(bytes).u32_at_byte(0), 1u);  // two segments
    std::ostringstream stream;
    ASSERT_THAT(app.write(stream), Succeeds());
    EXPECT_TRUE(stream.view() == std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    EXPECT_THAT(Application::read(bytes), testing::Optional(app));
}

TEST(PackageWriter, InvalidPackageReachesNoSinkAndEmitsNothing) {
    test::LogCapture capture;
    Application duplicate = tests::sample();
    duplicate.tiles.push_back(duplicate.tiles[0]);
    const struct {
        Application app;
        const char* message;
    } cases[] = {{Application{}, "application has no tiles"}, {duplicate, "duplicate physical tile 0"}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> buffer{0xAA};
        EXPECT_THAT(c.app.write(buffer), FailsWith(c.message));
        EXPECT_EQ(buffer, std::vector<std::uint8_t>{0xAA});
        std::ostringstream stream;
        EXPECT_THAT(c.app.write(stream), FailsWith(c.message));
        EXPECT_TRUE(stream.str().empty());
    }
    EXPECT_TRUE(capture.events().empty());
}

TEST(PackageWriter, EmitsWritingThenWrittenWithTheTileCount) {
    test::LogCapture capture;
    std::vector<std::uint8_t> buffer;
    ASSERT_THAT(test::full_application().write(buffer), Succeeds());
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "writing application package");
    EXPECT_EQ(events[0].level, log::Level::info);
    EXPECT_EQ(events[0].target, "qor_package");
    EXPECT_THAT(events[0].fields, ElementsAre(Pair("tiles", log::FieldValue(std::uint64_t{2}))));
    EXPECT_EQ(events[1].message, "application package written");
    EXPECT_EQ(events[1].level, log::Level::info);
    EXPECT_THAT(events[1].fields, IsEmpty());
}

TEST(PackageWriter, AppendsOneCompleteMessagePerCallToBufferAndStream) {
    const Application app = test::full_application();
    const std::vector<std::uint8_t> one = written(app);
    ASSERT_EQ(one.size() % 8, 0u);

    // A byte in front leaves the messages unaligned: they must read all the same.
    std::vector<std::uint8_t> buffer{0xAA};
    ASSERT_THAT(app.write(buffer), Succeeds());
    ASSERT_THAT(app.write(buffer), Succeeds());
    ASSERT_EQ(buffer.size(), 1 + 2 * one.size());
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), buffer.begin() + 1));
    EXPECT_TRUE(std::equal(one.begin(), one.end(), buffer.begin() + 1 + static_cast<std::ptrdiff_t>(one.size())));
    auto second = Application::read(std::span(buffer).subspan(1 + one.size()));
    ASSERT_THAT(second, Succeeds());
    EXPECT_EQ(*second, app);

    std::ostringstream stream;
    stream << "x";
    ASSERT_THAT(app.write(stream), Succeeds());
    ASSERT_THAT(app.write(stream), Succeeds());
    const std::string expected = "x" + std::string(one.begin(), one.end()) + std::string(one.begin(), one.end());
    EXPECT_EQ(stream.str(), expected);
}

TEST(PackageWriter, FailingStreamGivesCapnpAndNoWrittenEvent) {
    const Application app = test::full_application();
    const std::vector<std::uint8_t> expected = written(app);
    for (const std::size_t limit : {std::size_t{0}, std::size_t{4}, std::size_t{100}, expected.size() - 1}) {
        SCOPED_TRACE(limit);
        test::LogCapture capture;
        LimitedBuffer sink_buffer(limit);
        std::ostream sink(&sink_buffer);
        EXPECT_THAT(app.write(sink), FailsWithKind(PackageError::Kind::Capnp));
        EXPECT_THAT(capture.messages(), testing::ElementsAre("writing application package"));
        // What reached the sink before it failed stays there, untouched.
        EXPECT_EQ(sink_buffer.taken, std::string(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(limit)));
    }

    // A stream that throws on failure does not let the exception out.
    LimitedBuffer small(10);
    std::ostream throwing(&small);
    throwing.exceptions(std::ios::badbit | std::ios::failbit);
    EXPECT_THAT(app.write(throwing), FailsWithKind(PackageError::Kind::Capnp));
}

TEST(PackageWriter, TextLongerThanAListCanHoldFailsBeforeAnyByte) {
    Application app = tests::sample();
    app.compiler_version.assign((std::size_t{1} << 29) - 1, 'a');  // one byte too many with its NUL
    test::LogCapture capture;
    std::vector<std::uint8_t> buffer{0xAA};
    EXPECT_THAT(app.write(buffer),
                FailsWithError(PackageError::capnp(
                    CapnpErrorKind::failed,
                    "compiler_version has 536870911 bytes, more than the 536870910 a message list can hold")));
    EXPECT_EQ(buffer, std::vector<std::uint8_t>{0xAA});
    EXPECT_THAT(capture.messages(), testing::ElementsAre("writing application package"));
}

TEST(PackageWriter, SmallPackageIsOneSegmentWithItsLengthInTheTable) {
    const std::vector<std::uint8_t> bytes = written(test::full_application());
    const WireView view(bytes);
    EXPECT_EQ(view.u32_at_byte(0), 0u);  // one segment
    EXPECT_EQ(view.u32_at_byte(4), (bytes.size() - 8) / 8);
    EXPECT_LT(bytes.size(), 1024u * 8u);
}

TEST(PackageWriter, HeaderAndEveryRootListAreWrittenEvenWhenEmpty) {
    const std::vector<std::uint8_t> bytes = written(tests::sample());
    const WireView view(bytes);
    const auto root = view.root();
    EXPECT_EQ(root.data_words, 2);
    EXPECT_EQ(root.pointers, 12);
    EXPECT_EQ(view.word(root.data), 5u | std::uint64_t{0x4c000} << 32);
    EXPECT_EQ(view.word(root.data + 1), 0x9c000u);  // padding bytes 12 to 15 are zero
    const std::uint64_t target = view.list_pointer(root.pointer(1));
    EXPECT_EQ(WireView::list_count(target), 6u);
    EXPECT_EQ(view.word(view.list_target(root.pointer(1))), 0x0000'0031'3272'6f71u);  // "qor21" and its NUL
    for (std::size_t p = 2; p < 12; ++p) EXPECT_NE(view.word(root.pointer(p)), 0u) << "root pointer " << p << " is null";
    // Bindings, debug symbols and regions, configuration writes and plans: empty, not null.
    for (std::size_t p : {3, 4, 5, 7, 8, 9, 10, 11}) {
        EXPECT_EQ(view.struct_list_at(root.pointer(p)).count, 0u) << "root pointer " << p;
    }
}

TEST(PackageWriter, StoredValuesSitAtTheirFixedOffsets) {
    const std::vector<std::uint8_t> bytes = written(test::full_application());
    const WireView view(bytes);
    const auto root = view.root();

    // invocations at byte 8 of a call, stored XOR 1.
    const auto calls = view.struct_list_at(view.struct_at(root.pointer(6)).pointer(2));
    ASSERT_EQ(calls.count, 3u);
    EXPECT_EQ(calls.data_words, 2);
    EXPECT_EQ(calls.pointers, 5);
    const std::uint32_t stored_invocations[] = {0xfffffffe, 3, 0};  // for 0xffffffff, 2 and 1
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(view.u32_at_byte(WireView::byte_of(calls.element(i).data) + 8), stored_invocations[i]) << "call " << i;
    }

    // A step's kind is a u16 at byte 12; an activity's at byte 0.
    const auto steps = view.struct_list_at(view.struct_list_at(root.pointer(9)).element(0).pointer(0));
    ASSERT_EQ(steps.count, 4u);
    EXPECT_EQ(steps.data_words, 3);
    EXPECT_EQ(steps.pointers, 4);
    const std::uint16_t kinds[] = {0, 3, 1, 2};  // Exchange, Idle, Compute, Synchronization
    for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t data = WireView::byte_of(steps.element(k).data);
        EXPECT_EQ(view.u16_at_byte(data + 12), kinds[k]) << "step " << k;
        EXPECT_EQ(view.u16_at_byte(data + 14), 0u) << "step " << k << " padding";
        EXPECT_EQ(view.u32_at_byte(data + 16), 99 + k) << "step " << k << " exchange_event_cycles";
    }
    const auto activities = view.struct_list_at(steps.element(0).pointer(3));
    ASSERT_EQ(activities.count, 3u);
    const std::uint64_t activity_words[] = {2 | std::uint64_t{1} << 32, 1 | std::uint64_t{2} << 32, 0 | std::uint64_t{0} << 32};
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(view.word(activities.element(j).data), activity_words[j]) << "activity " << j;  // PartnerBusy is 2
    }

    // A binding has no data section and four pointers; an empty shape is an empty u32 list.
    const auto inputs = view.struct_list_at(root.pointer(3));
    EXPECT_EQ(inputs.data_words, 0);
    EXPECT_EQ(inputs.pointers, 4);
    const std::uint64_t shape = view.list_pointer(inputs.element(0).pointer(2));
    EXPECT_EQ(WireView::element_size(shape), 4u);  // four-byte elements
    EXPECT_EQ(WireView::list_count(shape), 3u);
    const std::uint64_t empty_shape = view.list_pointer(view.struct_list_at(root.pointer(4)).element(0).pointer(2));
    EXPECT_EQ(WireView::element_size(empty_shape), 4u);
    EXPECT_EQ(WireView::list_count(empty_shape), 0u);

    // A segment without data writes an empty byte list.
    const auto segments = view.struct_list_at(view.struct_list_at(root.pointer(2)).element(0).pointer(0));
    const std::uint64_t no_data = view.list_pointer(segments.element(1).pointer(0));
    EXPECT_EQ(WireView::element_size(no_data), 2u);  // bytes
    EXPECT_EQ(WireView::list_count(no_data), 0u);
}

// PackageWriter, plans given one at a time: the bytes of Application::write, or its error, with
// nothing written.
TEST(PackageWriter, WritesWhatApplicationWriteWritesOrFailsAsItDoes) {
    Application planned = test::full_application();
    planned.tiles.push_back({.physical_tile = 9, .segments = {{.address = 0x4c000, .memory_size = 4}}});
    planned.profile_tiles.push_back({.physical_tile = 9, .steps = {planned.profile_tiles[0].steps[0]}});
    Application steps_out_of_order = planned;
    steps_out_of_order.profile_tiles.back().steps[0].local_index = 3;
    Application no_tiles = planned;
    no_tiles.tiles.clear();
    Application bad_symbol = planned;
    bad_symbol.debug_symbols[0].name.clear();
    for (const Application& app : {planned, tests::sample(), test::full_application(), steps_out_of_order, no_tiles,
                                   bad_symbol}) {
        std::vector<std::uint8_t> expected;
        const auto written = app.write(expected);
        Application rest = app;
        rest.profile_tiles.clear();
        PackageWriter writer(rest, app.profile_tiles.size());
        for (const TileProfilePlan& plan : app.profile_tiles) writer.add_plan(plan);
        std::ostringstream out;
        const auto streamed = writer.write(out);
        ASSERT_EQ(streamed.has_value(), written.has_value()) << app;
        if (!written) {
            EXPECT_EQ(streamed.error(), written.error());
            EXPECT_EQ(writer.check().error(), written.error());
            EXPECT_EQ(out.str(), "");
            continue;
        }
        const std::string bytes = out.str();
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
    }
}
