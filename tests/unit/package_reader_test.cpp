// Application::read from spans and streams: events, exactly one message consumed, truncation,
// segment tables that claim more than the input holds, hand-built pointers, a package beyond
// 64 MiB and a message that references one blob many times. Odd messages built with the
// official capnp tool are in package_capnp_tool_test.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <qor_package/model.hpp>

#include "sample.hpp"
#include "support/log_capture.hpp"
#include "support/matchers.hpp"
#include "support/package_fixture.hpp"
#include "support/wire_words.hpp"
#include "support/written.hpp"

using namespace qor_package;
using test::FailsWith;
using test::FailsWithKind;
using test::Succeeds;
using test::written;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Pair;

namespace {

std::istringstream as_stream(std::span<const std::uint8_t> bytes, std::string_view tail = "") {
    return std::istringstream(std::string(bytes.begin(), bytes.end()) + std::string(tail));
}

// A package root with a correct header whose debug symbols, `symbols` of them, all name
// the same text of `text_bytes` bytes (NUL included).
std::vector<std::uint8_t> symbols_sharing_one_name(std::uint32_t symbols, std::size_t text_bytes) {
    test::WireWords m;
    const std::size_t root = test::package_root(m);
    const std::size_t debug_symbols = root + 2 + 10;  // root pointer 10
    const std::size_t first = m.new_struct_list(debug_symbols, symbols, 1, 1);
    const std::size_t name = m.set_text(first + 1, std::string(text_bytes - 1, 'a'));
    for (std::uint32_t i = 1; i < symbols; ++i) {
        m.set_list_pointer(first + 2 * i + 1, name, test::ListElement::byte, static_cast<std::uint32_t>(text_bytes));
    }
    return m.framed();
}

}  // namespace

TEST(PackageReader, EmptySourceFailsWithCapnpAfterOnlyTheFirstEvent) {
    test::LogCapture capture;
    EXPECT_THAT(Application::read(std::span<const std::uint8_t>{}), FailsWithKind(PackageError::Kind::Capnp));
    std::istringstream empty;
    EXPECT_THAT(Application::read(empty), FailsWithKind(PackageError::Kind::Capnp));
    EXPECT_THAT(capture.messages(), ElementsAre("reading application package", "reading application package"));
}

TEST(PackageReader, SuccessfulReadEmitsBothEventsWithTilesAndCompiler) {
    const Application app = test::full_application();
    const std::vector<std::uint8_t> bytes = written(app);
    test::LogCapture capture;
    auto read = Application::read(bytes);
    ASSERT_THAT(read, Succeeds());
    EXPECT_EQ(*read, app);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "reading application package");
    EXPECT_EQ(events[0].level, log::Level::info);
    EXPECT_THAT(events[0].fields, IsEmpty());
    EXPECT_EQ(events[1].message, "application package read");
    EXPECT_EQ(events[1].level, log::Level::info);
    EXPECT_THAT(events[1].fields, ElementsAre(Pair("tiles", log::FieldValue(std::uint64_t{2})),
                                              Pair("compiler", log::FieldValue(app.compiler_version))));
}

TEST(PackageReader, EveryTruncationFailsWithCapnp) {
    const std::vector<std::uint8_t> bytes = written(test::full_application());
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        const std::span<const std::uint8_t> prefix(bytes.data(), size);
        EXPECT_THAT(Application::read(prefix), FailsWithKind(PackageError::Kind::Capnp)) << size << " bytes";
        auto stream = as_stream(prefix);
        EXPECT_THAT(Application::read(stream), FailsWithKind(PackageError::Kind::Capnp)) << size << " bytes";
    }
}

TEST(PackageReader, BytesAfterTheMessageAreNeitherExaminedNorConsumed) {
    const Application app = test::full_application();
    std::vector<std::uint8_t> bytes = written(app);
    const std::size_t message_size = bytes.size();
    bytes.insert(bytes.end(), {0xff, 0xff, 0xff, 0xff, 0x00, 0x01});

    auto from_span = Application::read(bytes);
    ASSERT_THAT(from_span, Succeeds());
    EXPECT_EQ(*from_span, app);

    auto stream = as_stream(std::span(bytes).first(message_size), "trailing garbage");
    auto from_stream = Application::read(stream);
    ASSERT_THAT(from_stream, Succeeds());
    EXPECT_EQ(*from_stream, app);
    EXPECT_EQ(stream.tellg(), static_cast<std::streamoff>(message_size));
    std::string rest;
    std::getline(stream, rest);
    EXPECT_EQ(rest, "trailing garbage");

    // Two messages back to back read one after the other from one stream.
    std::vector<std::uint8_t> twice = written(app);
    ASSERT_THAT(app.write(twice), Succeeds());
    auto both = as_stream(twice);
    EXPECT_THAT(Application::read(both), Succeeds());
    EXPECT_THAT(Application::read(both), Succeeds());
    EXPECT_THAT(Application::read(both), FailsWithKind(PackageError::Kind::Capnp));
}

