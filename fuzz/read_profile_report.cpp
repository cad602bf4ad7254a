// Fuzz target for ProfileReport::read.
//
// Reads the input as a profile report from an aligned span, from an unaligned copy and from
// a stream: the three results must be equal. An error is one of Capnp, Utf8, SchemaEnum or
// Invalid. A report that reads writes back to bytes that read back to an equal report, and
// writing it again gives the same bytes. identify() runs over every input (bounded work,
// whatever the bytes) and calls what a report writes a report.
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const Result<ProfileReport> read = ProfileReport::read(input);
    fuzz::require_error_kind(read, {Kind::Capnp, Kind::Utf8, Kind::SchemaEnum, Kind::Invalid}, "ProfileReport::read");

    std::vector<std::uint8_t> shifted(size + 1);
    if (size != 0) std::memcpy(shifted.data() + 1, data, size);
    require(ProfileReport::read(std::span<const std::uint8_t>(shifted).subspan(1)) == read,
            "an unaligned copy reads differently");

    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    require(ProfileReport::read(stream) == read, "the stream reader and the span reader disagree");

    const FileKind kind = identify(input);
    require(kind != FileKind::empty || size == 0, "bytes identified as empty");
    if (!read) return 0;
    fuzz::print(*read);
    std::vector<std::uint8_t> bytes;
    if (auto written = read->write(bytes); !written) fail("a report that reads does not write", fuzz::shown(written.error()));
    const Result<ProfileReport> back = ProfileReport::read(bytes);
    if (!back) fail("a written report does not read back", fuzz::shown(back.error()));
    require(*back == *read, "a written report reads back different");
    require(identify(bytes) == FileKind::profile_report, "a written report is not identified as one");
    std::vector<std::uint8_t> again;
    require(back->write(again).has_value() && again == bytes, "writing the same report twice gives different bytes");
    return 0;
}
