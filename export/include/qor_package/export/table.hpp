// Tables for people and for spreadsheets: TextTable lays out text cells in columns for a
// terminal, narrowing its widest text column to fit a width; write_csv writes records (rows
// whose fields are declared with Fields, as the JSON documents are) as CSV, one column a field.
//
//   TextTable table({"operation", "count"});
//   table.add({"conv2", "16"});
//   table.write(sink);                      // fits sink.columns(): the operations elided if need be
//   write_csv(sink, std::span(statistics.rows));   // key,count,total_cycles,share,...
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <qor_package/fields.hpp>

#include "qor_package/export/byte_sink.hpp"

namespace qor_package {

// Columns as wide as their widest cell, two spaces apart after an indent of two: the text
// columns (the first, the key, and the last `trailing_texts`) left-aligned, the numbers between
// right-aligned. When the sink has a width (a terminal's columns) that the table exceeds, the
// widest text column is narrowed, its longer cells cut and ended with "...", then the next
// widest, down to `min_text_width` characters (or its header's) each; a row is never broken
// over lines, so a table that still does not fit comes out wider.
class TextTable {
public:
    static constexpr std::size_t min_text_width = 8;

    explicit TextTable(std::vector<std::string> header, std::size_t trailing_texts = 0);
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void write(ByteSink& out) const;

private:
    [[nodiscard]] bool is_text(std::size_t column) const;

    std::size_t trailing_texts_;
    std::vector<std::vector<std::string>> rows_;  // the header first
};

// A text as one CSV field (RFC 4180): quoted when it holds a comma, a quote or a line break, or
// begins or ends with a space, quotes doubled. A text from a file that begins with =, +, -, @,
// a tab or a carriage return also gets a leading ' inside the quotes, so that a spreadsheet
// shows it rather than evaluate it as a formula (numbers are never such texts).
[[nodiscard]] std::string csv_text(std::string_view text);

namespace detail_csv {

template <class T>
std::string csv_value(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::integral<T>) {
        return fmt::format("{}", value);
    } else if constexpr (std::floating_point<T>) {
        return fmt::format("{}", value);  // the shortest text that reads back the same
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return csv_text(value);
    } else if constexpr (Enumeration<T>) {
        return csv_text(enumerant_name(value));
    } else if constexpr (requires { value.has_value(); *value; }) {
        return value ? csv_value(*value) : std::string();  // none: an empty field
    } else {
        return std::visit([](const auto& alternative) { return csv_value(alternative); }, value);
    }
}

}  // namespace detail_csv

// The rows as CSV: a header of the record's field names, then one line per row, each field as
// the JSON document has it (integers exact, fractions as the shortest text that reads back the
// same, an absent value empty, an enumerant by name). Lines end with "\n".
template <Record Row>
void write_csv(ByteSink& out, std::span<const Row> rows) {
    std::string line;
    for (const std::string_view name : field_names<Row>()) line += (line.empty() ? "" : ",") + std::string(name);
    out.append(line + "\n");
    for (const Row& row : rows) {
        line.clear();
        bool first = true;
        for_each_field(row, [&](std::string_view, const auto& value) {
            if (!first) line += ',';
            first = false;
            line += detail_csv::csv_value(value);
        });
        out.append(line + "\n");
    }
}

}  // namespace qor_package
