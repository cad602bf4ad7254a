// Validation: the message of every rule, the window and 32/64-bit edges, and the order in
// which rules and records are visited.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <qor_package/model.hpp>

#include "sample.hpp"
#include "support/matchers.hpp"

using namespace qor_package;
using qor_package::test::FailsWith;
using qor_package::test::Succeeds;

namespace {

// The largest 64-bit offset or size. Cases add a little to it to get sums that would wrap: u64_max
// - 3 plus a 4-byte word is 2^64, which is 0 in 64 bits and would pass a plain comparison with a
// page size.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// A case starts from the sample package, changes it, and expects either success
// (`expected` is nullptr) or exactly one Invalid message.
struct Case {
    const char* name;
    std::function<void(Application&)> mutate;
    const char* expected;
};

// Shared by the table tests below: each case goes through validate() once, and the outcome is
// compared with the whole expected message.
void check(std::span<const Case> cases) {
    for (const Case& c : cases) {
        // The expectations below are the same two lines for all cases, so the case's name has to
        // be attached to a failure to tell which one it was.
        SCOPED_TRACE(c.name);
        // Built anew for each case, so one case's changes cannot leak into the next.
        Application app = tests::sample();
        c.mutate(app);
        if (c.expected == nullptr) {
            EXPECT_THAT(app.validate(), Succeeds());
        } else {
            EXPECT_THAT(app.validate(), FailsWith(c.expected));
        }
    }
}

// A valid host exchange: page 1 of 0x2000 bytes holding the command word at 0, and call "c"
// with one input slice in the upper half of that page, in one batch.
void add_host_call(Application& app) {
    // The slice below ends at 0x1000 + 0x1000 = 0x2000, exactly the page's size, so a case needs
    // just one more byte to push it out of bounds. The single batch end 1 covers the one input
    // slice; outputs and their batch ends stay empty together, which is also valid.
    app.host_exchange.pages = {{.index = 1, .size = 0x2000}};
    app.host_exchange.command_page = 1;
    app.host_exchange.command_offset = 0;
    app.host_exchange.calls = {{
        .name = "c",
        .inputs = {{.page = 1, .page_offset = 0x1000, .size = 0x1000}},
        .invocations = 1,
        .input_batch_ends = {1},
    }};
}

// Needs add_host_call first: at() throws when there is no call yet. The reference is into the
// vector, so adding a call may invalidate it; take it again after a push_back.
HostCall& call(Application& app) { return app.host_exchange.calls.at(0); }
// In the sample this segment is at 0x4c000 on tile 0, with 8 bytes of memory and 4 bytes of data;
// the numbers in the expected messages below follow from that.
Segment& first_segment(Application& app) { return app.tiles.at(0).segments.at(0); }

// The defaults describe a slice that passes: 0x4c000..0x4c008 on tile 0, which the sample has. A
// case therefore spells out just the arguments up to the one it wants to break.
Binding binding(std::string name, std::uint32_t tile = 0, std::uint32_t tile_address = 0x4c000,
                std::uint64_t size = 8) {
    return {.name = std::move(name), .slices = {{.tile = tile, .tile_address = tile_address, .size = size}}};
}

// Indices are taken as given, without sorting or filling gaps, so that broken plans such as 0, 2
// can be built as well as good ones.
std::vector<ProfileStep> steps(std::initializer_list<std::uint32_t> local_indices) {
    std::vector<ProfileStep> out;
    for (const std::uint32_t index : local_indices) out.push_back({.local_index = index});
    return out;
}

}  // namespace

TEST(Validate, SampleAndEmptyApplication) {
    EXPECT_THAT(tests::sample().validate(), Succeeds());
    // A default application breaks no other rule, as it has nothing else to look at; having no
    // tiles is an error in itself.
    EXPECT_THAT(Application{}.validate(), FailsWith("application has no tiles"));
}

