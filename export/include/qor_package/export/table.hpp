// Tables of text cells, written aligned for a terminal or as CSV: the one place where the
// text outputs lay out columns and quote CSV cells. write_csv of records writes rows whose
// fields are declared with Fields (as the JSON documents are) as CSV, one column a field.
//
//   Table table({{"tile", Align::right}, {"name", Align::left}});
//   table.add_row({"3", "main"});
//   table.write_text(out);   // "  tile  name\n     3  main\n", fitted to out.columns()
//   table.write_csv(out);    // "tile,name\n3,main\n"
//   table.write_text(out, rows.size(), [&](std::size_t i, std::vector<std::string>& cells) {
//       cells = {fmt::format("{}", rows[i].tile), rows[i].name};   // made when written, never held
//   });
//   write_csv(out, std::span(statistics.rows));   // key,count,total_cycles,share,...
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <qor_package/fields.hpp>

#include <qor_package/export/byte_sink.hpp>

namespace qor_package {

enum class Align { left, right };

// How a command prints its tables: aligned text, or CSV (a header line, then a line per row).
enum class TableForm { text, csv };

struct TableColumn {
    std::string header;
    Align align = Align::right;
};

class Table {
public:
    // Text columns are narrowed to no fewer characters than this (or their header's) to fit.
    static constexpr std::size_t min_text_width = 8;

    explicit Table(std::vector<TableColumn> columns) : columns_(std::move(columns)) {}

    // A row of as many cells as columns (missing cells are empty).
    void add_row(std::vector<std::string> cells);

    // Each line indented by two spaces, columns two spaces apart and as wide as their widest
    // cell (counted in code points); no spaces at the ends of lines. Cells are written as they
    // are: a caller escapes what came from a file. When the sink has a width (a terminal's
    // columns) that the table exceeds, the widest left-aligned (text) column is narrowed, its
    // longer cells cut and ended with "...", then the next widest, down to min_text_width; a
    // row is never broken over lines, so a table that still does not fit comes out wider.
    void write_text(ByteSink& out) const;
    // The same of `count` rows that `fill(i, cells)` makes when they are written (twice each:
    // once for the widths, once to write them), so that a table of millions of rows holds
    // none of their cells; the rows added with add_row are not written.
    template <class Fill>
    void write_text(ByteSink& out, std::size_t count, Fill&& fill) const {
        write_text_rows(out, count, [&](std::size_t i, std::vector<std::string>& cells) -> const std::vector<std::string>& {
            fill(i, cells);
            cells.resize(columns_.size());
            return cells;
        });
    }
    // RFC 4180, each cell as csv_text writes it (a right-aligned column's as a number's); lines
    // end with LF.
    void write_csv(ByteSink& out) const;
    void write(TableForm form, ByteSink& out) const { form == TableForm::csv ? write_csv(out) : write_text(out); }

    [[nodiscard]] bool empty() const noexcept { return rows_.empty(); }

private:
    // Row `i` of `count`: a stored row, or one made in `cells`.
    using RowOf = std::function<const std::vector<std::string>&(std::size_t, std::vector<std::string>& cells)>;
    void write_text_rows(ByteSink& out, std::size_t count, const RowOf& row_of) const;

    std::vector<TableColumn> columns_;
    std::vector<std::vector<std::string>> rows_;
};

// A text as one CSV field (RFC 4180): quoted when it holds a comma, a quote, CR or LF, or begins
// or ends with a space, its quotes doubled. A text (not a number: -512 stays a number) that
// begins with =, +, -, @, a tab or CR also gets a leading ' inside the quotes, so that a
// spreadsheet shows it rather than evaluate it as a formula: names come from files.
enum class CsvCell { text, number };
[[nodiscard]] std::string csv_text(std::string_view text, CsvCell cell = CsvCell::text);

namespace detail_csv {

template <class T>
std::string csv_value(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else if constexpr (std::integral<T> || std::floating_point<T>) {
        return fmt::format("{}", value);  // a fraction as the shortest text that reads back the same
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
// same, an absent value empty, an enumerant by name). Lines end with LF.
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
