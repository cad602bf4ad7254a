#include <qor_package/export/table.hpp>

#include <algorithm>

namespace qor_package {

namespace {

// Code points, so that a name with multi-byte characters lines up.
std::size_t width_of(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

void append_csv_cell(std::string& line, std::string_view cell) {
    if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
        line.append(cell);
        return;
    }
    line.push_back('"');
    for (const char c : cell) {
        if (c == '"') line.push_back('"');
        line.push_back(c);
    }
    line.push_back('"');
}

}  // namespace

void Table::add_row(std::vector<std::string> cells) {
    cells.resize(columns_.size());
    rows_.push_back(std::move(cells));
}

void Table::write_text(ByteSink& out) const {
    std::vector<std::size_t> widths;
    for (const TableColumn& column : columns_) widths.push_back(width_of(column.header));
    for (const auto& row : rows_) {
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width_of(row[i]));
    }
    const auto line = [&](const auto& cell_of) {
        std::string text = "  ";
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const std::string_view cell = cell_of(i);
            const std::string pad(widths[i] - width_of(cell), ' ');
            if (i > 0) text += "  ";
            if (columns_[i].align == Align::right) text += pad;
            text += cell;
            if (columns_[i].align == Align::left) text += pad;
        }
        text.erase(text.find_last_not_of(' ') + 1);
        text += '\n';
        out.append(text);
    };
    line([&](std::size_t i) -> std::string_view { return columns_[i].header; });
    for (const auto& row : rows_) line([&](std::size_t i) -> std::string_view { return row[i]; });
}

void Table::write_csv(ByteSink& out) const {
    const auto line = [&](const auto& cell_of) {
        std::string text;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (i > 0) text += ',';
            append_csv_cell(text, cell_of(i));
        }
        text += '\n';
        out.append(text);
    };
    line([&](std::size_t i) -> std::string_view { return columns_[i].header; });
    for (const auto& row : rows_) line([&](std::size_t i) -> std::string_view { return row[i]; });
}

}  // namespace qor_package
