// The text and JSON forms of `qor-package diff`.
//
// Text: one line per change in the style of `info`, each element named by its list and key,
// then the field and what became of it:
//   compiler_version: "qorc 2.4.1" -> "qorc 2.4.2"
//   tile 3 segment 0x50000: data: 2 bytes differ, first at +0x10
//   tile 5 segment 0x4c000: memory_size: 4096 -> 8192
//   tile 8: added
//   input "x": shape[1]: 3 -> 4
//   outputs: order "profile.cycles", "y" -> "y", "profile.cycles"
// Addresses and offsets in hexadecimal, texts quoted, enumerants by name.
//
// JSON: {"old": FILE, "new": FILE, "same": bool, "changes": [{"path", "change", "old", "new",
// "differing_bytes", "first_difference"}, ...]}, written as the changes come.
#pragma once

#include <string>
#include <string_view>

#include <qor_package/package_diff.hpp>

#include <qor_package/export/json_writer.hpp>

namespace qor_package {

[[nodiscard]] std::string change_line(const PackageChange& change);

// Writes the document around the changes given to add(), one at a time.
class DiffJsonDocument {
public:
    DiffJsonDocument(JsonWriter& json, std::string_view old_file, std::string_view new_file);
    void add(const PackageChange& change);
    // Ends the document: "same" is true when no change came.
    void finish();

private:
    JsonWriter& json_;
    bool any_ = false;
};

}  // namespace qor_package
