// Builds a two-tile package, writes it, reads it back and checks that it survived, using
// nothing but the installed headers and library.
#include <cstdlib>
#include <iostream>
#include <vector>

#include <qor_package/qor_package.hpp>

// Each failed check prints its reason and returns EXIT_FAILURE, so a script can rely on the exit
// status alone.
int main() {
    using namespace qor_package;

    Application app;
    app.compiler_version = "consumer 1.0";
    // The fourth data byte is the tile number, which makes the two images distinguishable. Only 4
    // of the 16 memory bytes have data.
    for (std::uint32_t tile = 0; tile < 2; ++tile) {
        app.tiles.push_back({.physical_tile = tile,
                             .entry_point = tile_memory_base,
                             .command_address = tile_memory_base + 0x100,
                             .diagnostic_address = tile_memory_base + 0x200,
                             .segments = {{.address = tile_memory_base, .memory_size = 16,
                                           .data = {1, 2, 3, static_cast<std::uint8_t>(tile)}, .flags = 5}}});
    }

    std::vector<std::uint8_t> bytes;
    if (auto written = app.write(bytes); !written) {
        std::cerr << "write failed: " << written.error().message() << '\n';
        return EXIT_FAILURE;
    }
    auto read = Application::read(bytes);
    if (!read) {
        std::cerr << "read failed: " << read.error().message() << '\n';
        return EXIT_FAILURE;
    }
    // Compares whole records, so a difference is caught even though the read itself succeeded.
    if (*read != app) {
        std::cerr << "the package read back differs from the one written\n";
        return EXIT_FAILURE;
    }
    auto image = read->tile_image(1);
    // The size must be memory_size, 16, not the 4 data bytes; byte 3 must be 1, which tile 0's
    // image would fail.
    if (!image || image->size() != 16 || (*image)[3] != 1) {
        std::cerr << "unexpected image of tile 1\n";
        return EXIT_FAILURE;
    }
    // An invalid package is refused with its exact message.
    if (auto empty = Application{}.validate(); empty || empty.error().message() != "application has no tiles") {
        // Reached both when validation accepts the application and when the message differs.
        std::cerr << "an empty application was not refused as expected\n";
        return EXIT_FAILURE;
    }
    std::cout << "consumer: wrote and read a package of " << bytes.size() << " bytes with " << read->tiles.size()
              << " tiles\n";
    return EXIT_SUCCESS;
}