// Every field that validation looks at, set to a value that passes, across every rule.
TEST(Validate, FullPackagePasses) {
    Application app = tests::sample();
    add_host_call(app);
    // The segments are listed against address order and touch at 0x4c100, where the lower one
    // ends. Ends are exclusive, so touching is not overlapping.
    app.tiles.push_back({.physical_tile = 4,
                         .segments = {{.address = 0x4c100, .memory_size = 0x100, .data = {9}},
                                      {.address = 0x4c000, .memory_size = 0x100}}});
    app.device_config_writes = {{.offset = 0, .value = 1}, {.offset = 8, .value = 1}, {.offset = 4, .value = 1}};
    app.profile_tiles = {{.physical_tile = 4, .steps = steps({0, 1, 2})}, {.physical_tile = 0}};
    app.debug_symbols = {{.name = "main", .address = 0}, {.name = "main", .address = 0xffffffff}};
    // Tile number 0xffffffff is accepted although no such tile exists, and its region ends at
    // 0xfffffff0 + 0xf = 0xffffffff, the highest end that passes.
    app.debug_regions = {{.physical_tile = 4, .address = 0x10, .size = 4, .name = "r"},
                         {.physical_tile = 0xffffffff, .address = 0xfffffff0, .size = 0xf, .name = "any"}};
    app.inputs = {binding("in", 0, 0x4c000, 8)};
    app.outputs = {binding("out", 4, 0x4c004, 0x100)};  // overlaps a segment and another slice: allowed
    app.weights = {binding("w", 4, tile_memory_base, tile_memory_size), {.name = "no slices"}};
    // A page may have no bytes, and the attach order below may name a page twice. The output slice
    // on this page ends at 0 + 0 = 0, which is still within the page; despite its zero size it
    // counts as a slice, so it needs the batch end 1.
    app.host_exchange.pages.push_back({.index = 7, .size = 0});
    app.host_exchange.attach_order = {7, 1, 7};
    call(app).outputs = {{.page = 7, .page_offset = 0, .size = 0}};
    call(app).output_batch_ends = {1};
    // A copy, not a reference: the push_back below may move the calls, and the changed invocation
    // count must not reach the first call.
    HostCall second = call(app);  // two calls may share a name
    second.invocations = 3;
    app.host_exchange.calls.push_back(second);
    EXPECT_THAT(app.validate(), Succeeds());
}

TEST(Validate, DeviceConfigurationWrites) {
    // Alignment and uniqueness share one message, so each failing case breaks just one of the two.
    // Offsets must be multiples of 4 (6 leaves 2, 0xffffffff leaves 3), and 0xfffffffc is the
    // highest that is. The value plays no part: writing the same value twice is refused too. The
    // 4, 8, 4 case would slip through a comparison of neighbours alone.
    constexpr const char* message = "unaligned or duplicate device configuration write";
    const Case cases[] = {
        {"offset 4 twice, different values",
         [](Application& a) { a.device_config_writes = {{4, 1}, {4, 2}}; }, message},
        {"offset 4 twice, equal values", [](Application& a) { a.device_config_writes = {{4, 1}, {4, 1}}; }, message},
        {"duplicate not adjacent", [](Application& a) { a.device_config_writes = {{4, 1}, {8, 1}, {4, 1}}; },
         message},
        {"unaligned offset 6", [](Application& a) { a.device_config_writes = {{6, 1}}; }, message},
        {"unaligned offset 0xffffffff", [](Application& a) { a.device_config_writes = {{0xffffffff, 0}}; },
         message},
        {"distinct aligned offsets", [](Application& a) { a.device_config_writes = {{0, 1}, {0xfffffffc, 1}}; },
         nullptr},
    };
    check(cases);
}

TEST(Validate, Tiles) {
    const Case cases[] = {
        {"second tile 0 without segments", [](Application& a) { a.tiles.push_back({.physical_tile = 0}); },
         "duplicate physical tile 0"},
        {"duplicate named by its number",
         [](Application& a) {
             // Tile 3 stands between the two equal numbers, so the repeat has to be found without
             // the tiles being adjacent. These tiles have no segments, which is allowed, as the
             // last case shows.
             a.tiles.push_back({.physical_tile = 4294967295});
             a.tiles.push_back({.physical_tile = 3});
             a.tiles.push_back({.physical_tile = 4294967295});
         },
         "duplicate physical tile 4294967295"},
        {"tile without segments", [](Application& a) { a.tiles.push_back({.physical_tile = 1}); }, nullptr},
    };
    check(cases);
}

