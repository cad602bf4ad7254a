// What `qor-package stats` and `qor-package compare` share: their --by and --top options,
// and tables and JSON documents of rows grouped by a key.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qor_package/profile_stats.hpp>

#include "command_line.hpp"
#include "command_support.hpp"
#include "json_codec.hpp"

namespace qor_package::cli {

// --by and --top.
struct Grouping {
    GroupBy by = GroupBy::operation;
    std::optional<std::uint64_t> top;  // the rows shown; all when absent

    void declare(Arguments& arguments);
};

// A group's key as a table shows it: "-" for an empty text, control characters escaped.
[[nodiscard]] std::string key_text(const GroupKey& key);
// The value with `digits` digits after the point.
[[nodiscard]] std::string decimal(double value, int digits);
// "12 keys" or "top 5 of 12 keys".
[[nodiscard]] std::string key_count(std::size_t shown, std::size_t all);

// A table whose columns are as wide as their widest cell: the first left-aligned (the key),
// the others right-aligned (numbers).
class Table {
public:
    explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void write(ByteSink& out) const;

private:
    std::vector<std::vector<std::string>> rows_;
};

// Prints the document on standard output: with --json as JSON, its rows cut to --top;
// otherwise the table that `write_table` makes of the rows --top keeps.
template <class Document, class WriteTable>
void print_grouped(Document& document, std::optional<std::uint64_t> top, bool json, WriteTable write_table) {
    StdoutSink out;
    const std::size_t all = document.rows.size();
    const auto shown = std::span(document.rows).first(top ? std::min<std::uint64_t>(*top, all) : all);
    if (!json) {
        write_table(shown, out);
        return;
    }
    document.rows.resize(shown.size());
    JsonWriter writer(out, JsonWriter::Style::pretty);
    write_json(writer, document);
    writer.finish();
}

}  // namespace qor_package::cli