// Segment tables whose claims no machine could allocate: they must fail from the bytes
// present, from a span and from a stream, without trying to allocate what they claim.
TEST(PackageReader, SegmentTableClaimingMoreThanTheInputFailsFast) {
    // A table of `segments` entries of `words_each`, then `body_bytes` bytes.
    auto table = [](std::uint32_t segments, std::uint32_t words_each, std::size_t body_bytes) {
        std::vector<std::uint8_t> bytes = test::segment_table(std::vector<std::uint32_t>(segments, words_each));
        bytes.resize(bytes.size() + body_bytes, 0x5a);
        return bytes;
    };
    std::vector<std::uint8_t> count_wraps = table(1, 1, 8);
    std::memset(count_wraps.data(), 0xff, 4);  // segment count minus one = 2^32-1
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"one segment of 2^28 words, 16 bytes present", table(1, 1u << 28, 8)},
        {"one segment of 2^32-1 words", table(1, 0xffffffff, 64)},
        {"511 segments of 2^32-1 words each", table(511, 0xffffffff, 4096)},
        {"512 segments, more than any writer makes", table(512, 1, 4096)},
        {"segment count 2^32", count_wraps},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(Application::read(c.bytes), FailsWithKind(PackageError::Kind::Capnp)) << c.name;
        auto stream = as_stream(c.bytes);
        EXPECT_THAT(Application::read(stream), FailsWithKind(PackageError::Kind::Capnp)) << c.name << ", stream";
    }
}

TEST(PackageReader, MalformedRootPointerFailsWithCapnp) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty segment", test::frame_segments({{}})},
        {"root is a list pointer", test::frame_segments({{test::list_pointer(0, 1, test::ListElement::byte, 8), 0}})},
        {"root points past the segment", test::frame_segments({{test::struct_pointer(0, 1, 2, 12), 0}})},
        {"root is a far pointer into a missing segment", test::frame_segments({{test::far_pointer(5, 0)}})},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(Application::read(c.bytes), FailsWithKind(PackageError::Kind::Capnp)) << c.name;
    }
}

// The traversal bound refuses a message whose pointers all reference one large blob, instead
// of copying the blob once per pointer; the same blob referenced once reads.
TEST(PackageReader, RefusesAMessageThatReferencesOneBlobManyTimes) {
    EXPECT_THAT(Application::read(symbols_sharing_one_name(1, 1 << 20)), FailsWith("application has no tiles"));
    const auto amplified = Application::read(symbols_sharing_one_name(10'000, 1 << 20));
    ASSERT_THAT(amplified, FailsWithKind(PackageError::Kind::Capnp));
    EXPECT_THAT(amplified.error().capnp_error()->description, HasSubstr("traversal limit"));
}

// Beyond the 64 MiB that the message library traverses by default.
TEST(PackageReader, ReadsAPackageLargerThan64MiB) {
    Application app = tests::sample();
    app.tiles.clear();
    for (std::uint32_t tile = 0; tile < 110; ++tile) {
        std::vector<std::uint8_t> data(tile_memory_size);
        for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<std::uint8_t>(tile + i / 4096);
        app.tiles.push_back({.physical_tile = tile, .entry_point = tile_memory_base, .command_address = 0,
                             .diagnostic_address = 0,
                             .segments = {{.address = tile_memory_base, .memory_size = tile_memory_size,
                                           .data = std::move(data), .flags = 0}}});
    }
    const std::vector<std::uint8_t> bytes = written(app);
    ASSERT_GT(bytes.size(), std::size_t{64} << 20);
    auto from_span = Application::read(bytes);
    ASSERT_THAT(from_span, Succeeds());
    EXPECT_TRUE(*from_span == app);
    auto stream = as_stream(bytes);
    auto from_stream = Application::read(stream);
    ASSERT_THAT(from_stream, Succeeds());
    EXPECT_TRUE(*from_stream == app);
}
