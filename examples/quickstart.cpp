// Builds a one-tile package, writes it, reads it back (which validates it) and prints the
// memory image of tile 0.
#include <cstdio>
#include <iostream>
#include <vector>

#include <qor_package/qor_package.hpp>

int main() {
    using namespace qor_package;

    Application app;
    // The segment covers 8 bytes of memory but supplies data for only the first 4.
    app.tiles.push_back({.physical_tile = 0,
                         .entry_point = 0x4c000,
                         .command_address = 0x4c100,
                         .diagnostic_address = 0x4c200,
                         .segments = {{.address = 0x4c000, .memory_size = 8, .data = {1, 2, 3, 4}, .flags = 5}}});

    std::vector<std::uint8_t> bytes;
    // The error is read only in this branch, as a successful result holds none.
    if (auto written = app.write(bytes); !written) {
        std::cerr << "write failed: " << written.error().message() << '\n';
        return 1;
    }
    auto read = Application::read(bytes);
    if (!read) {
        std::cerr << "read failed: " << read.error().message() << '\n';
        return 1;
    }
    // A mismatch is only printed; the program carries on and can still return 0.
    std::cout << "package of " << bytes.size() << " bytes, read back "
              << (*read == app ? "equal" : "DIFFERENT") << ", valid\n";

    auto image = read->tile_image(0);
    if (!image) {
        std::cerr << "tile image failed: " << image.error().message() << '\n';
        return 1;
    }
    std::cout << "tile 0 image (" << image->size() << " bytes):";
    // Mixing printf with std::cout keeps its order because the standard streams are synchronized
    // with C stdio by default. The line's first bytes are 01 02 03 04.
    for (const std::uint8_t byte : *image) std::printf(" %02x", byte);
    std::cout << '\n';
    return 0;
}
