// The text form of `qor-package size` (its JSON form is the PackageSize record, json_codec.hpp).
//
//   package      demo.qpkg (1,234,568 bytes)
//
//     part                         bytes   share
//     header                         112    0.0%
//     segment_records              1,280    0.1%
//     segment_data             1,228,800   99.5%
//     ...
//
//   tile memory  16 tiles of 0x9c000 bytes: 2,457,600 bytes used (24.0%), 7,766,016 free, ...
//
//           tile        used   used%          free  largest free        data  segments
//              3     614,400   96.2%        24,576        24,576     307,200         4
#pragma once

#include <string_view>

#include <qor_package/package_size.hpp>

#include <qor_package/export/byte_sink.hpp>

namespace qor_package {

// The figures of the package in `file`. Tiles that `size` leaves out (fewer tiles than
// size.device counts) are counted on a last line.
void write_size_text(const PackageSize& size, std::string_view file, ByteSink& out);

}  // namespace qor_package
