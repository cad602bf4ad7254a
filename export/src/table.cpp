#include "qor_package/export/table.hpp"

#include <algorithm>

namespace qor_package {

namespace {

// Characters, not bytes: UTF-8 continuation bytes take no column.
std::size_t display_width(std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

// The text cut to `width` characters, the last three of them "...", when it is wider.
std::string elided(const std::string& text, std::size_t width) {
    if (display_width(text) <= width) return text;
    std::size_t characters = 0;
    std::size_t end = 0;
    // The byte where character width - 3 begins: never inside a UTF-8 sequence.
    for (; end < text.size(); ++end) {
        if ((text[end] & 0xC0) == 0x80) continue;
        if (characters == width - 3) break;
        ++characters;
    }
    return text.substr(0, end) + "...";
}

}  // namespace

TextTable::TextTable(std::vector<std::string> header, std::size_t trailing_texts) : trailing_texts_(trailing_texts) {
    rows_.push_back(std::move(header));
}

bool TextTable::is_text(std::size_t column) const {
    return column == 0 || column + trailing_texts_ >= rows_.front().size();
}

void TextTable::write(ByteSink& out) const {
    const std::optional<std::size_t> width = out.columns();
    const std::size_t columns = rows_.front().size();
    std::vector<std::size_t> widths(columns, 0);
    for (const auto& row : rows_) {
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], display_width(row[i]));
    }
    // Narrow the widest text column that can give, one character at a time, until the table fits.
    std::size_t total = 2 * columns;  // the indent and the gaps
    for (const std::size_t w : widths) total += w;
    while (width && total > *width) {
        std::optional<std::size_t> widest;
        for (std::size_t i = 0; i < columns; ++i) {
            const std::size_t floor = std::max(min_text_width, display_width(rows_.front()[i]));
            if (is_text(i) && widths[i] > floor && (!widest || widths[i] > widths[*widest])) widest = i;
        }
        if (!widest) break;
        --widths[*widest];
        --total;
    }
    std::string line;
    for (const auto& row : rows_) {
        line.assign(2, ' ');
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string cell = is_text(i) ? elided(row[i], widths[i]) : row[i];
            const std::size_t padding = widths[i] - std::min(widths[i], display_width(cell));
            if (i > 0) line.append(2, ' ');
            if (is_text(i)) {
                line += cell;
                line.append(padding, ' ');
            } else {
                line.append(padding, ' ');
                line += cell;
            }
        }
        while (line.ends_with(' ')) line.pop_back();
        out.append(line + "\n");
    }
}

std::string csv_text(std::string_view text) {
    const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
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
