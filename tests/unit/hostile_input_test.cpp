// Hostile input: what files passed around by users can hold. Every case must end in an error
// or a result, quickly and in memory proportional to the bytes present; none may crash,
// hang, throw or allocate what a message merely claims. Both readers (package and profile
// report) and both kinds of source (span and stream) are exercised wherever they differ.
// The package reader's own truncation, segment-table and shared-blob cases are in
// package_reader_test.cpp; the fuzz targets in fuzz/ explore the rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ios>
#include <istream>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <streambuf>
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
using test::FailsWithKind;
using test::ListElement;
using test::Succeeds;
using test::WireWords;
using test::written;
using testing::ElementsAre;
using testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;
using Kind = PackageError::Kind;

namespace {

// The outcome of reading `bytes` one way: nothing on success, else the error.
using ReadOutcome = std::optional<PackageError>;
template <class T>
ReadOutcome outcome(const Result<T>& result) {
    return result ? std::nullopt : ReadOutcome(result.error());
}

struct Reader {
    const char* name;
    std::function<ReadOutcome(std::span<const std::uint8_t>)> read;
};

std::istringstream as_stream(std::span<const std::uint8_t> bytes) {
    return std::istringstream(std::string(bytes.begin(), bytes.end()));
}

const Reader package_readers[] = {
    {"package from a span", [](auto bytes) { return outcome(Application::read(bytes)); }},
    {"package from a stream",
     [](auto bytes) {
         auto stream = as_stream(bytes);
         return outcome(Application::read(stream));
     }},
};
const Reader report_readers[] = {
    {"report from a span", [](auto bytes) { return outcome(ProfileReport::read(bytes)); }},
    {"report from a stream",
     [](auto bytes) {
         auto stream = as_stream(bytes);
         return outcome(ProfileReport::read(stream));
     }},
};

MATCHER_P(IsErrorOfKind, kind, "") {
    if (!arg) {
        *result_listener << "which succeeded";
        return false;
    }
    std::ostringstream shown;
    shown << *arg;
    *result_listener << "which is " << shown.str();
    return arg->kind() == kind;
}

// Peak resident set of this process in bytes. It only grows, so a check that it grew by
// less than some amount can miss an allocation made below an earlier peak but never
// reports one that did not happen; each test runs in its own process under CTest.
std::size_t peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

constexpr std::size_t mib = std::size_t{1} << 20;

// Memory this process holds now: its resident pages, which is what memory reserved but not
// yet written does not add to.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::getpagesize());
}

// Serves `data` 64 KiB at a time and records the most memory resident at any refill.
class WatchedSource : public std::streambuf {
public:
    explicit WatchedSource(std::span<const std::uint8_t> data) : data_(data) {}
    std::size_t peak_resident = 0;

protected:
    int_type underflow() override {
        peak_resident = std::max(peak_resident, resident_bytes());
        if (next_ >= data_.size()) return traits_type::eof();
        const std::size_t size = std::min<std::size_t>(64 * 1024, data_.size() - next_);
        // The get area only ever reads, whatever the signature says.
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(data_.data() + next_));
        setg(begin, begin, begin + size);
        next_ += size;
        return traits_type::to_int_type(*begin);
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t next_ = 0;
};

// A stream buffer that hands out `data` up to `limit` bytes and then fails as `mode` says.
enum class FailMode { end_of_file, throws };

class FailingSource : public std::streambuf {
public:
    FailingSource(std::span<const std::uint8_t> data, std::size_t limit, FailMode mode)
        : data_(data.first(std::min(limit, data.size()))), mode_(mode) {}

protected:
    int_type underflow() override {
        if (next_ < data_.size()) {
            current_ = static_cast<char>(data_[next_++]);
            setg(&current_, &current_, &current_ + 1);
            return traits_type::to_int_type(current_);
        }
        if (mode_ == FailMode::throws) throw std::runtime_error("device unplugged");
        return traits_type::eof();
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t next_ = 0;
    char current_ = 0;
    FailMode mode_;
};

// A stream buffer that takes `limit` bytes and then fails as `mode` says.
class FailingSink : public std::streambuf {
public:
    FailingSink(std::size_t limit, FailMode mode) : limit_(limit), mode_(mode) {}
    std::size_t taken = 0;

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        if (taken >= limit_) {
            if (mode_ == FailMode::throws) throw std::runtime_error("disk full");
            return traits_type::eof();
        }
        ++taken;
        return c;
    }

private:
    std::size_t limit_;
    FailMode mode_;
};