TEST(Validate, SegmentsInsideTheWindow) {
    // The window runs from 0x4c000 up to but not including 0xe8000, which is 0x9c000 or 638976
    // bytes. A segment passes when its start is not below the window, its end is not past it and
    // its data are no longer than memory_size. Size 0 gives no exemption: such a segment may sit
    // at 0xe8000, where its end equals the window's, but not at 0xe8001 or 0x4bfff.
    const Case cases[] = {
        {"segment fills the window",
         [](Application& a) { first_segment(a).memory_size = tile_memory_size; }, nullptr},
        {"one byte past the window end",
         [](Application& a) { first_segment(a).memory_size = 0x9c001; },
         "invalid segment on tile 0: address=0x4c000 end=0xe8001 memory_size=638977 data_size=4"},
        {"last byte of the window",
         [](Application& a) { a.tiles[0].segments.push_back({.address = 0xe7fff, .memory_size = 1, .data = {7}}); },
         nullptr},
        {"one byte below the window, size 0",
         [](Application& a) { a.tiles[0].segments.push_back({.address = 0x4bfff, .memory_size = 0}); },
         "invalid segment on tile 0: address=0x4bfff end=0x4bfff memory_size=0 data_size=0"},
        {"size 0 at the window end", [](Application& a) { a.tiles[0].segments.push_back({.address = 0xe8000}); },
         nullptr},
        {"size 0 past the window end", [](Application& a) { a.tiles[0].segments.push_back({.address = 0xe8001}); },
         "invalid segment on tile 0: address=0xe8001 end=0xe8001 memory_size=0 data_size=0"},
        {"data one byte longer than memory_size",
         [](Application& a) { first_segment(a).data = {1, 2, 3, 4, 5, 6, 7, 8, 9}; },
         "invalid segment on tile 0: address=0x4c000 end=0x4c008 memory_size=8 data_size=9"},
        {"data exactly memory_size", [](Application& a) { first_segment(a).data.assign(8, 0xff); }, nullptr},
        {"message names the tile",
         [](Application& a) {
             // The range 0x4c100..0x4c200 is well inside the window, so the 257 data bytes against
             // 256 of memory are the sole reason for the refusal.
             a.tiles.push_back({.physical_tile = 3,
                                .segments = {{.address = 0x4c100,
                                              .memory_size = 256,
                                              .data = std::vector<std::uint8_t>(257, 1)}}});
         },
         "invalid segment on tile 3: address=0x4c100 end=0x4c200 memory_size=256 data_size=257"},
        // The sum is checked before the window, so the wrapped end never reaches a message.
        {"address overflow before the range check",
         [](Application& a) { a.tiles[0].segments.push_back({.address = 0xfffff000, .memory_size = 0x2000}); },
         "segment address overflow"},
        {"end of exactly 2^32 overflows",
         [](Application& a) { a.tiles[0].segments.push_back({.address = 0xffffff00, .memory_size = 0x100}); },
         "segment address overflow"},
        {"end of 0xffffffff fits and is out of range",
         [](Application& a) { a.tiles[0].segments.push_back({.address = 0xfffff000, .memory_size = 0xfff}); },
         "invalid segment on tile 0: address=0xfffff000 end=0xffffffff memory_size=4095 data_size=0"},
        {"segments checked one by one in list order",
         [](Application& a) {
             // The first added segment is out of range and the second overflows. If all sums were
             // checked before any range, the answer would be the overflow message instead.
             a.tiles[0].segments.push_back({.address = 0x4bfff, .memory_size = 1});
             a.tiles[0].segments.push_back({.address = 0xfffff000, .memory_size = 0x2000});
         },
         "invalid segment on tile 0: address=0x4bfff end=0x4c000 memory_size=1 data_size=0"},
    };
    check(cases);
}

