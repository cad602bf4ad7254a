// Fuzz target for Application::read.
//
// Reads the input as a package from an aligned span, from an unaligned copy (the reader then
// copies the message) and from a stream: the three results must be equal. An error is one
// of Capnp, Utf8, SchemaEnum or Invalid (never Io: the source is memory). A package that
// reads validates, rebuilds the image of each tile within the tile memory window, writes
// back to bytes that read back to an equal package, and writing it again gives the same
// bytes. identify() calls whatever reads as a package, and what it writes, a package.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <qor_package/file_kind.hpp>
#include <qor_package/model.hpp>

#include "fuzz_check.hpp"

using namespace qor_package;
using qor_package::fuzz::fail;
using qor_package::fuzz::require;
using Kind = qor_package::PackageError::Kind;

namespace {

void check_tile_images(const Application& app) {
    for (const TileImage& tile : app.tiles) {
        const auto image = app.tile_image(tile.physical_tile);
        if (!image) {
            const InvalidError* invalid = image.error().invalid_error();
            if (invalid == nullptr || invalid->message != "tile has no loadable segments" || !tile.segments.empty()) {
                fail("tile image of a valid package", fuzz::shown(image.error()));
            }
            continue;
        }
        require(image->size() <= tile_memory_size, "a tile image is larger than tile memory");
        std::uint32_t load_base = tile_memory_end;
        for (const Segment& segment : tile.segments) load_base = std::min(load_base, segment.address);
        for (const Segment& segment : tile.segments) {
            const std::size_t at = segment.address - load_base;
            require(at + segment.data.size() <= image->size(), "segment data outside its tile image");
            require(std::equal(segment.data.begin(), segment.data.end(), image->begin() + static_cast<std::ptrdiff_t>(at)),
                    "segment data not at its address in the tile image");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const Result<Application> read = Application::read(input);
    fuzz::require_error_kind(read, {Kind::Capnp, Kind::Utf8, Kind::SchemaEnum, Kind::Invalid}, "Application::read");

    std::vector<std::uint8_t> shifted(size + 1);
    if (size != 0) std::memcpy(shifted.data() + 1, data, size);
    require(Application::read(std::span<const std::uint8_t>(shifted).subspan(1)) == read,
            "an unaligned copy reads differently");

    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    require(Application::read(stream) == read, "the stream reader and the span reader disagree");

    const FileKind kind = identify(input);
    if (!read) return 0;
    require(kind == FileKind::package, "a package that reads is not identified as one");
    const Application& app = *read;
    fuzz::print(app);
    if (auto valid = app.validate(); !valid) fail("a package that reads does not validate", fuzz::shown(valid.error()));
    check_tile_images(app);

    std::vector<std::uint8_t> bytes;
    if (auto written = app.write(bytes); !written) fail("a package that reads does not write", fuzz::shown(written.error()));
    const Result<Application> back = Application::read(bytes);
    if (!back) fail("a written package does not read back", fuzz::shown(back.error()));
    require(*back == app, "a written package reads back different");
    require(identify(bytes) == FileKind::package, "a written package is not identified as one");
    std::vector<std::uint8_t> again;
    require(back->write(again).has_value() && again == bytes, "writing the same package twice gives different bytes");
    return 0;
}