// How the stream around a failing buffer reports the failure: by its state alone, or by
// throwing (std::ios_base::failure, or the buffer's own exception under badbit).
struct StreamSetup {
    const char* name;
    FailMode mode;
    std::ios_base::iostate exceptions;
};
const StreamSetup stream_setups[] = {
    {"buffer ends, no exceptions", FailMode::end_of_file, std::ios_base::goodbit},
    {"buffer ends, stream throws", FailMode::end_of_file,
     std::ios_base::badbit | std::ios_base::failbit | std::ios_base::eofbit},
    {"buffer throws, no exceptions", FailMode::throws, std::ios_base::goodbit},
    {"buffer throws, stream rethrows", FailMode::throws, std::ios_base::badbit},
};

}  // namespace

TEST(HostileInput, EveryPrefixOfAValidReportFailsWithCapnp) {
    const Bytes bytes = written(test::full_report());
    for (const Reader& reader : report_readers) {
        for (std::size_t size = 0; size < bytes.size(); ++size) {
            EXPECT_THAT(reader.read(std::span(bytes).first(size)), IsErrorOfKind(Kind::Capnp))
                << reader.name << ", " << size << " of " << bytes.size() << " bytes";
        }
    }
}

// Every single-bit flip of a small package either fails to read or gives a package that
// validates and survives a round trip; the same for a small report.
TEST(HostileInput, EverySingleBitFlipFailsOrReadsConsistently) {
    const Bytes package = written(tests::sample());
    std::size_t read_fine = 0;
    for (std::size_t bit = 0; bit < 8 * package.size(); ++bit) {
        Bytes flipped = package;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const auto app = Application::read(flipped);
        if (!app) {
            EXPECT_NE(app.error().kind(), Kind::Io) << "bit " << bit;
            continue;
        }
        ++read_fine;
        EXPECT_THAT(app->validate(), Succeeds()) << "bit " << bit;
        const auto back = Application::read(written(*app));
        ASSERT_THAT(back, Succeeds()) << "bit " << bit;
        EXPECT_EQ(*back, *app) << "bit " << bit;
    }
    EXPECT_GT(read_fine, 0u);  // flips in data bytes (segment contents, flags) still read

    ProfileReport small = test::full_report();
    small.tiles.resize(1);
    small.tiles[0].samples.resize(1);
    const Bytes report = written(small);
    for (std::size_t bit = 0; bit < 8 * report.size(); ++bit) {
        Bytes flipped = report;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const auto read = ProfileReport::read(flipped);
        if (!read) continue;
        const auto back = ProfileReport::read(written(*read));
        ASSERT_THAT(back, Succeeds()) << "bit " << bit;
        EXPECT_EQ(*back, *read) << "bit " << bit;
    }
}

// A table claiming 2 GiB that an allocating reader could satisfy: it must fail from what is
// present, in either reader and from either source, without the memory it claims. A stream
// that delivers 4 MiB of the claim costs memory in proportion to those 4 MiB.
TEST(HostileInput, SegmentTableClaimFailsWithoutAllocatingTheClaim) {
    const std::uint32_t two_gib_in_words = 1u << 28;
    Bytes claim = test::segment_table({two_gib_in_words});
    claim.resize(claim.size() + 8, 0);
    Bytes partly_arrived = claim;
    partly_arrived.resize(claim.size() + 4 * mib, 0);

    const std::size_t before = peak_rss_bytes();
    for (const auto* readers : {&package_readers, &report_readers}) {
        for (const Reader& reader : *readers) {
            for (const Bytes* bytes : {&claim, &partly_arrived}) {
                EXPECT_THAT(reader.read(*bytes), IsErrorOfKind(Kind::Capnp)) << reader.name << ", " << bytes->size();
            }
        }
    }
    EXPECT_LT(peak_rss_bytes() - before, 256 * mib);

    // The stream readers may reserve the claim, but only what arrives may take memory:
    // sampled while they wait for the body, the resident size stays near what arrived.
    for (const bool is_report : {false, true}) {
        const std::size_t resident_before = resident_bytes();
        WatchedSource source(partly_arrived);
        std::istream in(&source);
        const bool failed = is_report ? !ProfileReport::read(in) : !Application::read(in);
        EXPECT_TRUE(failed);
        EXPECT_LT(source.peak_resident - resident_before, 64 * mib) << (is_report ? "report" : "package");
    }

    // 511 segments claiming 2 GiB each go the same way.
    const Bytes many = test::segment_table(std::vector<std::uint32_t>(511, two_gib_in_words));
    for (const Reader& reader : report_readers) EXPECT_THAT(reader.read(many), IsErrorOfKind(Kind::Capnp)) << reader.name;
    EXPECT_LT(peak_rss_bytes() - before, 256 * mib);
}