TEST(Validate, OverlappingSegments) {
    // Replaces the sample's own segment, so just the listed ones take part. The cases capture this
    // helper by reference, which holds because check() runs them before the test returns.
    const auto set_segments = [](Application& a, std::vector<Segment> segments) {
        a.tiles[0].segments = std::move(segments);
    };
    const Case cases[] = {
        {"copy of the first segment",
         [](Application& a) { a.tiles[0].segments.push_back(a.tiles[0].segments[0]); },
         "overlapping segments on tile 0: 0x4c000..0x4c008 and 0x4c000..0x4c008"},
        {"ranges reported in sorted order, not list order",
         [&](Application& a) {
             // Sorting puts the segment at 0x4c000 first although it is listed second, so a
             // message does not depend on the order in which segments were added.
             set_segments(a, {{.address = 0x4c100, .memory_size = 0x100}, {.address = 0x4c000, .memory_size = 0x200}});
         },
         "overlapping segments on tile 0: 0x4c000..0x4c200 and 0x4c100..0x4c200"},
        {"equal starts sorted by end",
         [&](Application& a) {
             // With equal starts the shorter range comes first, which makes the message the same
             // whichever of the two is listed first.
             set_segments(a, {{.address = 0x4c000, .memory_size = 0x200}, {.address = 0x4c000, .memory_size = 0x100}});
         },
         "overlapping segments on tile 0: 0x4c000..0x4c100 and 0x4c000..0x4c200"},
        {"overlap between segments that are not neighbours in the list",
         [&](Application& a) {
             // The first and third share a single byte, 0x4c3ff, since the first ends at 0x4c400.
             // The one at 0x4c800 separates them in the list; after sorting they are neighbours
             // and the overlap shows.
             set_segments(a, {{.address = 0x4c000, .memory_size = 0x400},
                              {.address = 0x4c800, .memory_size = 0x100},
                              {.address = 0x4c3ff, .memory_size = 0x100}});
         },
         "overlapping segments on tile 0: 0x4c000..0x4c400 and 0x4c3ff..0x4c4ff"},
        {"touching ranges and a size-0 segment inside one of them",
         [&](Application& a) {
             // A size-0 segment occupies no byte, so neither the one at 0x4c080, in the middle of
             // 0x4c000..0x4c100, nor the one at the start of another range counts as an overlap.
             // An overlap check that compares sorted neighbours has to allow for both.
             set_segments(a, {{.address = 0x4c100, .memory_size = 0x100},
                              {.address = 0x4c000, .memory_size = 0x100},
                              {.address = 0x4c080, .memory_size = 0},
                              {.address = 0x4c100, .memory_size = 0}});
         },
         nullptr},
        {"message names the tile",
         [&](Application& a) {
             a.tiles.push_back({.physical_tile = 5,
                                .segments = {{.address = 0x4c000, .memory_size = 0x10},
                                             {.address = 0x4c00f, .memory_size = 1}}});
         },
         "overlapping segments on tile 5: 0x4c000..0x4c010 and 0x4c00f..0x4c010"},
        // All checks of tile 0 finish before tile 1's segments are looked at.
        {"overlap on an earlier tile before a bad segment on a later one",
         [&](Application& a) {
             a.tiles[0].segments.push_back(a.tiles[0].segments[0]);
             a.tiles.push_back({.physical_tile = 1, .segments = {{.address = 0x4bfff, .memory_size = 1}}});
         },
         "overlapping segments on tile 0: 0x4c000..0x4c008 and 0x4c000..0x4c008"},
    };
    check(cases);
}

TEST(Validate, ProfilePlans) {
    // One message covers three rules: the planned tile must be among the package's tiles, a tile
    // has at most one plan, and local indices count up from 0 without gaps. A plan without steps
    // satisfies the last.
    constexpr const char* message = "invalid tile profile plan";
    const Case cases[] = {
        {"plan for a tile without image", [](Application& a) { a.profile_tiles = {{.physical_tile = 1}}; }, message},
        {"two plans for one tile",
         [](Application& a) { a.profile_tiles = {{.physical_tile = 0}, {.physical_tile = 0}}; }, message},
        {"local indices 0, 2",
         [](Application& a) { a.profile_tiles = {{.physical_tile = 0, .steps = steps({0, 2})}}; }, message},
        {"local indices start at 1",
         [](Application& a) { a.profile_tiles = {{.physical_tile = 0, .steps = steps({1})}}; }, message},
        {"local indices 0, 1, 2 and an empty plan",
         [](Application& a) {
             // This tile has no segments and can still have a plan. The plans are also listed in
             // another order than the tiles, which is allowed.
             a.tiles.push_back({.physical_tile = 2});
             a.profile_tiles = {{.physical_tile = 2}, {.physical_tile = 0, .steps = steps({0, 1, 2})}};
         },
         nullptr},
    };
    check(cases);
}

