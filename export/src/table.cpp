/*
 * Lays out rows of string cells under column headers, either as aligned text or as CSV. Stored
 * rows and rows produced on demand share one text path, which measures every row first, shrinks
 * text columns if the sink reports a column limit, then prints. CSV takes the stored rows at full
 * length and quotes cells where needed.
 */
#include <qor_package/export/table.hpp>

#include <algorithm>
#include <optional>

namespace qor_package {

namespace {

// Code points, so that a name with multi-byte characters lines up.
std::size_t width_of(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The text cut to `width` code points, the last three of them "...", when it is wider.
std::string elided(std::string_view text, std::size_t width) {
    // Cutting needs a width of at least 3, because width - 3 is unsigned. "abcdefgh" at width 6
    // stops at byte 3 and gives "abc...".
    if (width_of(text) <= width) return std::string(text);
    std::size_t characters = 0;
    std::size_t end = 0;
    for (; end < text.size(); ++end) {  // the byte where code point width - 3 begins
        // Continuation bytes are skipped before the test, so the cut never splits a character.
        if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
        if (characters == width - 3) break;
        ++characters;
    }
    return std::string(text.substr(0, end)) + "...";
}

}  // namespace

void Table::add_row(std::vector<std::string> cells) {
    // Pads a short row with empty cells and drops surplus ones, since the writers index rows by
    // column.
    cells.resize(columns_.size());
    rows_.push_back(std::move(cells));
}

void Table::write_text(ByteSink& out) const {
    write_text_rows(out, rows_.size(), [this](std::size_t i, std::vector<std::string>&) -> const std::vector<std::string>& {
        return rows_[i];
    });
}

// Calls row_of twice for each row, to measure and to print, so both calls must give the same
// cells, one for each column. The row may live in `cells`, so it is used up before the next call.
void Table::write_text_rows(ByteSink& out, std::size_t count, const RowOf& row_of) const {
    std::vector<std::size_t> widths;
    for (const TableColumn& column : columns_) widths.push_back(width_of(column.header));
    std::vector<std::string> cells;
    for (std::size_t r = 0; r < count; ++r) {
        const std::vector<std::string>& row = row_of(r, cells);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width_of(row[i]));
    }
    // Narrow the widest text column that can give, a character at a time, until the table fits.
    if (const std::optional<std::size_t> fit = out.columns()) {
        std::size_t total = 2 * columns_.size();  // the indent and the gaps
        for (const std::size_t width : widths) total += width;
        while (total > *fit) {
            std::optional<std::size_t> widest;
            for (std::size_t i = 0; i < columns_.size(); ++i) {
                const std::size_t floor = std::max(min_text_width, width_of(columns_[i].header));
                // Right-aligned columns are never narrowed, so their cells are never elided. On a
                // tie the leftmost column gives first: text widths 30 and 10 total 44, and a limit
                // of 40 leaves 26 and 10.
                if (columns_[i].align == Align::left && widths[i] > floor && (!widest || widths[i] > widths[*widest])) {
                    widest = i;
                }
            }
            // Every text column is at its floor, so the table stays wider than the limit.
            if (!widest) break;
            --widths[*widest];
            --total;
        }
    }
    const auto line = [&](const auto& cell_of) {
        std::string text = "  ";
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const std::string cell = elided(cell_of(i), widths[i]);
            const std::string pad(widths[i] - width_of(cell), ' ');
            if (i > 0) text += "  ";
            if (columns_[i].align == Align::right) text += pad;
            text += cell;
            if (columns_[i].align == Align::left) text += pad;
        }
        // On an all-blank line npos + 1 wraps to 0, which erases everything.
        text.erase(text.find_last_not_of(' ') + 1);
        text += '\n';
        out.append(text);
    };
    line([&](std::size_t i) -> std::string_view { return columns_[i].header; });
    for (std::size_t r = 0; r < count; ++r) {
        const std::vector<std::string>& row = row_of(r, cells);
        line([&](std::size_t i) -> std::string_view { return row[i]; });
    }
}

void Table::write_csv(ByteSink& out) const {
    const auto line = [&](const auto& cell_of) {
        std::string text;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (i > 0) text += ',';
            text += csv_text(cell_of(i), columns_[i].align == Align::left ? CsvCell::text : CsvCell::number);
        }
        text += '\n';
        out.append(text);
    };
    line([&](std::size_t i) -> std::string_view { return columns_[i].header; });
    for (const auto& row : rows_) line([&](std::size_t i) -> std::string_view { return row[i]; });
}

std::string csv_text(std::string_view text, CsvCell cell) {
    // The apostrophe makes spreadsheets take the cell as text: =1+2 becomes "'=1+2". Number cells
    // skip this, so -5 stays as it is.
    const bool formula = cell == CsvCell::text && !text.empty() &&
                         std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
    const bool quoted = formula || text.find_first_of(",\"\r\n") != std::string_view::npos ||
                        (!text.empty() && (text.front() == ' ' || text.back() == ' '));
    if (!quoted) return std::string(text);
    std::string field = formula ? "\"'" : "\"";
    for (const char c : text) {
        if (c == '"') field += '"';
        field += c;
    }
    return field + '"';
}

}  // namespace qor_package
