// A table of text cells, written aligned for a terminal or as CSV: the one place where the
// text outputs lay out columns and quote CSV cells.
//
//   Table table({{"tile", Align::right}, {"name", Align::left}});
//   table.add_row({"3", "main"});
//   table.write_text(out);   // "  tile  name\n     3  main\n"
//   table.write_csv(out);    // "tile,name\n3,main\n"
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
    explicit Table(std::vector<TableColumn> columns) : columns_(std::move(columns)) {}

    // A row of as many cells as columns (missing cells are empty).
    void add_row(std::vector<std::string> cells);

    // Each line indented by two spaces, columns two spaces apart and as wide as their widest
    // cell (counted in code points); no spaces at the ends of lines. Cells are written as they
    // are: a caller escapes what came from a file.
    void write_text(ByteSink& out) const;
    // RFC 4180: a cell holding a comma, a quote, CR or LF is quoted, its quotes doubled; lines
    // end with LF.
    void write_csv(ByteSink& out) const;
    void write(TableForm form, ByteSink& out) const { form == TableForm::csv ? write_csv(out) : write_text(out); }

    [[nodiscard]] bool empty() const noexcept { return rows_.empty(); }

private:
    std::vector<TableColumn> columns_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace qor_package