TEST(Validate, DebugMap) {
    // All faults of symbols and regions give this one message, so each failing case has a single
    // fault. The limit on a region is its 32-bit end, not the tile memory window: 0xfffffff0 + 0xf
    // = 0xffffffff passes even on tile 0, while one byte more makes 2^32 and fails. 0xffffffff +
    // 0xffffffff would wrap to 0xfffffffe in 32 bits, so the sum has to be formed or tested
    // without wrapping.
    constexpr const char* message = "invalid package debug map";
    const auto region = [](std::uint32_t tile, std::uint32_t address, std::uint32_t size, std::string name = "r") {
        return DebugRegion{.physical_tile = tile, .address = address, .size = size, .name = std::move(name)};
    };
    const Case cases[] = {
        {"symbol with empty name", [](Application& a) { a.debug_symbols = {{"main", 0}, {"", 0}}; }, message},
        {"duplicate symbols, any address",
         [](Application& a) { a.debug_symbols = {{"main", 0}, {"main", 0xffffffff}}; }, nullptr},
        {"region on any tile, outside tile memory",
         [&](Application& a) { a.debug_regions = {region(0xffffffff, 0, 0x10)}; }, nullptr},
        {"region on a known tile", [&](Application& a) { a.debug_regions = {region(0, 0x4c000, 8)}; }, nullptr},
        {"region on an unknown tile", [&](Application& a) { a.debug_regions = {region(1, 0x4c000, 8)}; }, message},
        {"region of size 0", [&](Application& a) { a.debug_regions = {region(0xffffffff, 0x4c000, 0)}; }, message},
        {"region with empty name", [&](Application& a) { a.debug_regions = {region(0, 0x4c000, 8, "")}; },
         message},
        {"region end of exactly 2^32", [&](Application& a) { a.debug_regions = {region(0, 0xfffffff0, 0x10)}; },
         message},
        {"region ending at 0xffffffff", [&](Application& a) { a.debug_regions = {region(0, 0xfffffff0, 0xf)}; },
         nullptr},
        {"region end far beyond 32 bits",
         [&](Application& a) { a.debug_regions = {region(0, 0xffffffff, 0xffffffff)}; }, message},
    };
    check(cases);
}

TEST(Validate, Bindings) {
    // Names must be unique across inputs, outputs and weights together. A slice is then tested in
    // three stages: its size must fit 32 bits, its end must stay below 2^32, and its range must
    // lie in the window of a tile the package has. So 0x100000000 bytes is "too large", while
    // 0xffffffff bytes at 0x4c000 gets as far as the address sum.
    const Case cases[] = {
        {"input and weight share a name",
         [](Application& a) {
             a.inputs = {binding("x")};
             a.weights = {binding("x")};
         },
         "empty or duplicate binding x"},
        {"two inputs share a name", [](Application& a) { a.inputs = {binding("x"), binding("x")}; },
         "empty or duplicate binding x"},
        {"output repeats an input name",
         [](Application& a) {
             a.inputs = {binding("x")};
             a.outputs = {binding("y"), binding("x")};
         },
         "empty or duplicate binding x"},
        {"empty name", [](Application& a) { a.outputs = {binding("")}; }, "empty or duplicate binding "},
        {"slice of 2^32 bytes", [](Application& a) { a.inputs = {binding("x", 0, 0x4c000, 0x100000000)}; },
         "binding x slice is too large"},
        {"slice of 0xffffffff bytes overflows the address",
         [](Application& a) { a.inputs = {binding("x", 0, 0x4c000, 0xffffffff)}; }, "binding address overflow"},
        {"slice end of exactly 2^32",
         [](Application& a) { a.inputs = {binding("x", 0, 0xffffff00, 0x100)}; }, "binding address overflow"},
        {"slice on a tile without image", [](Application& a) { a.weights = {binding("w", 1)}; },
         "binding w references invalid tile memory"},
        {"slice below the window", [](Application& a) { a.weights = {binding("w", 0, 0x4bfff, 1)}; },
         "binding w references invalid tile memory"},
        {"slice past the window end", [](Application& a) { a.weights = {binding("w", 0, 0xe7fff, 2)}; },
         "binding w references invalid tile memory"},
        {"slice fills the window",
         [](Application& a) { a.weights = {binding("w", 0, tile_memory_base, tile_memory_size)}; }, nullptr},
        {"later slice of a binding is checked",
         [](Application& a) {
             // The first slice is the valid default. The second starts exactly at the window's
             // end, so its single byte is already outside, and stopping after the first slice
             // would miss it.
             Binding b = binding("x");
             b.slices.push_back({.tile = 0, .tile_address = 0xe8000, .size = 1});
             a.inputs = {b};
         },
         "binding x references invalid tile memory"},
    };
    check(cases);
}

TEST(Validate, HostPageTable) {
    // The page table is checked even when there are no host calls. Indices must be unique and the
    // attach order may name existing pages only, but it need not name all of them, nor each just
    // once.
    constexpr const char* message = "invalid host page table";
    const Case cases[] = {
        {"two pages with index 1, no host calls",
         [](Application& a) { a.host_exchange.pages = {{1, 0x10}, {1, 0x10}}; }, message},
        {"attach order names a missing page",
         [](Application& a) {
             a.host_exchange.pages = {{1, 0x10}};
             a.host_exchange.attach_order = {1, 2};
         },
         message},
        {"attach order repeats and leaves out pages; size 0",
         [](Application& a) {
             a.host_exchange.pages = {{1, 0}, {2, 0x10}, {3, 0x10}};
             a.host_exchange.attach_order = {2, 2};
         },
         nullptr},
    };
    check(cases);
}

