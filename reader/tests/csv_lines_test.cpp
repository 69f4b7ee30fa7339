/*
 * Checks parse_csv_line on single lines, with parameterized cases. The first suite sets only the
 * latency column; the second sets four columns and tries several delimiters. Each case names the
 * LineKind expected: record, blank, ignored, or judge for a line the caller must decide. Fields
 * are compared only for records.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "csv_lines.hpp"

namespace torvane::reader {
namespace {

struct CsvCase {
    const char* line;
    std::size_t column;
    LineKind kind;
    // Compared only when the kind is record; other cases leave it at zero.
    double latency = 0.0;
};

class CsvLine : public testing::TestWithParam<CsvCase> {};

TEST_P(CsvLine, ReadsOneLineRecordsAndLeavesTheRestToTheCaller) {
    const auto& expected = GetParam();
    // Only the latency column is given; the other four members of CsvColumns are left empty.
    const ParsedLine got =
        parse_csv_line(expected.line, CsvColumns{expected.column, {}, {}, {}, {}});
    EXPECT_EQ(got.kind, expected.kind) << expected.line;
    if (expected.kind == LineKind::record) {
        EXPECT_EQ(got.latency, expected.latency);
    }
}

// A quoted field may hold the delimiter, spaces around a number are stripped, and a trailing empty
// field is accepted. A missing field, an open quote, text after a closing quote, a quote inside an
// unquoted field, a trailing carriage return or a non-number all go to the caller.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvLine,
    testing::Values(CsvCase{"1,2.5", 1, LineKind::record, 2.5},
                    CsvCase{"\"a,b\",\" 3 \",x", 1, LineKind::record, 3.0},
                    CsvCase{"1,2,", 1, LineKind::record, 2.0}, CsvCase{"", 0, LineKind::blank},
                    CsvCase{"1,nan", 1, LineKind::ignored},
                    CsvCase{"1", 1, LineKind::judge},           // missing field
                    CsvCase{"1,\"2", 1, LineKind::judge},       // the record goes on
                    CsvCase{"1,2,\"open", 1, LineKind::judge},  // so does this one
                    CsvCase{"1,\"2\"x", 1, LineKind::judge},    // text after a quote
                    CsvCase{"a\"b,2", 1, LineKind::judge},      // a quote inside a field
                    CsvCase{"1,2\r", 1, LineKind::judge}, CsvCase{"1,x", 1, LineKind::judge}));

struct CsvFieldsCase {
    const char* line;
    char delimiter;
    LineKind kind;
    // In the tab case the key field is present but empty, so the key is expected as an empty view,
    // not as nothing.
    std::optional<std::string_view> event = {}, unique = {}, key = {};
};

class CsvFields : public testing::TestWithParam<CsvFieldsCase> {};

// The latency in field 1, the event in 3, the user in 0 and the key in 2.
TEST_P(CsvFields, ReadsEveryColumnAskedForAtAnyDelimiter) {
    const auto& expected = GetParam();
    const ParsedLine got =
        parse_csv_line(expected.line, CsvColumns{1, 3, 0, 2, {}}, expected.delimiter);
    EXPECT_EQ(got.kind, expected.kind) << expected.line;
    if (expected.kind == LineKind::record) {
        EXPECT_EQ(got.latency, 2.5) << expected.line;
        EXPECT_EQ(got.event, expected.event) << expected.line;
        EXPECT_EQ(got.unique, expected.unique) << expected.line;
        EXPECT_EQ(got.key, expected.key) << expected.line;
    }
}

// With the tab delimiter, a space before 2.5 is stripped and a quoted event keeps both other
// delimiters. A doubled quote is not undone here but left to the caller, and so is a line split at
// a delimiter other than the one asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvFields,
    testing::Values(CsvFieldsCase{"u;2.5;k;e", ';', LineKind::record, "e", "u", "k"},
                    CsvFieldsCase{"u\t 2.5\t\t\"e;,\"\tx", '\t', LineKind::record, "e;,", "u", ""},
                    CsvFieldsCase{"\"u|\"|2.5|k|e", '|', LineKind::record, "e", "u|", "k"},
                    CsvFieldsCase{"u,2.5,k,e", ';', LineKind::judge},          // one field
                    CsvFieldsCase{"u;2.5;k", ';', LineKind::judge},            // no event
                    CsvFieldsCase{"u;2.5;\"k\"\"\";e", ';', LineKind::judge},  // quotes to undo
                    CsvFieldsCase{"u;2.5;\"k\"x;e", ';', LineKind::judge},     // text after a quote
                    CsvFieldsCase{"u;nan;k;e", ';', LineKind::ignored},
                    CsvFieldsCase{"", ';', LineKind::blank}));

}  // namespace
}  // namespace torvane::reader
