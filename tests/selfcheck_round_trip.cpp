// Scenario check: a package with one element of nearly every kind is written, read back
// equal in every field, and its tile image is rebuilt from the decoded copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <qor_package/model.hpp>

#include "sample.hpp"

using namespace qor_package;

TEST(tests, round_trip_and_reconstruct) {
    Application application = tests::sample();
    // The profile belongs to tile 0, the sample's only tile. Its exchange activities are out of
    // cycle order, 3 to 11 before 1 to 3, so a codec that sorted them would fail the comparison
    // below.
    application.profile_tiles.push_back({
        .physical_tile = 0,
        .steps = {{
            .local_index = 0,
            .phase = 7,
            .epoch = 0,
            .operation = "operation.0",
            .kind = ProfileStepKind::Compute,
            .kernel = "kernel",
            .metadata = {{.name = "reason", .value = "OperatorKernel"}},
            .exchange_activities = {{.kind = ProfileExchangeActivityKind::Receive, .start_cycle = 3, .end_cycle = 11},
                                    {.kind = ProfileExchangeActivityKind::PartnerBusy, .start_cycle = 1, .end_cycle = 3}},
            .exchange_event_cycles = 13,
        }},
    });
    application.device_config_writes.push_back({.offset = 0x4018, .value = 0xC000000D});
    application.debug_symbols.push_back({.name = "kernel", .address = 0x4C000});
    // Spans 0x4C000 to 0x4C007, the same 8 bytes as the sample's segment.
    application.debug_regions.push_back(
        {.physical_tile = 0xFFFFFFFF, .address = 0x4C000, .size = 8, .name = "linked executable"});
    // Batch ends count slices, not bytes: the single invocation takes both input slices, so its
    // end is 2, and the one output slice gives 1. The second input ends at 4096 + 16 = 4112, which
    // fits page 1 but would not fit page 0.
    application.host_exchange = HostExchange{
        .startup_mark = 1,
        .command_page = 0,
        .command_offset = 0,
        .pages = {{.index = 0, .size = 4096}, {.index = 1, .size = 8192}},
        .attach_order = {0, 1},
        .calls = {{
            .name = "batched",
            .command = 2,
            .phases = 4,
            .inputs = {{.page = 1, .page_offset = 0, .file_offset = 0, .size = 16},
                       {.page = 1, .page_offset = 4096, .file_offset = 16, .size = 16}},
            .outputs = {{.page = 1, .page_offset = 0, .file_offset = 0, .size = 32}},
            .invocations = 1,
            .input_batch_ends = {2},
            .output_batch_ends = {1},
        }},
    };

    std::vector<std::uint8_t> buffer;
    const Result<void> written = application.write(buffer);
    ASSERT_TRUE(written.has_value()) << "writing the package failed: " << written.error();

    const Result<Application> read = Application::read(buffer);
    // Must stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(read.has_value()) << "reading the package back failed: " << read.error();
    ASSERT_EQ(*read, application);

    const Result<std::vector<std::uint8_t>> image = read->tile_image(0);
    ASSERT_TRUE(image.has_value()) << "rebuilding tile 0 failed: " << image.error();
    // Guards the iterator range below, which would run past the end of a shorter image; a longer
    // one is accepted.
    ASSERT_GE(image->size(), 8u) << "the image of tile 0 has " << image->size() << " bytes, byte 7 is out of range";
    const std::vector<std::uint8_t> head(image->begin(), image->begin() + 8);
    // Image byte 0 stands for address 0x4C000. The segment's 4 data bytes come first, then zeros
    // up to its memory size of 8.
    EXPECT_EQ(head, (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00}));
}