TEST(Validate, HostStartupProtocol) {
    constexpr const char* message = "invalid host startup protocol";
    // Puts the command word on a page of 8 bytes of its own, away from the call's slices. The word
    // takes 4 bytes, so offset 4 ends at 8 and fits, while 5 ends at 9 and does not. The returned
    // function captures the offset by value because it runs after this call has ended.
    const auto command_word = [](std::uint64_t offset) {
        return [offset](Application& a) {
            add_host_call(a);
            a.host_exchange.pages.push_back({.index = 2, .size = 8});
            a.host_exchange.command_page = 2;
            a.host_exchange.command_offset = offset;
        };
    };
    const Case cases[] = {
        {"no calls: command page not examined",
         [](Application& a) {
             // Neither the page nor the offset could pass if they were looked at; success shows
             // that the protocol is examined only when there are calls.
             a.host_exchange.command_page = 9;
             a.host_exchange.command_offset = u64_max;
         },
         nullptr},
        {"command page missing",
         [](Application& a) {
             // The order matters: add_host_call sets command_page to 1 and would undo the line
             // below if it came second.
             add_host_call(a);
             a.host_exchange.command_page = 9;
         },
         message},
        {"command word ends at the page end", command_word(4), nullptr},
        {"command word one byte past the page end", command_word(5), message},
        {"command offset beyond 64 bits", command_word(u64_max), message},
        {"command word end of exactly 2^64", command_word(u64_max - 3), message},
    };
    check(cases);
}

TEST(Validate, HostCalls) {
    // Makes the valid call first and then changes it, so a case states just its fault. The change
    // is captured by value, since the parameter is gone by the time check() runs the case.
    const auto with_call = [](std::function<void(Application&)> change) {
        return [change](Application& a) {
            add_host_call(a);
            change(a);
        };
    };
    const Case cases[] = {
        {"valid call", with_call([](Application&) {}), nullptr},
        {"no invocations before the batch boundaries", with_call([](Application& a) {
             // Clearing the batch ends leaves the one input slice uncovered, a second fault; the
             // message shows which of the two is tested first.
             call(a).invocations = 0;
             call(a).input_batch_ends = {};
         }),
         "host call c has no invocations"},
        {"input slice without batch", with_call([](Application& a) { call(a).input_batch_ends = {}; }),
         "host call c input batches cover 0 of 1 slices"},
        {"input before output", with_call([](Application& a) {
             // Both boundaries exceed their slice counts, 2 over one input and 1 over no outputs,
             // and the input's is reported.
             call(a).input_batch_ends = {2};
             call(a).output_batch_ends = {1};
         }),
         "host call c has invalid input batch boundary 2"},
        {"output boundary without output slices",
         with_call([](Application& a) { call(a).output_batch_ends = {0}; }),
         "host call c has invalid output batch boundary 0"},
        {"batches before pages", with_call([](Application& a) {
             // The missing page belongs to an input and the bad boundary to the outputs, so both
             // batch lists must be checked before any slice's page is looked up.
             call(a).inputs[0].page = 9;
             call(a).output_batch_ends = {1};
         }),
         "host call c has invalid output batch boundary 1"},
        {"missing page", with_call([](Application& a) { call(a).inputs[0].page = 9; }),
         "host call c references missing page"},
        {"output slice on a missing page", with_call([](Application& a) {
             // The batch end is needed to get past the coverage rule; without it the uncovered
             // output slice would be reported before its page.
             call(a).outputs = {{.page = 9}};
             call(a).output_batch_ends = {1};
         }),
         "host call c references missing page"},
        {"slice ends one byte past the page", with_call([](Application& a) { call(a).inputs[0].size = 0x1001; }),
         "host call c exceeds page bounds"},
        {"slice offset plus size beyond 64 bits", with_call([](Application& a) {
             // 1 + (2^64 - 1) is 2^64, which wraps to 0 and would seem to fit any page. The next
             // case reaches the same sum from the slice's usual offset 0x1000.
             call(a).inputs[0].page_offset = 1;
             call(a).inputs[0].size = u64_max;
         }),
         "host call c exceeds page bounds"},
        {"slice end of exactly 2^64", with_call([](Application& a) {
             call(a).inputs[0].page_offset = 0x1000;
             call(a).inputs[0].size = u64_max - 0xfff;
         }),
         "host call c exceeds page bounds"},
        {"first offender among slices wins", with_call([](Application& a) {
             // Page and bounds are tested together, slice by slice, inputs first. Looking up the
             // pages of all slices before any bounds would report the output's missing page
             // instead.
             call(a).inputs[0].size = 0x1001;
             call(a).outputs = {{.page = 9}};
             call(a).output_batch_ends = {1};
         }),
         "host call c exceeds page bounds"},
        {"later call is named", with_call([](Application& a) {
             // A copy of the valid call, so the first one passes. Moving the slice to 0x1001 makes
             // it end at 0x2001, one byte past the page, and the new name shows which call is
             // meant.
             HostCall second = call(a);
             second.name = "d";
             second.inputs[0].page_offset = 0x1001;
             a.host_exchange.calls.push_back(second);
         }),
         "host call d exceeds page bounds"},
    };
    check(cases);
}

