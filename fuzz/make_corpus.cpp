// Writes the seed corpus of the fuzz targets: valid messages of several shapes and broken
// ones, made with the library's writers and by hand, never copied bytes.
//
//   make_corpus <dir>     writes <dir>/read_package, <dir>/read_package_view,
//                         <dir>/read_profile_report, <dir>/read_profile_report_view,
//                         <dir>/profile_report_builder, <dir>/json_decoder and <dir>/text
//
// Each file name starts with the outcome the input must have: valid, capnp, utf8,
// schema-enum or invalid (the error kind), or mutated (bit flips, any outcome); a JSON
// document's is syntax, form or valid (what the package decoder makes of it), a text's valid
// or utf8. The program checks every input against its name with the library and fails when
// one disagrees, so the corpus cannot drift from what its names claim.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <qor_package/model.hpp>

#include <qor_package/text.hpp>

#include <qor_package/export/json_codec.hpp>

#include "sample.hpp"
#include "support/package_fixture.hpp"
#include "support/wire_words.hpp"

using namespace qor_package;
using Bytes = std::vector<std::uint8_t>;
using test::ListElement;
using test::WireWords;

namespace {

// Shared by the helpers and corpus functions below. A problem is printed and counted but does not
// stop the run, so one run can report several, and main turns a nonzero count into exit code 1.
int failures = 0;

// Turns a read result into the word that file names start with. "io" and "?" match no name used
// below, so a result of that kind counts as a problem unless the name starts with "mutated".
template <class T>
std::string outcome_of(const Result<T>& result) {
    if (result) return "valid";
    switch (result.error().kind()) {
        case PackageError::Kind::Capnp: return "capnp";
        case PackageError::Kind::Io: return "io";
        case PackageError::Kind::Utf8: return "utf8";
        case PackageError::Kind::SchemaEnum: return "schema-enum";
        case PackageError::Kind::Invalid: return "invalid";
    }
    return "?";
}

// One target's directory. Files are replaced by name and nothing is deleted, so an input that is
// renamed or dropped here stays on disk until someone removes it.
class CorpusDir {
public:
    CorpusDir(const std::filesystem::path& root, std::string_view target) : dir_(root / target) {
        std::filesystem::create_directories(dir_);
    }

    // Writes `bytes` as <name>.bin after checking that `outcome` (what the library makes of
    // them) is what the name claims.
    void add(const std::string& name, const Bytes& bytes, const std::string& outcome) {
        // The claim is the text before the first dash: "capnp-truncated-half" claims "capnp".
        // "schema-enum" contains a dash itself and would be cut to "schema", hence its own case.
        const std::string claimed = name.starts_with("schema-enum-") ? "schema-enum" : name.substr(0, name.find('-'));
        // Bit flips may give any outcome, so "mutated" names skip the comparison. On a mismatch
        // the file is still written below, which leaves the input at hand for inspection.
        if (claimed != "mutated" && claimed != outcome) {
            std::fprintf(stderr, "make_corpus: %s/%s.bin is named %s but its outcome is %s\n",
                         dir_.filename().c_str(), name.c_str(), claimed.c_str(), outcome.c_str());
            ++failures;
        }
        std::ofstream out(dir_ / (name + ".bin"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "make_corpus: cannot write %s\n", (dir_ / (name + ".bin")).c_str());
            ++failures;
        }
    }

private:
    std::filesystem::path dir_;
};

// Encodes a record with the library's writer. Several callers pass records with bad UTF-8 or
// unknown enum values, so this relies on write() accepting them and leaving their refusal to
// read(). After a failure the caller still gets whatever the buffer holds, with the problem
// counted.
template <class T>
Bytes written(const T& record) {
    Bytes bytes;
    if (auto r = record.write(bytes); !r) {
        std::fprintf(stderr, "make_corpus: a corpus record does not write\n");
        ++failures;
    }
    return bytes;
}

// The Cap'n Proto stream framing starts with a 32-bit segment count minus one, so a leading 0
// means one segment. The message must have at least 4 bytes. The count is widened before the
// addition so that the largest value does not wrap in 32 bits.
std::size_t segment_count(const Bytes& message) {
    std::uint32_t count_minus_one = 0;
    std::memcpy(&count_minus_one, message.data(), 4);
    return std::size_t{count_minus_one} + 1;
}

// Byte offset of the first little-endian occurrence of `marker` in `bytes`.
std::size_t find_u32(const Bytes& bytes, std::uint32_t marker) {
    // Written as i + 4 <= size because size - 4 would wrap around for a buffer shorter than 4
    // bytes. The step is one byte, so the marker need not be aligned.
    for (std::size_t i = 0; i + 4 <= bytes.size(); ++i) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.data() + i, 4);
        if (value == marker) return i;
    }
    std::fprintf(stderr, "make_corpus: marker 0x%x not found\n", marker);
    ++failures;
    // Offset 0 lets the caller carry on and patch the start of the message. That input is then
    // wrong, but the counted failure already makes the run fail.
    return 0;
}

