/*
 * Builds the one segment first, moves it into the only tile and returns the application by value.
 */
#include "sample.hpp"

namespace tests {

qor_package::Application sample() {
    qor_package::Application application;
    // Data fills 4 of the 8 memory bytes.
    qor_package::Segment segment{.address = 0x4C000, .memory_size = 8, .data = {0x01, 0x02, 0x03, 0x04}, .flags = 5};
    application.tiles.push_back({
        .physical_tile = 0,
        .entry_point = 0x4C000,
        .command_address = 0x4C100,
        .diagnostic_address = 0x4C200,
        .segments = {std::move(segment)},
    });
    return application;
}

}  // namespace tests