// Each step repairs the first rule that fails; the next message must come from the next rule.
TEST(Validate, RulesAreTestedInOrder) {
    // The faults set up here are all present at once and are removed one at a time below. Swapping
    // two rules in validate() would bring up another message than the one listed.
    Application app;
    app.device_config_writes = {{.offset = 2, .value = 0}};
    app.profile_tiles = {{.physical_tile = 9}};
    app.debug_symbols = {{.name = "", .address = 0}};
    // The empty name hides three bad slices, each with a later fault than the one before: 2^32
    // bytes is too large, 0xffffff00 + 0x100 is 2^32 and overflows, and tile 5 does not exist. Two
    // repairs erase the front slice to uncover the next.
    app.inputs = {{.name = "",
                   .slices = {{.tile = 1, .tile_address = 0x4c000, .size = 0x100000000},
                              {.tile = 1, .tile_address = 0xffffff00, .size = 0x100},
                              {.tile = 5, .tile_address = 0x4c000, .size = 8}}}};
    // Two faults share one message: the index 1 appears twice, and the attach order names page 2,
    // which is missing. The first repair changes the second index to 3, ending the duplicate but
    // not the missing page, so the message is expected twice; the next repair makes it 2.
    app.host_exchange.pages = {{.index = 1, .size = 0x100}, {.index = 1, .size = 0x100}};
    app.host_exchange.attach_order = {2};
    app.host_exchange.command_page = 7;
    // Holds one fault for each call rule in turn: no invocations, a batch boundary of 0, an output
    // slice without a batch, the missing page 9, and an output ending at 0x80 + 0x81 = 0x101 on a
    // page of 0x100 bytes.
    app.host_exchange.calls = {{.name = "c",
                                .inputs = {{.page = 9, .size = 0x10}},
                                .outputs = {{.page = 2, .page_offset = 0x80, .size = 0x81}},
                                .invocations = 0,
                                .input_batch_ends = {0}}};

    const struct {
        const char* message;
        std::function<void(Application&)> repair;
    } steps[] = {
        {"application has no tiles",
         [](Application& a) {
             // Repairing the first fault brings in new ones. The second tile repeats number 0, and
             // its segments overflow, lie below the window and overlap, in that order; the repairs
             // drop the first twice and then the last, leaving just 0x4c000..0x4c010.
             a.tiles = {tests::sample().tiles[0],
                        {.physical_tile = 0,
                         .segments = {{.address = 0xfffff000, .memory_size = 0x2000},
                                      {.address = 0x4bfff, .memory_size = 1},
                                      {.address = 0x4c000, .memory_size = 0x10},
                                      {.address = 0x4c008, .memory_size = 8}}}};
         }},
        {"unaligned or duplicate device configuration write",
         [](Application& a) { a.device_config_writes[0].offset = 0; }},
        {"duplicate physical tile 0", [](Application& a) { a.tiles[1].physical_tile = 1; }},
        {"segment address overflow", [](Application& a) { a.tiles[1].segments.erase(a.tiles[1].segments.begin()); }},
        {"invalid segment on tile 1: address=0x4bfff end=0x4c000 memory_size=1 data_size=0",
         [](Application& a) { a.tiles[1].segments.erase(a.tiles[1].segments.begin()); }},
        {"overlapping segments on tile 1: 0x4c000..0x4c010 and 0x4c008..0x4c010",
         [](Application& a) { a.tiles[1].segments.pop_back(); }},
        {"invalid tile profile plan", [](Application& a) { a.profile_tiles[0].physical_tile = 1; }},
        {"invalid package debug map", [](Application& a) { a.debug_symbols[0].name = "main"; }},
        {"empty or duplicate binding ", [](Application& a) { a.inputs[0].name = "in"; }},
        {"binding in slice is too large", [](Application& a) { a.inputs[0].slices.erase(a.inputs[0].slices.begin()); }},
        {"binding address overflow", [](Application& a) { a.inputs[0].slices.erase(a.inputs[0].slices.begin()); }},
        {"binding in references invalid tile memory", [](Application& a) { a.inputs[0].slices[0].tile = 1; }},
        {"invalid host page table", [](Application& a) { a.host_exchange.pages[1].index = 3; }},
        {"invalid host page table", [](Application& a) { a.host_exchange.pages[1].index = 2; }},
        {"invalid host startup protocol", [](Application& a) { a.host_exchange.command_page = 1; }},
        {"host call c has no invocations", [](Application& a) { call(a).invocations = 1; }},
        {"host call c has invalid input batch boundary 0", [](Application& a) { call(a).input_batch_ends = {1}; }},
        {"host call c output batches cover 0 of 1 slices", [](Application& a) { call(a).output_batch_ends = {1}; }},
        {"host call c references missing page", [](Application& a) { call(a).inputs[0].page = 1; }},
        {"host call c exceeds page bounds", [](Application& a) { call(a).outputs[0].size = 0x80; }},
    };
    for (const auto& step : steps) {
        // Stops at the first mismatch, because a repair relies on the earlier ones: it may erase
        // from the front of a list or index into tiles that an earlier repair added.
        ASSERT_THAT(app.validate(), FailsWith(step.message));
        step.repair(app);
    }
    EXPECT_THAT(app.validate(), Succeeds());
}