// Gives the byte offset of the first match, so a caller can add an index to reach one character:
// for "qor21", offset + 4 is the final '1'. A miss is counted and gives 0, as in find_u32.
std::size_t find_text(const Bytes& bytes, std::string_view text) {
    const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    if (at == bytes.end()) {
        std::fprintf(stderr, "make_corpus: text %.*s not found\n", static_cast<int>(text.size()), text.data());
        ++failures;
        return 0;
    }
    return static_cast<std::size_t>(at - bytes.begin());
}

// Overwrites 4 bytes in place without a bounds check: at + 4 must not exceed the size. The message
// keeps its length, so its segment table and pointers stay correct.
void put_u32(Bytes& bytes, std::size_t at, std::uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

// Byte offset of the root struct's data section in a one-segment message.
std::size_t root_data(const Bytes& message) {
    // With one segment the table takes 8 bytes (count and size), so the root pointer is at byte 8.
    // With more segments the table is longer and this would read the wrong word.
    std::uint64_t root_pointer = 0;
    std::memcpy(&root_pointer, message.data() + 8, 8);
    // The low two bits of a struct pointer are its type and the next 30 a signed word offset, so
    // the shift is done on a signed value to keep the sign. The offset counts from the end of the
    // pointer, byte 16: offset 0 gives 16, offset 2 gives 32.
    const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(root_pointer)) >> 2;
    return static_cast<std::size_t>(16 + 8 * static_cast<std::ptrdiff_t>(offset));
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out;
    for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Shifts instead of copying memory, so the byte order does not depend on the host: {2, 1} becomes
// 02 00 00 00 01 00 00 00.
Bytes u32_le(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (const std::uint32_t v : values) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    return out;
}

// 200 tiles, each with one segment of 24 bytes: more than the writer's first segment holds.
Application many_tiles_package() {
    Application app;
    for (std::uint32_t t = 0; t < 200; ++t) {
        // The tile numbers 1, 4, 7 up to 598 are distinct, which matters because a repeated
        // physical tile makes a package invalid. The last segment starts at 0x4c000 + 0x100 * 199
        // = 0x58700.
        app.tiles.push_back({.physical_tile = t * 3 + 1, .entry_point = 0x4c000, .command_address = 0,
                             .diagnostic_address = 0,
                             .segments = {{.address = 0x4c000 + 0x100 * t, .memory_size = 0x100,
                                           .data = Bytes(24, static_cast<std::uint8_t>(t)), .flags = t}}});
    }
    return app;
}

// 40 tiles with 8 samples each, 320 in all, to outgrow the writer's first segment; report_corpus
// checks that it does. Taking i % 4 keeps the step kind within 0 to 3, since 4 is already refused
// as an unknown value.
ProfileReport large_report() {
    ProfileReport report{.clock_hz = 1'850'000'000, .tiles = {}};
    for (std::uint32_t t = 0; t < 40; ++t) {
        TileProfile tile{.physical_tile = t, .samples = {}};
        for (std::uint32_t i = 0; i < 8; ++i) {
            tile.samples.push_back({.step = {.local_index = i, .phase = t, .epoch = 0, .operation = "matmul",
                                             .kind = static_cast<ProfileStepKind>(i % 4), .kernel = "k",
                                             .metadata = {}, .exchange_activities = {},
                                             .exchange_event_cycles = 0},
                                    .start_cycle = 100 * i, .end_cycle = 100 * i + 100});
        }
        report.tiles.push_back(std::move(tile));
    }
    return report;
}

// A message whose root pointer 12 (beyond the schema's 12) starts a chain of `depth`
// structs, each pointing to the next: readers ignore pointers they do not know.
Bytes package_with_deep_chain(std::size_t depth) {
    WireWords m;
    // Two data words, then 13 pointers with indexes 0 to 12. Pointer n is therefore at word root +
    // 2 + n, and index 12 is the extra one.
    const std::size_t root = m.new_struct(0, 2, 13);
    m.set_u32(root, 0, 5);
    m.set_u32(root, 4, 0x4c000);
    m.set_u32(root, 8, 0x9c000);
    m.set_text(root + 2, "0.1.0");
    m.set_text(root + 3, "qor21");
    // A package without tiles is invalid, so one tile is added. Its fields stay zero and its
    // segment list null, which still reads as valid.
    const std::size_t tile = m.new_struct_list(root + 4, 1, 2, 1);
    (void)tile;
    std::size_t at = root + 2 + 12;
    // These structs have no data words, so the index new_struct returns is also the index of the
    // struct's one pointer. It can be passed straight back as the place to hang the next struct.
    for (std::size_t i = 0; i < depth; ++i) at = m.new_struct(at, 0, 1);
    return m.framed();
}

// One tile whose `count` segments all share one data blob of `blob_bytes` bytes.
Bytes package_with_shared_blob(std::uint32_t count, std::size_t blob_bytes) {
    WireWords m;
    const std::size_t root = test::package_root(m);
    const std::size_t tile = m.new_struct_list(root + 2 + 2, 1, 2, 1);
    const std::size_t segments = m.new_struct_list(tile + 2, count, 2, 1);
    // The blob is stored once, through the first segment's pointer, and the loop then points all
    // the segments at it. With 200 segments of 2048 bytes a reader is led to copy 400 KiB out of a
    // message of roughly 7 KiB, though each pointer is in bounds by itself.
    const std::size_t blob = m.new_bytes(segments + 2, std::string(blob_bytes, 'x'), false);
    for (std::uint32_t i = 0; i < count; ++i) {
        // A list element is 2 data words and 1 pointer, so elements are 3 words apart and the
        // pointer is at segment + 2.
        const std::size_t segment = segments + 3 * std::size_t{i};
        m.set_u32(segment, 0, 0x4c000);
        m.set_u32(segment, 4, static_cast<std::uint32_t>(blob_bytes));
        m.set_list_pointer(segment + 2, blob, ListElement::byte, static_cast<std::uint32_t>(blob_bytes));
    }
    return m.framed();
}

// Called once for each of the two package directories. Both times the outcome comes from
// Application::read, so a problem with an input is counted twice.
void package_corpus(CorpusDir& dir) {
    auto add = [&dir](const std::string& name, const Bytes& bytes) {
        dir.add(name, bytes, outcome_of(Application::read(bytes)));
    };
    const Bytes sample = written(tests::sample());
    const Bytes rich = written(test::full_application());
    const Bytes many = written(many_tiles_package());
    // Guards the purpose of the input: if the writer's first segment grew, the package would still
    // read as valid but no longer cover messages of several segments.
    if (segment_count(many) < 2) {
        std::fprintf(stderr, "make_corpus: the many-tiles package fits one segment\n");
        ++failures;
    }
    add("valid-sample", sample);
    add("valid-rich", rich);
    add("valid-multi-segment", many);
    add("valid-trailing-bytes", concat({sample, Bytes{0xde, 0xad, 0xbe, 0xef, 0xff, 0xff, 0xff, 0xff}}));
    add("valid-unknown-pointer-deep-chain", package_with_deep_chain(100));

    add("capnp-empty", {});
    add("capnp-truncated-first-word", Bytes(sample.begin(), sample.begin() + 3));
    // The leading 2 announces three segments, whose table needs 16 bytes, but 10 are given.
    add("capnp-truncated-segment-table", concat({u32_le({2, 1}), Bytes(2, 0)}));
    add("capnp-truncated-segment", Bytes(sample.begin(), sample.end() - 1));
    add("capnp-truncated-half", Bytes(rich.begin(), rich.begin() + static_cast<std::ptrdiff_t>(rich.size() / 2)));
    // 600 announces 601 segments. The table of 4 * 602 bytes is complete and its sizes are all
    // zero, so nothing is cut short and the count itself is what gets refused.
    add("capnp-too-many-segments", concat({u32_le({600}), Bytes(4 * 601 + 64, 0)}));
    // Sizes are in 8-byte words: 1 << 28 words are 2 GiB, followed by a body of 8 bytes. A reader
    // that allocated by the claimed size would reserve all of it.
    add("capnp-segment-claims-2gib", concat({u32_le({0, 1u << 28}), Bytes(8, 0)}));
    // 511 segments of 0xffffffff words, about 32 GiB each, come to nearly 16 TiB with only 16
    // bytes behind the table.
    add("capnp-segments-claim-16tib", concat({u32_le({510}), Bytes(4 * 511, 0xff), Bytes(16, 0)}));
    {
        WireWords m;
        m.set_list_pointer(0, 1, ListElement::four_bytes, 2);
        // Gives the two 4-byte elements the word they need, so the list is in bounds and the sole
        // error is that the root is not a struct.
        m.alloc(1);
        add("capnp-root-is-list", m.framed());
    }
    {
        WireWords m;
        const std::size_t root = test::package_root(m);
        // (1 << 29) - 1 is the largest value of the pointer's 29-bit size field. For a composite
        // list it counts words, so the claim is about 4 GiB.
        m.set_list_pointer(root + 2 + 2, m.alloc(1), ListElement::composite, (1u << 29) - 1);
        add("capnp-tiles-overrun-segment", m.framed());
    }
    {
        WireWords m;
        const std::size_t root = test::package_root(m);
        // Void elements take no space, so 536,870,911 of them pass a bounds check in a message of
        // any size. A reader has to limit the element count some other way.
        m.set_list_pointer(root + 2 + 2, root, ListElement::void_, (1u << 29) - 1);
        add("capnp-tiles-void-list-huge", m.framed());
    }
    {
        WireWords m;
        const std::size_t root = test::package_root(m);
        m.words[root + 2 + 2] = test::far_pointer(3, 0);
        add("capnp-far-pointer-to-missing-segment", m.framed());
    }
    add("capnp-shared-blob", package_with_shared_blob(200, 2048));

    {
        Bytes b = sample;
        // root_data needs a one-segment message, so the sample has to stay small enough for that.
        put_u32(b, root_data(b), 6);
        add("invalid-header-version-6", b);
        b = sample;
        b[find_text(b, "qor21") + 4] = '2';
        add("invalid-header-target", b);
        b = sample;
        // 0xff never occurs in UTF-8, so the outcome changes from invalid to utf8. The patch
        // above, which makes the text "qor22", stays well-formed and is refused for its value.
        b[find_text(b, "qor21") + 3] = 0xff;
        add("utf8-header-target", b);
        b = sample;
        put_u32(b, root_data(b) + 4, 0x4c001);
        add("invalid-header-memory-base", b);
    }
    {
        Application app = tests::sample();
        app.compiler_version = "qorc \xc3";
        add("utf8-compiler-version", written(app));
        app = test::full_application();
        app.inputs[0].name = "in\xff";
        add("utf8-binding-name", written(app));
        app = test::full_application();
        app.profile_tiles[0].steps[1].kind = static_cast<ProfileStepKind>(4);
        add("schema-enum-step-kind-4", written(app));
        app = test::full_application();
        app.profile_tiles[0].steps[0].exchange_activities[0].kind = static_cast<ProfileExchangeActivityKind>(3);
        add("schema-enum-activity-kind-3", written(app));
    }
    {
        Application app = tests::sample();
        app.tiles.push_back(app.tiles[0]);
        // Unusual marker numbers let find_u32 land on the second tile's field rather than on some
        // equal number elsewhere. The patch then makes the two tiles' numbers the same.
        app.tiles[0].physical_tile = 0x7a11e001;
        app.tiles[1].physical_tile = 0x7a11e002;
        Bytes b = written(app);
        put_u32(b, find_u32(b, 0x7a11e002), 0x7a11e001);
        add("invalid-duplicate-physical-tile", b);
        WireWords m;
        test::package_root(m);
        add("invalid-no-tiles", m.framed());
    }
    for (const std::size_t bit : {3u, 70u, 131u, 200u, 333u, 450u, 517u, 600u}) {
        if (bit / 8 >= sample.size()) continue;
        Bytes b = sample;
        // The byte is bit / 8 and the position within it bit % 8: bit 131 flips 0x08 in byte 16.
        // The check above skips positions past the end of a short sample.
        b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        add("mutated-sample-bit-" + std::to_string(bit), b);
    }
}

void report_corpus(CorpusDir& dir) {
    auto add = [&dir](const std::string& name, const Bytes& bytes) {
        dir.add(name, bytes, outcome_of(ProfileReport::read(bytes)));
    };
    const Application profiled = test::full_application();
    const Bytes output = u32_le({100, 150, 170, 400, 90, 7});
    const auto built = profiled.profile_report(output, 1'000'000'000);
    if (!built) {
        std::fprintf(stderr, "make_corpus: the profiled package gives no report\n");
        ++failures;
        // Most inputs below are derived from this report, so none are written without it; the
        // counted failure tells that the directory is incomplete.
        return;
    }
    const Bytes rich = written(*built);
    const Bytes large = written(large_report());
    if (segment_count(large) < 2) {
        std::fprintf(stderr, "make_corpus: the large report fits one segment\n");
        ++failures;
    }
    add("valid-empty", written(ProfileReport{.clock_hz = 0, .tiles = {}}));
    add("valid-rich", rich);
    add("valid-multi-segment", large);
    add("valid-trailing-bytes", concat({rich, Bytes(16, 0xff)}));
    {
        // The same copy is patched three times, each time replacing the version set before.
        // Version 1 still reads, while 0 and 6 are refused.
        Bytes b = rich;
        put_u32(b, root_data(b), 1);
        add("valid-schema-version-1", b);
        put_u32(b, root_data(b), 0);
        add("invalid-schema-version-0", b);
        put_u32(b, root_data(b), 6);
        add("invalid-schema-version-6", b);
    }
    {
        WireWords m;
        const std::size_t root = test::report_root(m, 5);
        const std::size_t tile = m.new_struct_list(root + 2, 1, 1, 1);
        m.new_struct_list(tile + 1, 2, 1, 1);  // two samples, both with a null step
        add("valid-null-steps", m.framed());
    }
    {
        ProfileReport report = *built;
        report.tiles[0].samples[0].step.operation = "op\xed\xa0\x80";  // an encoded surrogate
        add("utf8-step-operation", written(report));
        // Starts again from the good report, so that each input carries one error and its outcome
        // cannot come from the previous one.
        report = *built;
        report.tiles[0].samples[2].step.metadata.push_back({.name = "n", .value = "\xc0\xaf"});
        add("utf8-metadata-value", written(report));
        report = *built;
        report.tiles[0].samples[1].step.kind = static_cast<ProfileStepKind>(7);
        add("schema-enum-step-kind-7", written(report));
        report = *built;
        report.tiles[0].samples[0].step.exchange_activities[1].kind = static_cast<ProfileExchangeActivityKind>(3);
        add("schema-enum-activity-kind-3", written(report));
    }
    {
        // Shapes that no writer makes but the message layer reads, which a report view must
        // read the same: samples as a list of step pointers, as a list of nothing whose offset
        // leads outside the message, and a tile list behind a double-far pointer.
        WireWords m;
        // Each tile is 1 data word and 1 pointer, so the sample lists of the two tiles hang at
        // tile + 1 and tile + 3.
        const std::size_t tile = m.new_struct_list(test::report_root(m) + 2, 2, 1, 1);
        const std::size_t steps = m.alloc(1);
        m.set_list_pointer(tile + 1, steps, ListElement::pointer, 1);
        m.set_text(m.new_struct(steps, 3, 4) + 3, "op");
        // Word tile + 4 follows the pointer and is where offset 0 leads, so the encoded offset is
        // 2^28 words. The five elements have no size, so nothing is read there.
        m.words[tile + 3] = test::list_pointer(tile + 3, tile + 4 + (std::size_t{1} << 28), ListElement::void_, 5);
        add("valid-pointer-and-void-sample-lists", m.framed());
        const std::vector<std::uint64_t> root{test::struct_pointer(0, 1, 2, 1), 5, 9, test::far_pointer(1, 0, true)};
        // A double-far pointer leads to a pad of two words: a far pointer to the content in
        // segment 2, then the list pointer that describes it. Its size of 2 words leaves out the
        // composite tag in front of the element.
        const std::vector<std::uint64_t> pad{test::far_pointer(2, 0),
                                             test::list_pointer(0, 1, ListElement::composite, 2)};
        const std::vector<std::uint64_t> tiles{test::composite_tag(1, 1, 1), 4, 0};
        add("valid-double-far-tiles", test::frame_segments({root, pad, tiles}));
    }
    add("capnp-empty", {});
    add("capnp-truncated-segment", Bytes(rich.begin(), rich.end() - 8));
    add("capnp-segment-claims-2gib", concat({u32_le({0, 1u << 28}), Bytes(8, 0)}));
    // 300 samples whose steps are one struct with a 1 KiB operation text.
    add("capnp-shared-step", test::report_sharing_one_step(300, std::string(1024, 'o')));
    {
        WireWords m;
        const std::size_t root = test::report_root(m);
        m.set_list_pointer(root + 2, root, ListElement::eight_bytes, 1u << 20);
        add("capnp-tiles-overrun-segment", m.framed());
    }
}

// An input is the clock as 8 little-endian bytes, the package message and then the raw output. No
// length is stored between the last two, because the message's segment table tells where it ends.
// The expected outcome is computed from the record itself, not by reading the joined bytes back.
void builder_corpus(CorpusDir& dir) {
    auto add = [&dir](const std::string& name, std::uint64_t clock_hz, const Application& app, const Bytes& output) {
        Bytes input;
        for (int i = 0; i < 8; ++i) input.push_back(static_cast<std::uint8_t>(clock_hz >> (8 * i)));
        const Bytes package = written(app);
        input.insert(input.end(), package.begin(), package.end());
        input.insert(input.end(), output.begin(), output.end());
        dir.add(name, input, outcome_of(app.profile_report(output, clock_hz)));
    };
    const Application profiled = test::full_application();
    const Bytes output = u32_le({100, 150, 170, 400, 90, 7});
    add("valid-profiled", 1'000'000'000, profiled, output);
    add("valid-profiled-longer-output", 0, profiled, concat({output, Bytes(13, 0xee)}));
    {
        Application app = profiled;
        // Put in front, so the cycle binding stays last and its data moves 12 bytes into the
        // output; the input below therefore starts with 12 filler bytes.
        app.outputs.insert(app.outputs.begin(), {.name = "prefix", .dtype = "u8", .shape = {12},
                                                 .slices = {{.tile = 0, .tile_address = 0x4c000, .file_offset = 0,
                                                             .size = 12}}});
        add("valid-after-prefix", 5, app, concat({Bytes(12, 0xaa), output}));
        // Without profile tiles there are no cycles to fetch, so an empty output is enough
        // although the bindings are still there.
        app.profile_tiles.clear();
        add("valid-no-plans-empty-output", 5, app, {});
    }
    {
        Application app = profiled;
        app.outputs.clear();
        add("invalid-no-cycle-binding", 1, app, output);
    }
    add("invalid-exceeds-output", 1, profiled, Bytes(output.begin(), output.end() - 1));
    {
        Application app = profiled;
        app.outputs.back().slices[0].size = 16;
        add("invalid-slice-size", 1, app, output);
        app = profiled;
        app.outputs.back().slices.pop_back();
        add("invalid-missing-slice", 1, app, output);
        app = profiled;
        // The offset is 2^64 - 3, so adding a slice size of 3 or more wraps around to a small
        // number that would pass a careless range check.
        app.outputs.back().slices[1].file_offset = ~std::uint64_t{0} - 2;
        add("invalid-range-overflow", 1, app, output);
        app = profiled;
        // The slice ends at 2^63 + 8, which fits in 64 bits. Two such bindings in front of the
        // cycle binding add up to 2^64 + 16, which wraps to 16.
        const RegionSlice huge{.tile = 0, .tile_address = 0x4c000, .file_offset = std::uint64_t{1} << 63, .size = 8};
        app.outputs.insert(app.outputs.begin(), {.name = "a", .dtype = "u8", .shape = {}, .slices = {huge}});
        app.outputs.insert(app.outputs.begin(), {.name = "b", .dtype = "u8", .shape = {}, .slices = {huge}});
        add("invalid-binding-size-overflow", 1, app, output);
    }
}

template <class T>
std::string json_text(const T& record) {
    qor_package::StringSink sink;
    {
        qor_package::JsonWriter json(sink, qor_package::JsonWriter::Style::pretty);
        qor_package::write_json(json, record);
        json.finish();
    }
    // The inner block ends the writer's life before its sink is emptied. A member of a local is
    // not moved implicitly on return, so std::move saves a copy of the text.
    return std::move(sink.text);
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Documents of both records, each kind of error, and nesting at and beyond the limit.
void json_corpus(CorpusDir& dir) {
    const auto add = [&](const std::string& name, const std::string& text) {
        const auto decoded = qor_package::application_from_json_text(text);
        // The start of the error message is what separates syntax from form here. Rewording that
        // message in the library would turn the syntax inputs into mismatches.
        const std::string outcome = decoded                                            ? "valid"
                                    : decoded.error().message.starts_with("invalid JSON") ? "syntax"
                                                                                        : "form";
        dir.add(name, bytes_of(text), outcome);
    };
    const std::string full = json_text(test::full_application());
    add("valid-sample", json_text(tests::sample()));
    add("valid-full", full);
    add("valid-empty", json_text(Application{}));
    add("form-report", json_text(test::full_report()));  // a report is not a package
    add("form-report-empty", json_text(ProfileReport{}));
    // Edits the first occurrence in a fresh copy of the full document, so edits do not add up. If
    // the text is missing, the problem is counted and the document comes back unchanged.
    const auto replaced = [&](std::string_view old_text, std::string_view new_text) {
        std::string text = full;
        const auto at = text.find(old_text);
        if (at == std::string::npos) {
            std::fprintf(stderr, "make_corpus: %.*s not in the document\n", static_cast<int>(old_text.size()),
                         old_text.data());
            ++failures;
            return text;
        }
        return text.replace(at, old_text.size(), new_text);
    };
    add("form-bad-hex", replaced("\"00ff10ab\"", "\"00fg10ab\""));
    add("form-odd-hex", replaced("\"00ff10ab\"", "\"00ff10a\""));
    add("form-unknown-key", replaced("\"compiler_version\"", "\"colour\": 1, \"compiler_version\""));
    add("form-missing-key", replaced("\"compiler_version\"", "\"compiler_versions\""));
    // The last of several equal keys counts, so the -1 is what gets decoded and refused.
    add("form-repeated-key", replaced("\"physical_tile\": 0", "\"physical_tile\": 0, \"physical_tile\": -1"));
    // The reverse case: the wrongly typed values come first and are replaced by the proper ones
    // later in the document, so it decodes.
    add("valid-repeated-key", replaced("\"compiler_version\"", "\"compiler_version\": 1, \"tiles\": 2, \"compiler_version\""));
    add("form-negative", replaced("\"physical_tile\": 0", "\"physical_tile\": -1"));
    add("form-fraction", replaced("\"physical_tile\": 0", "\"physical_tile\": 0.5"));
    // This is 2^64, one more than an unsigned 64-bit integer can hold.
    add("form-huge", replaced("\"physical_tile\": 0", "\"physical_tile\": 18446744073709551616"));
    add("form-kind", replaced("\"Idle\"", "\"Busy\""));
    add("form-list-of-objects", "[" + std::string("{},{},{},{}") + "]");
    // 64 levels still parse, so the refusal is about a list standing where an object is needed.
    // With 65 the parser itself gives up.
    add("form-deepest", std::string(64, '[') + std::string(64, ']'));
    add("syntax-too-deep", std::string(65, '['));
    add("syntax-cut", full.substr(0, full.size() / 2));
    add("syntax-bad-utf8", replaced("\"compiler_version\": \"", "\"compiler_version\": \"\xff"));
    add("syntax-trailing", full + "x");
    // The parser takes a NUL byte for the end of its input: what follows one is never read.
    add("valid-nul-then-deep", full + std::string(1, '\0') + std::string(65, '['));
    add("form-number-nul-then-deep", "7   " + std::string(1, '\0') + std::string(65, '['));
}

// Texts: plain, with each kind of character the escaping styles treat apart, and with each
// kind of UTF-8 fault.
void text_corpus(CorpusDir& dir) {
    const auto add = [&](const std::string& name, std::string_view text) {
        dir.add(name, bytes_of(text), find_utf8_error(text) ? "utf8" : "valid");
    };
    add("valid-empty", "");
    add("valid-ascii", "plain name.qpkg");
    add("valid-escapes", "quote \" backslash \\ newline \n return \r tab \t nul " + std::string(1, '\0') +
                             " escape \x1b del \x7f");
    add("valid-c1", "next line \xc2\x85 csi \xc2\x9b nbsp \xc2\xa0");
    // Besides lengths of 2, 3 and 4 bytes, these are edges of the valid range: U+FFFF, the last
    // code point U+10FFFF, and U+E000, the first one after the surrogates.
    add("valid-widths", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf \xee\x80\x80");
    // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
    // \x80 escape.
    add("utf8-continuation", "a\x80" "b");
    // The character '/' encoded in 2, 3 and 4 bytes, where one byte is the sole permitted form.
    add("utf8-overlong", "\xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf");
    add("utf8-surrogate", "\xed\xa0\x80");
    // The first sequence would be U+110000, one past the last code point; 0xf5 cannot start a
    // character at all.
    add("utf8-beyond-max", "\xf4\x90\x80\x80 \xf5\x80");
    add("utf8-truncated", "ok \xe2\x82");
    add("utf8-bad-third", "\xe2\x82x");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    CorpusDir packages(root, "read_package");
    package_corpus(packages);
    CorpusDir views(root, "read_package_view");  // the view reads the same inputs
    package_corpus(views);
    CorpusDir reports(root, "read_profile_report");
    report_corpus(reports);
    CorpusDir report_views(root, "read_profile_report_view");  // the view reads the same inputs
    report_corpus(report_views);
    CorpusDir builder(root, "profile_report_builder");
    builder_corpus(builder);
    CorpusDir json(root, "json_decoder");
    json_corpus(json);
    CorpusDir texts(root, "text");
    text_corpus(texts);
    // Checked after all the directories are written, so exit code 1 can come with a full corpus on
    // disk. Exit code 2 is kept for wrong usage.
    if (failures != 0) {
        std::fprintf(stderr, "make_corpus: %d problem(s)\n", failures);
        return 1;
    }
    return 0;
}
