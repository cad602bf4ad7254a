// What `qor-package info` shows of a package read in place, a section at a time: the header
// (file, format, compiler), the tiles, the bindings, the host exchange, the entry points and
// device configuration, the profile plan (counted from what the view's check kept of it) and
// the debug map.
//
//   package      demo.qpkg (393,424 bytes)
//   format       version 5, target qor21, tile memory 0x4c000..0xe8000 (0x9c000 bytes)
//   compiler     "qorc 2.4.1 (demo)"
//
//   tiles        16 (physical 0-7, 64-71), 64 segments, 361,472 data bytes
//   ...
#pragma once

#include <string_view>

#include <qor_package/package_view.hpp>

#include <qor_package/export/byte_sink.hpp>
#include <qor_package/export/json_writer.hpp>

namespace qor_package {

// The text: the first entries of each long list (list_limit, analysis_tables.hpp) and a count
// of the rest; texts from the package escaped for a terminal. `file` names the package.
void write_package_info(const PackageView& package, std::string_view file, ByteSink& out);

// Every section of the text as one JSON object, with the whole of each list. The package's own
// records are in the form of its JSON dump (json_codec.hpp); what the text adds (per tile, of
// the plan) are members of their own.
void write_package_info_json(const PackageView& package, std::string_view file, JsonWriter& json);

}  // namespace qor_package