TEST(Validate, HostBatchEnds) {
    // Has no slices of its own. The count is passed separately, so the cases can use counts beyond
    // 2^32 without building any slices.
    const HostCall c{.name = "c"};
    // Ends must rise strictly from above 0, none may exceed the slice count, and the last must
    // equal it. They are read from the front and the first bad one is reported: {1, 4, 0} names 4,
    // not 0, and {2, 1, 3} names 1. Coverage comes after that, so {2} over 3 slices is a valid
    // boundary that leaves one slice out. Narrowed to 32 bits, 0x100000001 slices would become 1
    // and {1} would wrongly pass.
    const struct {
        std::vector<std::uint32_t> ends;
        std::uint64_t slices;
        const char* expected;  // nullptr: passes
    } cases[] = {
        {{}, 0, nullptr},
        {{}, 1, "host call c input batches cover 0 of 1 slices"},
        {{1}, 1, nullptr},
        {{1, 3}, 3, nullptr},
        {{1, 2, 3}, 3, nullptr},
        {{3, 3}, 3, "host call c has invalid input batch boundary 3"},
        {{0, 3}, 3, "host call c has invalid input batch boundary 0"},
        {{4}, 3, "host call c has invalid input batch boundary 4"},
        {{2}, 3, "host call c input batches cover 2 of 3 slices"},
        {{2, 1, 3}, 3, "host call c has invalid input batch boundary 1"},
        {{1, 4, 0}, 3, "host call c has invalid input batch boundary 4"},
        {{0}, 0, "host call c has invalid input batch boundary 0"},
        {{1}, 0, "host call c has invalid input batch boundary 1"},
        {{0xffffffff}, 0xffffffff, nullptr},
        // The slice count is not narrowed to 32 bits.
        {{0xffffffff}, 0x100000000, "host call c input batches cover 4294967295 of 4294967296 slices"},
        {{1}, 0x100000001, "host call c input batches cover 1 of 4294967297 slices"},
    };
    for (const auto& tc : cases) {
        // These cases have no names, so the boundaries and the count identify a failing one.
        SCOPED_TRACE(::testing::PrintToString(tc.ends) + " over " + std::to_string(tc.slices));
        const auto result = validate_host_batch_ends(c, "input", tc.ends, tc.slices);
        if (tc.expected == nullptr) {
            EXPECT_THAT(result, Succeeds());
        } else {
            EXPECT_THAT(result, FailsWith(tc.expected));
        }
    }
    // The remaining checks use another call name, one with a space in it, and the word "output":
    // both go into the message as they are passed.
    const std::vector<std::uint32_t> ends{2};
    EXPECT_THAT(validate_host_batch_ends({.name = "load weights"}, "output", ends, 1),
                FailsWith("host call load weights has invalid output batch boundary 2"));
    EXPECT_THAT(validate_host_batch_ends({.name = "x"}, "output", {}, 5),
                FailsWith("host call x output batches cover 0 of 5 slices"));
}
