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

using namespace qor_package;
using test::FailsWith;
using test::FailsWithKind;
using test::Succeeds;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

std::vector<std::uint8_t> written(const Application& app) {
    std::vector<std::uint8_t> bytes;
    EXPECT_THAT(app.write(bytes), Succeeds());
    return bytes;
}

std::istringstream as_stream(std::span<const std::uint8_t> bytes, std::string_view tail = "") {
    return std::istringstream(std::string(bytes.begin(), bytes.end()) + std::string(tail));
}

// Hand-built messages: words of one segment, and pointers between them.
std::vector<std::uint8_t> frame(const std::vector<std::uint64_t>& words) {
    std::vector<std::uint8_t> bytes(8 + 8 * words.size());
    const auto count = static_cast<std::uint32_t>(words.size());
    std::memcpy(bytes.data() + 4, &count, 4);
    if (!words.empty()) std::memcpy(bytes.data() + 8, words.data(), 8 * words.size());
    return bytes;
}

std::uint64_t offset_bits(std::size_t at, std::size_t target) {
    const auto offset = static_cast<std::int32_t>(static_cast<std::int64_t>(target) - static_cast<std::int64_t>(at) - 1);
    return static_cast<std::uint32_t>(offset * 4);
}
std::uint64_t struct_pointer(std::size_t at, std::size_t target, std::uint16_t data_words, std::uint16_t pointers) {
    return offset_bits(at, target) | std::uint64_t{data_words} << 32 | std::uint64_t{pointers} << 48;
}
// size_code 2: bytes; 7: inline composite, where `count` is the words after the tag.
std::uint64_t list_pointer(std::size_t at, std::size_t target, unsigned size_code, std::uint64_t count) {
    return offset_bits(at, target) | 1 | std::uint64_t{size_code} << 32 | count << 35;
}

// A package root with a correct header whose debug symbols, `symbols` of them, all name
// the same text of `text_bytes` bytes (NUL included).
std::vector<std::uint8_t> symbols_sharing_one_name(std::size_t symbols, std::size_t text_bytes) {
    std::vector<std::uint64_t> w(17 + 2 * symbols + (text_bytes + 7) / 8, 0);
    w[0] = struct_pointer(0, 1, 2, 12);
    w[1] = 5 | std::uint64_t{0x4c000} << 32;
    w[2] = 0x9c000;
    w[4] = list_pointer(4, 15, 2, 6);  // target
    w[15] = 0x0000'0031'3272'6f71;     // "qor21\0"
    w[13] = list_pointer(13, 16, 7, 2 * symbols);  // debug_symbols: 1 data word, 1 pointer each
    w[16] = symbols << 2 | std::uint64_t{1} << 32 | std::uint64_t{1} << 48;
    const std::size_t blob = 17 + 2 * symbols;
    for (std::size_t i = 0; i < symbols; ++i) w[18 + 2 * i] = list_pointer(18 + 2 * i, blob, 2, text_bytes);
    std::vector<std::uint8_t> text(text_bytes, 'a');
    text.back() = 0;
    std::memcpy(&w[blob], text.data(), text.size());
    return frame(w);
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
    const Application app = test::rich_package();
    const std::vector<std::uint8_t> bytes = written(app);
    test::LogCapture capture;
    auto read = Application::read(bytes);
    ASSERT_THAT(read, Succeeds());
    EXPECT_EQ(*read, app);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "reading application package");
    EXPECT_EQ(events[0].level, log::Level::info);
    EXPECT_TRUE(events[0].fields.empty());
    EXPECT_EQ(events[1].message, "application package read");
    EXPECT_EQ(events[1].level, log::Level::info);
    ASSERT_EQ(events[1].fields.size(), 2u);
    EXPECT_EQ(events[1].fields[0].first, "tiles");
    EXPECT_EQ(events[1].fields[0].second, log::FieldValue(std::uint64_t{2}));
    EXPECT_EQ(events[1].fields[1].first, "compiler");
    EXPECT_EQ(events[1].fields[1].second, log::FieldValue(app.compiler_version));
}

TEST(PackageReader, EveryTruncationFailsWithCapnp) {
    const std::vector<std::uint8_t> bytes = written(test::rich_package());
    for (std::size_t size = 0; size < bytes.size(); ++size) {
        const std::span<const std::uint8_t> prefix(bytes.data(), size);
        EXPECT_THAT(Application::read(prefix), FailsWithKind(PackageError::Kind::Capnp)) << size << " bytes";
        auto stream = as_stream(prefix);
        EXPECT_THAT(Application::read(stream), FailsWithKind(PackageError::Kind::Capnp)) << size << " bytes";
    }
}

TEST(PackageReader, BytesAfterTheMessageAreNeitherExaminedNorConsumed) {
    const Application app = test::rich_package();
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
    auto table = [](std::uint32_t segments, std::uint32_t words_each, std::size_t body_bytes) {
        std::vector<std::uint8_t> bytes(4 + 4 * std::size_t{segments} + (segments % 2 == 0 ? 4 : 0) + body_bytes, 0x5a);
        const std::uint32_t count_minus_one = segments - 1;
        std::memcpy(bytes.data(), &count_minus_one, 4);
        for (std::uint32_t i = 0; i < segments; ++i) std::memcpy(bytes.data() + 4 + 4 * i, &words_each, 4);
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
        {"empty segment", frame({})},
        {"root is a list pointer", frame({list_pointer(0, 1, 2, 8), 0})},
        {"root points past the segment", frame({struct_pointer(0, 1, 2, 12), 0})},
        {"root is a far pointer into a missing segment", frame({2 | std::uint64_t{5} << 32})},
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
