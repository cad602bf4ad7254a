// The scenario checks of the library, suite `tests`. With no arguments every check runs;
// --gtest_filter=tests.<name> selects one.
#include <gtest/gtest.h>

#include <qor_package/model.hpp>

#include "sample.hpp"

using namespace qor_package;

namespace {

// Stops the check with the error's diagnostic form when `result` failed.
template <class T>
void expect_ok(const Result<T>& result, const char* what) {
    if (!result) FAIL() << what << " failed: " << result.error();
}

}  // namespace

// A tile whose two segments cover the same 8 bytes is rejected.
TEST(tests, rejects_overlapping_segments) {
    Application application = tests::sample();
    const Segment copy = application.tiles[0].segments[0];
    application.tiles[0].segments.push_back(copy);
    EXPECT_FALSE(application.validate().has_value())
        << "validation of a tile with two identical segments was expected to fail";
}

// Two configuration writes to one register are ambiguous, whatever their values.
TEST(tests, rejects_ambiguous_device_configuration) {
    Application application = tests::sample();
    application.device_config_writes = {{.offset = 4, .value = 1}, {.offset = 4, .value = 2}};
    EXPECT_FALSE(application.validate().has_value())
        << "validation of two configuration writes to offset 4 was expected to fail";
}

// Batch ends are never implied: a side with a slice to cover and no boundary is rejected.
TEST(tests, rejects_implicit_host_batches) {
    const HostCall call{.name = "explicit-batches", .command = 0, .phases = 0, .invocations = 1};
    ASSERT_FALSE(validate_host_batch_ends(call, "input", call.input_batch_ends, 1).has_value())
        << "input batch ends covering no slice of 1 were expected to fail";
    ASSERT_FALSE(validate_host_batch_ends(call, "output", call.output_batch_ends, 1).has_value())
        << "output batch ends covering no slice of 1 were expected to fail";
}