// 10,000 samples whose step pointers all lead to one step holding a 1 MiB operation text:
// decoding would copy 10 GiB; the traversal limit refuses it. The same step referenced once
// reads.
TEST(HostileInput, ReportWhoseSamplesShareOneLargeStepIsRefused) {
    const std::string operation(mib, 'o');
    const auto once = ProfileReport::read(test::report_sharing_one_step(1, operation));
    ASSERT_THAT(once, Succeeds());
    EXPECT_EQ(once->tiles[0].samples[0].step.operation.size(), mib);

    const auto amplified = ProfileReport::read(test::report_sharing_one_step(10'000, operation));
    ASSERT_THAT(amplified, FailsWithKind(Kind::Capnp));
    EXPECT_THAT(amplified.error().capnp_error()->description, HasSubstr("traversal limit"));
}

// List pointers whose element counts the bytes present cannot back, at each kind of list
// the readers decode: struct lists (by word count, by tag, and of zero-sized elements that
// occupy no bytes at all), byte lists, texts and 32-bit lists.
TEST(HostileInput, ListsClaimingMoreElementsThanTheirBytesHoldFailWithCapnp) {
    constexpr std::uint32_t max_count = (1u << 29) - 1;
    // Builds a package whose root pointer `pointer` (0-11) is set by `set`.
    auto package = [](std::size_t pointer, const std::function<void(WireWords&, std::size_t at)>& set) {
        WireWords m;
        const std::size_t root = test::package_root(m);
        set(m, root + 2 + pointer);
        return m.framed();
    };
    auto report = [](const std::function<void(WireWords&, std::size_t at)>& set) {
        WireWords m;
        const std::size_t root = test::report_root(m);
        set(m, root + 2);
        return m.framed();
    };
    const struct {
        const char* name;
        Bytes bytes;
        bool is_report;
    } cases[] = {
        {"tiles: composite list of 2^29-1 words, one present",
         package(2, [](WireWords& m, std::size_t at) { m.set_list_pointer(at, m.alloc(1), ListElement::composite, max_count); }),
         false},
        {"tiles: tag claims 1000 elements of 3 words in a 3-word list",
         package(2,
                 [](WireWords& m, std::size_t at) {
                     const std::size_t tag = m.alloc(4);
                     m.words[tag] = test::composite_tag(1000, 2, 1);
                     m.set_list_pointer(at, tag, ListElement::composite, 3);
                 }),
         false},
        {"tiles: 2^29-1 zero-sized structs",
         package(2,
                 [](WireWords& m, std::size_t at) {
                     const std::size_t tag = m.alloc(1);
                     m.words[tag] = test::composite_tag(max_count, 0, 0);
                     m.set_list_pointer(at, tag, ListElement::composite, 0);
                 }),
         false},
        {"tiles: void list of 2^29-1 elements",
         package(2, [](WireWords& m, std::size_t at) { m.set_list_pointer(at, at, ListElement::void_, max_count); }),
         false},
        {"compiler_version: text of 2^29-1 bytes",
         package(0, [](WireWords& m, std::size_t at) { m.set_list_pointer(at, m.alloc(1), ListElement::byte, max_count); }),
         false},
        {"segment data: 1 MiB of bytes, 8 present",
         package(2,
                 [](WireWords& m, std::size_t at) {
                     const std::size_t tile = m.new_struct_list(at, 1, 2, 1);
                     const std::size_t segment = m.new_struct_list(tile + 2, 1, 2, 1);
                     m.set_list_pointer(segment + 2, m.alloc(1), ListElement::byte, 1u << 20);
                 }),
         false},
        {"host exchange attach_order: 2^29-1 u32, none present",
         package(6,
                 [](WireWords& m, std::size_t at) {
                     const std::size_t exchange = m.new_struct(at, 2, 3);
                     m.set_list_pointer(exchange + 3, exchange, ListElement::four_bytes, max_count);
                 }),
         false},
        {"report tiles: void list of 2^29-1 elements",
         report([](WireWords& m, std::size_t at) { m.set_list_pointer(at, at, ListElement::void_, max_count); }), true},
        {"report samples: composite list running past the segment",
         report([](WireWords& m, std::size_t at) {
             const std::size_t tile = m.new_struct_list(at, 1, 1, 1);
             const std::size_t tag = m.alloc(1);
             m.words[tag] = test::composite_tag(1u << 20, 1, 1);
             m.set_list_pointer(tile + 1, tag, ListElement::composite, 2u << 20);
         }),
         true},
    };
    const std::size_t before = peak_rss_bytes();
    for (const auto& c : cases) {
        for (const Reader& reader : c.is_report ? std::span<const Reader>(report_readers) : std::span<const Reader>(package_readers)) {
            EXPECT_THAT(reader.read(c.bytes), IsErrorOfKind(Kind::Capnp)) << c.name << ", " << reader.name;
        }
    }
    EXPECT_LT(peak_rss_bytes() - before, 64 * mib);
}

// The formats nest only a few levels, so the readers never follow a chain deep enough to
// reach the nesting limit of 64: a chain of 100 structs behind a pointer the schema does not
// declare is ignored, and one where the schema expects a list or a text is refused at its
// first link.
TEST(HostileInput, DeepChainsAreIgnoredOrRefusedAtTheFirstLink) {
    auto chain = [](WireWords& m, std::size_t at) {
        for (int i = 0; i < 100; ++i) at = m.new_struct(at, 0, 1);
    };
    {
        WireWords m;
        const std::size_t root = m.new_struct(0, 2, 13);
        m.set_u32(root, 0, 5);
        m.set_u32(root, 4, 0x4c000);
        m.set_u32(root, 8, 0x9c000);
        m.set_text(root + 3, "qor21");
        m.new_struct_list(root + 4, 1, 2, 1);  // one tile
        chain(m, root + 2 + 12);
        EXPECT_THAT(Application::read(m.framed()), Succeeds());
    }
    {
        WireWords m;
        const std::size_t root = test::package_root(m);
        const std::size_t exchange = m.new_struct(root + 2 + 6, 2, 3);
        chain(m, exchange + 2 + 2);  // calls
        EXPECT_THAT(Application::read(m.framed()), FailsWithKind(Kind::Capnp));
    }
    {
        WireWords m;
        const std::size_t root = test::report_root(m);
        const std::size_t tile = m.new_struct_list(root + 2, 1, 1, 1);
        const std::size_t sample = m.new_struct_list(tile + 1, 1, 1, 1);
        const std::size_t step = m.new_struct(sample + 1, 3, 4);
        chain(m, step + 3);  // operation
        EXPECT_THAT(ProfileReport::read(m.framed()), FailsWithKind(Kind::Capnp));
    }
}

// A source that stops or fails part-way (in the segment table, in the middle of the
// segments, one byte short) gives Capnp whichever way the stream reports it; no exception
// leaves the reader, and a failed package read emits only its first event.
TEST(HostileInput, StreamFailingPartWayGivesCapnp) {
    const Bytes package = written(test::full_application());
    const Bytes report = written(test::full_report());
    for (const StreamSetup& setup : stream_setups) {
        for (const std::size_t cut : {std::size_t{4}, package.size() / 2, package.size() - 1}) {
            test::LogCapture capture;
            FailingSource source(package, cut, setup.mode);
            std::istream in(&source);
            in.exceptions(setup.exceptions);
            Result<Application> read = std::unexpected(PackageError::schema_enum(0));
            EXPECT_NO_THROW(read = Application::read(in)) << setup.name << ", package cut at " << cut;
            EXPECT_THAT(read, FailsWithKind(Kind::Capnp)) << setup.name << ", package cut at " << cut;
            EXPECT_THAT(capture.messages(), ElementsAre("reading application package"));
        }
        for (const std::size_t cut : {std::size_t{4}, report.size() / 2, report.size() - 1}) {
            FailingSource source(report, cut, setup.mode);
            std::istream in(&source);
            in.exceptions(setup.exceptions);
            Result<ProfileReport> read = std::unexpected(PackageError::schema_enum(0));
            EXPECT_NO_THROW(read = ProfileReport::read(in)) << setup.name << ", report cut at " << cut;
            EXPECT_THAT(read, FailsWithKind(Kind::Capnp)) << setup.name << ", report cut at " << cut;
        }
    }
}

// A sink that stops taking bytes part-way gives Capnp whichever way the stream reports it;
// no exception leaves the writer, and "application package written" is not emitted.
TEST(HostileInput, SinkFailingPartWayGivesCapnp) {
    const Application app = test::full_application();
    const ProfileReport report = test::full_report();
    for (const StreamSetup& setup : stream_setups) {
        for (const std::size_t limit : {std::size_t{0}, std::size_t{100}}) {
            test::LogCapture capture;
            FailingSink sink(limit, setup.mode);
            std::ostream out(&sink);
            out.exceptions(setup.exceptions);
            Result<void> result = std::unexpected(PackageError::schema_enum(0));
            EXPECT_NO_THROW(result = app.write(out)) << setup.name << ", package after " << limit << " bytes";
            EXPECT_THAT(result, FailsWithKind(Kind::Capnp)) << setup.name << ", package after " << limit << " bytes";
            EXPECT_THAT(capture.messages(), ElementsAre("writing application package"));
            EXPECT_EQ(sink.taken, limit);

            FailingSink report_sink(limit, setup.mode);
            std::ostream report_out(&report_sink);
            report_out.exceptions(setup.exceptions);
            EXPECT_NO_THROW(result = report.write(report_out)) << setup.name << ", report after " << limit << " bytes";
            EXPECT_THAT(result, FailsWithKind(Kind::Capnp)) << setup.name << ", report after " << limit << " bytes";
        }
    }
}
