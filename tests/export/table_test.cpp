// Tables for people and spreadsheets: Table fitting a terminal's width, CSV fields and rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qor_package/export/table.hpp>
#include <qor_package/qor_package.hpp>

namespace {

using namespace qor_package;

// A sink shown on a terminal of `width` columns.
class TerminalSink final : public ByteSink {
public:
    explicit TerminalSink(std::optional<std::size_t> width) : width_(width) {}
    void append(std::string_view bytes) override { text.append(bytes); }
    [[nodiscard]] std::optional<std::size_t> columns() const override { return width_; }
    std::string text;

private:
    std::optional<std::size_t> width_;
};

const std::vector<TableColumn> kernel_columns{{"kernel", Align::left}, {"cycles"}, {"operation", Align::left}};
const std::vector<std::vector<std::string>> kernel_rows{
    {"conv2d_3x3_f16_winograd", "298620", "conv2"},
    {"mat\xc3\xa9mul_f16", "16", "fc_projection"},  // an é: two bytes, one column
};

// The table of kernel_rows at `width`; the same rows made as they are written must give it too.
std::string written(std::optional<std::size_t> width) {
    Table table(kernel_columns);
    for (const auto& row : kernel_rows) table.add_row(row);
    TerminalSink sink(width);
    table.write_text(sink);
    TerminalSink made(width);
    Table(kernel_columns).write_text(made, kernel_rows.size(), [](std::size_t i, std::vector<std::string>& cells) {
        cells = kernel_rows[i];
    });
    EXPECT_EQ(made.text, sink.text);
    return sink.text;
}

TEST(Table, TheWidestTextColumnGivesWayToFitTheWidth) {
    const std::string whole =
        "  kernel                   cycles  operation\n"
        "  conv2d_3x3_f16_winograd  298620  conv2\n"
        "  mat\xc3\xa9mul_f16                  16  fc_projection\n";
    EXPECT_EQ(written(std::nullopt), whole);
    EXPECT_EQ(written(48), whole);  // exactly as wide as the table
    EXPECT_EQ(written(44),
              "  kernel               cycles  operation\n"
              "  conv2d_3x3_f16_w...  298620  conv2\n"
              "  mat\xc3\xa9mul_f16              16  fc_projection\n");
    // The widest first, so that two text columns end up alike.
    EXPECT_EQ(written(40),
              "  kernel           cycles  operation\n"
              "  conv2d_3x3_f...  298620  conv2\n"
              "  mat\xc3\xa9mul_f16          16  fc_projection\n");
    // Each down to 8 characters or its header, numbers never: the rows stay whole, wider than asked.
    EXPECT_EQ(written(10),
              "  kernel    cycles  operation\n"
              "  conv2...  298620  conv2\n"
              "  mat\xc3\xa9m...      16  fc_pro...\n");
}

TEST(Csv, FieldsAreQuotedWhenTheyMustAndFormulasDisarmed) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"conv2", "conv2"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {" padded", "\" padded\""},
        {"=SUM(A1:A9)", "\"'=SUM(A1:A9)\""},
        {"+1", "\"'+1\""},
        {"-x", "\"'-x\""},
        {"@cmd", "\"'@cmd\""},
        {"a=b", "a=b"},
    };
    for (const auto& [text, field] : cases) EXPECT_EQ(csv_text(text), field) << text;
    EXPECT_EQ(csv_text("-512", CsvCell::number), "-512");
    // A table's text columns are guarded, its number columns not.
    Table table({{"name", Align::left}, {"delta"}});
    table.add_row({"-x", "-512"});
    StringSink sink;
    table.write_csv(sink);
    EXPECT_EQ(sink.text, "name,delta\n\"'-x\",-512\n");
}

TEST(Csv, RowsHaveTheirFieldNamesAndTheValuesOfTheJson) {
    const std::vector<GroupStatistics> rows = {
        {.key = std::string("conv2"), .count = 16, .total_cycles = 167550, .share = 0.25, .min_cycles = 5326,
         .median_cycles = 10670.5, .mean_cycles = 10471.875, .max_cycles = 15759, .stddev_cycles = 0.1,
         .total_us = 125.5},
        {.key = std::uint32_t{7}, .count = 1, .total_cycles = 0, .share = 0, .min_cycles = 0, .median_cycles = 0,
         .mean_cycles = 0, .max_cycles = 0, .stddev_cycles = 0, .total_us = std::nullopt},
    };
    StringSink sink;
    write_csv(sink, std::span(rows));
    EXPECT_EQ(sink.text,
              "key,count,total_cycles,share,min_cycles,median_cycles,mean_cycles,max_cycles,stddev_cycles,total_us\n"
              "conv2,16,167550,0.25,5326,10670.5,10471.875,15759,0.1,125.5\n"
              "7,1,0,0,0,0,0,0,0,\n");
}

}  // namespace
