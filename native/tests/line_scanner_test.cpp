/*
 * Exercises the reading layer with Google Test: number, time and CSV parsing, top-events ranking,
 * the LineScanner's stops and routing, windows, thread equivalence and decompression. Input comes
 * from Pull functions that hand out text a few bytes at a time, so lines straddle reads. stops()
 * drives a scanner as a caller would: run to a stop, take the line, repeat until run returns
 * nothing. The thread tests serialise the log with to_bytes. They require runs of 2 and 3 jobs to
 * give the same bytes and the same stops as a run of one.
 */
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binary_state.hpp"
#include "decompress.hpp"
#include "line_scanner.hpp"
#include "stream_log.hpp"

namespace torvane::native {
namespace {

// Hands out `text` a few bytes at a time, so that lines straddle the reads.
Pull pieces(std::string text, std::size_t piece = 7) {
    // The position lives behind a shared pointer because the lambda is not mutable. This lets the
    // const call operator advance it, and any copy of the Pull shares the same position.
    auto at = std::make_shared<std::size_t>(0);
    return [text = std::move(text), at, piece](std::span<char> into) {
        // The count is the smallest of the piece size, the buffer room and the bytes left. Once
        // all text is handed out it returns 0, which drain and the scanner see as the end. For
        // example, 10 bytes with piece 7 give 7, then 3, then 0.
        const std::size_t count = std::min({piece, into.size(), text.size() - *at});
        std::memcpy(into.data(), text.data() + *at, count);
        *at += count;
        return count;
    };
}

struct NumberCase {
    const char* text;
    std::optional<double> value;  // nothing: left to the caller
};

class ReadNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(ReadNumber, ReadsWhatFloatReadsOrLeavesItToTheCaller) {
    const auto [text, value] = GetParam();
    // Each case is either parsed to the exact double float() gives, or left to the caller. "iNf"
    // shows that the infinity spelling is case-insensitive, while "nan(1)" and "infinit" are
    // refused.
    const auto got = read_number(text);
    ASSERT_EQ(got.has_value(), value.has_value()) << text;
    if (value) {
        EXPECT_EQ(*got, *value) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadNumber,
    testing::Values(NumberCase{"12", 12.0}, NumberCase{"+1", 1.0}, NumberCase{"-.5", -0.5},
                    NumberCase{"5.", 5.0}, NumberCase{"1E3", 1000.0}, NumberCase{"2.5e-3", 0.0025},
                    NumberCase{"007", 7.0}, NumberCase{"-Infinity", -HUGE_VAL},
                    NumberCase{"iNf", HUGE_VAL}, NumberCase{"1_000", std::nullopt},
                    NumberCase{"0x10", std::nullopt}, NumberCase{"1e", std::nullopt},
                    NumberCase{".", std::nullopt}, NumberCase{"--1", std::nullopt},
                    NumberCase{"1 2", std::nullopt}, NumberCase{"nan(1)", std::nullopt},
                    NumberCase{"infinit", std::nullopt},
                    // Out of range: float() gives infinity or zero, the caller says which.
                    NumberCase{"1e999", std::nullopt}, NumberCase{"1e-400", std::nullopt}));

struct CsvCase {
    const char* line;
    std::size_t column;
    LineKind kind;
    double latency = 0.0;
};

class CsvLine : public testing::TestWithParam<CsvCase> {};

TEST_P(CsvLine, ReadsOneLineRecordsAndLeavesTheRestToTheCaller) {
    const auto& expected = GetParam();
    // Only the latency column is read; the empty optionals leave event, unique, key and time
    // unread.
    const ParsedLine got =
        parse_csv_line(expected.line, CsvColumns{expected.column, {}, {}, {}, {}});
    EXPECT_EQ(got.kind, expected.kind) << expected.line;
    if (expected.kind == LineKind::record) {
        EXPECT_EQ(got.latency, expected.latency);
    }
}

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
    std::optional<std::string_view> event = {}, unique = {}, key = {};
};

class CsvFields : public testing::TestWithParam<CsvFieldsCase> {};

// The latency in field 1, the event in 3, the user in 0 and the key in 2.
TEST_P(CsvFields, ReadsEveryColumnAskedForAtAnyDelimiter) {
    const auto& expected = GetParam();
    // The delimiter varies across cases while the columns stay fixed, so each case checks
    // splitting and quoting rules apart from column choice.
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

// offer follows each add_event, so each estimate already includes the current name. The seven
// names give c three, b two, a and d one each, and with k of 2 only c and b remain.
TEST(TopEvents, KeepsTheHeaviestNamesRankedByTheirCurrentEstimates) {
    StreamLog log;
    TopEvents top(2, log);
    for (const char* name : {"a", "b", "c", "c", "c", "b", "d"}) {
        log.add_event(name);
        top.offer(name);
    }
    const std::vector<std::pair<std::string, std::int64_t>> expected{{"c", 3}, {"b", 2}};
    EXPECT_EQ(top.ranked(), expected);
}

// Runs a scanner to the end: each stop, with the line it hands back.
std::vector<std::string> stops(LineScanner& scanner) {
    std::vector<std::string> seen;
    // take_line is dereferenced without a check: after every stop there must be a line to take.
    while (const auto stop = scanner.run()) {
        const auto line = scanner.take_line();
        seen.push_back(std::to_string(stop->line) + ":" +
                       (line->too_long ? "<long>" : std::string(line->bytes)));
    }
    return seen;
}

TEST(LineScanner, StopsAtEachLineItCannotVouchForInOrderAndAppliesTheRest) {
    StreamLog log;
    ScanOptions options;
    options.max_line_bytes = 6;
    LineScanner scanner(log, nullptr, options, pieces("1\nx\n 2 \n1234567\n\n3\nnan\n44444"));
    EXPECT_EQ(stops(scanner), (std::vector<std::string>{"2:x\n", "4:<long>"}));
    EXPECT_EQ(log.latency_count(), 4U);
    EXPECT_EQ(scanner.ignored(), 1U);
    EXPECT_EQ(log.percentile(1.0), 44444.0);
}

TEST(LineScanner, JsonLinesTakeTheLastOfRepeatedKeysAndNamesAsText) {
    StreamLog log;
    ScanOptions options;
    options.format = InputFormat::json;
    options.latency = "ms";
    options.event = "e";
    LineScanner scanner(log, nullptr, options,
                        pieces("{\"ms\": 1, \"ms\": 5, \"e\": 42}\n{\"ms\": NaN, \"e\": \"a\"}\n"
                               "{\"ms\": 2, \"e\": \"\\ud800\"}\n{\"ms\": true, \"e\": \"b\"}\n"));
    EXPECT_EQ(stops(scanner), (std::vector<std::string>{"2:{\"ms\": NaN, \"e\": \"a\"}\n",
                                                        "3:{\"ms\": 2, \"e\": \"\\ud800\"}\n",
                                                        "4:{\"ms\": true, \"e\": \"b\"}\n"}));
    EXPECT_EQ(log.percentile(0.0), 5.0);
    EXPECT_EQ(log.event_count("42"), 1);
}

TEST(LineScanner, ADotSeparatesTheKeysOfANestedField) {
    StreamLog log;
    ScanOptions options;
    options.format = InputFormat::json;
    options.latency = "http.ms";
    LineScanner scanner(log, nullptr, options,
                        pieces("{\"http\": {\"ms\": 1, \"ms\": 4}}\n{\"http\": 5}\n"
                               "{\"http.ms\": 6}\n{\"http\": {\"ms\": 2}, \"http\": {}}\n"));
    EXPECT_EQ(stops(scanner),
              (std::vector<std::string>{"2:{\"http\": 5}\n", "3:{\"http.ms\": 6}\n",
                                        "4:{\"http\": {\"ms\": 2}, \"http\": {}}\n"}));
    EXPECT_EQ(log.latency_count(), 1U);
    EXPECT_EQ(log.percentile(0.0), 4.0);
}

TEST(LineScanner, ARefusedLatencyStopsWithTheLogsMessageAndAddsNothingOfItsLine) {
    StreamLog log;
    std::string text;
    // Each value in a bin of its own: the 1,025th finds the latency sketch full.
    for (int i = 0; i < 1025; ++i) text += std::to_string(std::pow(1.03, i)) + "\n";
    // Each value is 1.03 times the last, so the values fall into bins of their own. A single read
    // of up to 4096 bytes per call keeps the pieces large.
    LineScanner scanner(log, nullptr, ScanOptions{}, pieces(text, 4096));
    const auto stop = scanner.run();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->line, 1025U);
    EXPECT_EQ(stop->refusal, "DDSketch: value range exceeds the bounded dense-store capacity");
    // The refused line is not offered again: the next run reaches the end, and the log keeps the
    // 1024 latencies before it.
    EXPECT_FALSE(scanner.run().has_value());
    EXPECT_EQ(log.latency_count(), 1024U);
}

// Keyed logs for the tests: each new key's log made here, and every call out
// for one counted.
struct Keyed {
    // A deque, so that each reference returned for an adopted key stays valid as later keys are
    // appended.
    std::deque<StreamLog> logs;
    std::vector<std::string> adopted;
    StreamLog other;

    std::unique_ptr<KeyedRoutes> routes(std::size_t max_keys) {
        return std::make_unique<KeyedRoutes>(
            max_keys,
            [this](std::string_view key, const std::function<void(StreamLog&)>& add) -> StreamLog& {
                adopted.emplace_back(key);
                StreamLog log;
                add(log);
                return logs.emplace_back(std::move(log));
            });
    }
};

TEST(LineScanner, RoutesEachRecordToItsKeysLogAndLaterKeysToTheOtherLog) {
    Keyed keyed;
    ScanOptions options;
    options.format = InputFormat::json;
    options.latency = "ms";
    options.key = "http.k";
    LineScanner scanner(keyed.other, nullptr, options,
                        pieces("{\"ms\": 1, \"http\": {\"k\": \"a\"}}\n"
                               "{\"ms\": 3, \"http\": {}}\n"  // no key
                               "{\"ms\": 2, \"http\": {\"k\": 7}}\n"
                               "{\"ms\": 4, \"http\": {\"k\": \"a\"}}\n"
                               "{\"ms\": 5, \"http\": {\"k\": \"b\"}}\n"),
                        keyed.routes(2));
    EXPECT_EQ(stops(scanner), (std::vector<std::string>{"2:{\"ms\": 3, \"http\": {}}\n"}));
    // A record left out spends no key.
    scanner.apply(NAN, std::nullopt, std::nullopt, "c");
    EXPECT_EQ(scanner.ignored(), 1U);
    // Each key's log is made once, and "b" found no room.
    EXPECT_EQ(keyed.adopted, (std::vector<std::string>{"a", "7"}));
    ASSERT_EQ(keyed.logs.size(), 2U);
    EXPECT_EQ(keyed.logs[0].latency_count(), 2U);
    EXPECT_EQ(keyed.logs[1].percentile(0.0), 2.0);
    EXPECT_EQ(keyed.other.percentile(0.0), 5.0);
    EXPECT_EQ(scanner.other_records(), 1U);
    // In this keyed run, applying a record that has no key throws logic_error.
    EXPECT_THROW(scanner.apply(1.0, std::nullopt, std::nullopt, std::nullopt), std::logic_error);
}

TEST(KeyedRoutes, AKeyWhoseFirstAddFailsStaysNew) {
    StreamLog other;
    int calls = 0;
    // The factory applies the refusing add and so never returns. With room left, find of a key not
    // yet adopted gives nullptr, meaning the key is still to be adopted.
    KeyedRoutes routes(
        1, [&](std::string_view, const std::function<void(StreamLog&)>& add) -> StreamLog& {
            ++calls;
            StreamLog log;
            add(log);
            return other;  // not reached
        });
    const auto refuse = [](StreamLog&) { throw std::invalid_argument("refused"); };
    EXPECT_THROW((void)routes.adopt("a", refuse, other), std::invalid_argument);
    EXPECT_EQ(routes.find("a", other), nullptr);
    EXPECT_EQ(calls, 1);
}

// A key given through know takes a slot: with a bound of 1, "b" cannot be known. A key that finds
// no room is answered with the fallback log passed to find.
TEST(KeyedRoutes, KeysKnownBeforeTheRunCountAgainstTheBound) {
    Keyed keyed;
    StreamLog known;
    auto routes = keyed.routes(1);
    routes->know("a", known);
    EXPECT_THROW(routes->know("b", known), std::invalid_argument);
    EXPECT_EQ(routes->find("a", keyed.other), &known);
    EXPECT_EQ(routes->find("b", keyed.other), &keyed.other);
}

// The saved state of a log fed `text` by a scanner of `jobs` threads, and the
// lines it stopped at, then the top events if asked for.
std::pair<std::vector<std::uint8_t>, std::vector<std::string>> scanned(const std::string& text,
                                                                       unsigned jobs,
                                                                       bool with_top) {
    StreamLog log;
    // The top set of three is built whether or not it is passed to the scanner, and ranked only
    // when it is.
    TopEvents top(3, log);
    ScanOptions options;
    options.format = InputFormat::json;
    options.latency = "ms";
    options.event = "e";
    options.unique = "u";
    options.jobs = jobs;
    LineScanner scanner(log, with_top ? &top : nullptr, options, pieces(text, 65536));
    auto seen = stops(scanner);
    if (with_top) {
        for (const auto& [name, count] : top.ranked())
            seen.push_back(name + "=" + std::to_string(count));
    }
    return {to_bytes(log), seen};
}

// NaN lines follow i = 3 + 7919k for k from 0 to 12, giving thirteen stops. With top events, their
// three ranked names are added, so one run of one job yields 16 entries.
TEST(LineScanner, ThreadsAndBatchesGiveTheLogAndStopsOfOne) {
    std::string text;
    // Enough lines for many batches, each split between threads.
    for (int i = 0; i < 100000; ++i) {
        text += "{\"ms\": " + std::to_string(i % 977 + 1) + ".5, \"e\": \"/" +
                std::to_string(i % 13) + "\", \"u\": " + std::to_string(i % 5000) + "}\n";
        if (i % 7919 == 3) text += "{\"ms\": NaN}\n";
    }
    // Without top events, the threads add their shares to logs of their own.
    for (const bool with_top : {true, false}) {
        const auto one = scanned(text, 1, with_top);
        EXPECT_EQ(one.second.size(), 13U + (with_top ? 3U : 0U));
        for (const unsigned jobs : {2U, 3U}) {
            EXPECT_EQ(scanned(text, jobs, with_top), one) << jobs << with_top;
        }
    }
}

// `count` lines of numbers, 20 bytes each (a batch holds 4,096 per thread,
// cut between threads by bytes), but for the lines at `odd` (by number).
std::string numbers_with(int count, const std::map<int, std::string>& odd) {
    // A normal line is 9 spaces, a 7-digit number from 1000001 to 1012288, ".25" and a newline: 20
    // bytes.
    std::string text;
    for (int line = 1; line <= count; ++line) {
        const auto found = odd.find(line);
        text += found != odd.end() ? found->second
                                   : std::string(9, ' ') + std::to_string(1000000 + line) + ".25";
        text += '\n';
    }
    return text;
}

// Runs a scanner of numbers as the command line reads CSV: a line that opens a
// quote goes on to the line that closes it, and the record is the number
// after the quote. Each stop is seen with the latencies in the log by then.
std::pair<std::vector<std::uint8_t>, std::vector<std::string>> read_as_csv(const std::string& text,
                                                                           unsigned jobs) {
    StreamLog log;
    ScanOptions options;
    // A cap of 64 bytes makes the 100-byte line in the test below a long line.
    options.max_line_bytes = 64;
    options.jobs = jobs;
    LineScanner scanner(log, nullptr, options, pieces(text, 65536));
    std::vector<std::string> seen;
    while (const auto stop = scanner.run()) {
        const auto line = scanner.take_line();
        std::string record = line->too_long ? "<long>" : std::string(line->bytes);
        seen.push_back(std::to_string(stop->line) + "@" + std::to_string(log.latency_count()) +
                       ":" + record);
        // The lines up to the closing quote are taken by the caller, so the scanner must not apply
        // them. stod reads "7" from the joined text and stops at the newline after it.
        if (record.starts_with('"')) {
            while (!record.ends_with("\"\n")) record += std::string(scanner.take_line()->bytes);
            scanner.apply(std::stod(record.substr(1)), std::nullopt, std::nullopt, std::nullopt);
        }
    }
    return {to_bytes(log), seen};
}

TEST(LineScanner, AThreadsOwnLogIsTakenAfterEarlierStopsAndNotForLinesTheCallerTook) {
    // Two threads: an overlong line is the last of the first one's share, the
    // blank lines after it are cut between them.
    std::map<int, std::string> overlong{{4001, std::string(100, '7')}};
    for (int line = 4002; line <= 4193; ++line) overlong.emplace(line, "");
    // Three threads: the quote holds the second one's share whole.
    const std::map<int, std::string> quoted{{4000, "\"7"}, {9000, "5\""}};
    struct Case {
        std::string text;
        unsigned jobs;
        std::string stop;
    };
    const std::vector<Case> cases{{numbers_with(8192, overlong), 2, "4001@4000:<long>"},
                                  {numbers_with(12288, quoted), 3, "4000@3999:\"7\n"}};
    for (const auto& [text, jobs, stop] : cases) {
        const auto one = read_as_csv(text, 1);
        EXPECT_EQ(one.second, std::vector<std::string>{stop});
        EXPECT_EQ(read_as_csv(text, jobs), one) << stop;
    }
}

struct TimeCase {
    const char* text;
    std::optional<std::int64_t> micros;  // nothing: left to the caller
};

class ReadTimeText : public testing::TestWithParam<TimeCase> {};

TEST_P(ReadTimeText, ReadsUnixSecondsOrRfc3339OrLeavesItToTheCaller) {
    const auto [text, micros] = GetParam();
    EXPECT_EQ(read_time_text(text), micros) << text;
}

constexpr std::int64_t kT0 = 1'797'345'600'000'000;  // 2026-12-15T14:40:00Z

// Fractions are floored to whole microseconds: -0.0000001 gives -1 and 0.0000019 gives 1. A
// magnitude must stay below 1e12 seconds, so -1e12 fails while -999999999999.9999999 is read.
INSTANTIATE_TEST_SUITE_P(
    UnixSeconds, ReadTimeText,
    testing::Values(
        TimeCase{"0", 0}, TimeCase{"1797345600", kT0}, TimeCase{" 1797345600.1 ", kT0 + 100'000},
        TimeCase{"+1.5", 1'500'000}, TimeCase{"-1.5", -1'500'000}, TimeCase{"-0.0000001", -1},
        TimeCase{"0.0000019", 1}, TimeCase{"-0", 0}, TimeCase{"5.", 5'000'000},
        TimeCase{".25", 250'000}, TimeCase{"2.5E-1", 250'000}, TimeCase{"1797345600e-0000", kT0},
        TimeCase{"17973456e+02", kT0}, TimeCase{"1e-9999", 0}, TimeCase{"-1e-9999", -1},
        TimeCase{"999999999999.9999999", 999'999'999'999'999'999},
        TimeCase{"-999999999999.9999999", -1'000'000'000'000'000'000},
        TimeCase{"0000000000000000001797345600", kT0},
        // Out of range, not finite, or not a number: the caller's.
        TimeCase{"1000000000000", std::nullopt}, TimeCase{"-1e12", std::nullopt},
        TimeCase{"1e99999", std::nullopt}, TimeCase{"inf", std::nullopt},
        TimeCase{"nan", std::nullopt}, TimeCase{"1_0", std::nullopt}, TimeCase{"", std::nullopt},
        TimeCase{"0x10", std::nullopt}, TimeCase{"1 2", std::nullopt}));

// T and Z may be lower case, and a space may stand for T. The offset is subtracted, so +01:00 at
// 15:40 is 14:40Z. Fraction digits beyond six are cut, and second 60 reads as the next minute. The
// year must be 1 to 9999 and the date real: 2026-02-29 fails.
INSTANTIATE_TEST_SUITE_P(
    Rfc3339, ReadTimeText,
    testing::Values(TimeCase{"2026-12-15T14:40:00Z", kT0}, TimeCase{"2026-12-15t14:40:00z", kT0},
                    TimeCase{"2026-12-15 15:40:00+01:00", kT0},
                    TimeCase{"2026-12-15T09:10:00-05:30", kT0},
                    TimeCase{"2026-12-15T14:40:00.1234567Z", kT0 + 123'456},
                    TimeCase{"2026-12-15T14:39:60Z", kT0},
                    TimeCase{"2024-02-29T00:00:00Z", 1'709'164'800'000'000},
                    TimeCase{"0001-01-01T00:00:00Z", -62'135'596'800'000'000},
                    TimeCase{"9999-12-31T23:59:59.999999Z", 253'402'300'799'999'999},
                    TimeCase{"2026-12-15T14:40:00", std::nullopt},
                    TimeCase{"2026-12-15T14:40:00.Z", std::nullopt},
                    TimeCase{"2026-12-15T14:40Z", std::nullopt},
                    TimeCase{"2026-12-15_14:40:00Z", std::nullopt},
                    TimeCase{"0000-12-15T14:40:00Z", std::nullopt},
                    TimeCase{"2026-02-29T00:00:00Z", std::nullopt},
                    TimeCase{"2026-13-01T00:00:00Z", std::nullopt},
                    TimeCase{"2026-12-15T24:00:00Z", std::nullopt},
                    TimeCase{"2026-12-15T14:60:00Z", std::nullopt},
                    TimeCase{"2026-12-15T14:40:61Z", std::nullopt},
                    TimeCase{"2026-12-15T14:40:00+24:00", std::nullopt},
                    TimeCase{"2026-12-15T14:40:00+01:60", std::nullopt},
                    TimeCase{"2026-12-15T14:40:00+0100", std::nullopt},
                    TimeCase{"2026-12-15T14:40:00 Z", std::nullopt},
                    TimeCase{"2026-1a-15T14:40:00Z", std::nullopt}));

struct WindowCase {
    std::int64_t micros;
    std::int64_t interval;
    std::optional<std::int64_t> start;
};

class WindowStart : public testing::TestWithParam<WindowCase> {};

// The start is micros floored to a multiple of interval, as -1 giving -kMinute shows. It is
// refused when interval is not positive, when micros lies past kLatest, or when the floor falls
// before kEarliest.
TEST_P(WindowStart, IsAWholeNumberOfIntervalsWithinYearsOneTo9999) {
    const auto [micros, interval, start] = GetParam();
    EXPECT_EQ(window_start(micros, interval), start) << micros << " " << interval;
}

constexpr std::int64_t kMinute = 60'000'000;
constexpr std::int64_t kEarliest = -62'135'596'800'000'000;
constexpr std::int64_t kLatest = 253'402'300'799'999'999;
constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowStart,
    testing::Values(WindowCase{kT0 + kMinute - 1, kMinute, kT0}, WindowCase{kT0, kMinute, kT0},
                    WindowCase{-1, kMinute, -kMinute}, WindowCase{kEarliest, kMinute, kEarliest},
                    // The window would start before year 1.
                    WindowCase{kEarliest, 7'000'000, std::nullopt},
                    WindowCase{kEarliest - 1, 1, std::nullopt}, WindowCase{kLatest, 1, kLatest},
                    WindowCase{kLatest + 1, kMinute, std::nullopt},
                    WindowCase{kLatest, kLongest, 0}, WindowCase{-1, kLongest, std::nullopt},
                    WindowCase{0, 0, std::nullopt}));

std::string time_line(const std::string& time, int ms) {
    return "{\"t\": " + time + ", \"ms\": " + std::to_string(ms) + "}\n";
}

ScanOptions window_options(std::int64_t interval) {
    ScanOptions options;
    options.format = InputFormat::json;
    options.latency = "ms";
    options.time = "t";
    options.interval = interval;
    return options;
}

TEST(LineScanner, RoutesRecordsToTheOpenWindowOrTheLateLogAndStopsAtALaterWindow) {
    StreamLog late;
    StreamLog open;
    const std::vector<std::string> lines{
        time_line("1797345600", 1),                // opens a window
        time_line("1797345659.999999", 2),         // in it
        time_line("\"2026-12-15T14:40:00Z\"", 3),  // in it
        time_line("1797345599.999", 4),            // late
        time_line("true", 5),                      // the caller's
        time_line("\"2026-12-15 14:41:00z\"", 6),  // a later window
        time_line("17973456e2", 7),                // in the window still open
        time_line("1797345660.5", 8)};             // a later window
    std::string text;
    for (const auto& line : lines) text += line;
    LineScanner scanner(late, nullptr, window_options(kMinute), pieces(text));
    // No window is open before the first record.
    auto stop = scanner.run();
    ASSERT_TRUE(stop && !stop->refusal);
    EXPECT_EQ(stop->line, 1U);
    ASSERT_TRUE(scanner.take_line());
    scanner.open_window(kT0, open);
    EXPECT_EQ(stops(scanner),
              (std::vector<std::string>{"5:" + lines[4], "6:" + lines[5], "8:" + lines[7]}));
    EXPECT_EQ(open.latency_count(), 3U);
    EXPECT_EQ(open.percentile(1.0), 7.0);
    EXPECT_EQ(late.latency_count(), 1U);
    EXPECT_EQ(late.percentile(0.0), 4.0);
    EXPECT_EQ(scanner.other_records(), 1U);
}

TEST(LineScanner, ReadsAJsonNumbersTimeFromItsDecimalTextAsCsvDoes) {
    // Each time's nearest double is kT0 itself, in the window after its own.
    for (const std::string time :
         {"1797345599.9999999", "17973455999999999e-7", "1797345599.99999999999999999999"}) {
        // The last of repeated keys counts, at each level; the others are in
        // the open window.
        const std::string other = "1797345600.5";
        const std::vector<std::pair<std::string, std::string>> lines{
            {"t", time_line(time, 1)},
            {"t", "{\"t\": " + other + ", \"ms\": 1, \"t\": " + time + "}\n"},
            {"a.t", "{\"a\": {\"t\": " + other + "}, \"a\": {\"t\": " + other + ", \"t\": " + time +
                        "}, \"ms\": 1}\n"}};
        for (const auto& [path, line] : lines) {
            StreamLog late;
            StreamLog open;
            ScanOptions options = window_options(kMinute);
            options.time = path;
            LineScanner scanner(late, nullptr, options, pieces(line));
            scanner.open_window(kT0, open);
            EXPECT_EQ(stops(scanner), std::vector<std::string>{}) << line;
            EXPECT_EQ(late.latency_count(), 1U) << line;
        }
    }
}

TEST(LineScanner, AWindowsRecordLeftOutForItsLatencyStillNeedsAUsableTime) {
    StreamLog late;
    StreamLog open;
    ScanOptions options = window_options(kMinute);
    options.format = InputFormat::csv;
    LineScanner scanner(late, nullptr, options,
                        pieces("nan,1797345600\nnan,x\nnan,-1e12\nnan,0001-01-01T00:00:00Z\n"
                               "1,1797345600\n2,\n"));
    scanner.read_columns(CsvColumns{0, {}, {}, {}, 1});
    scanner.open_window(kT0, open);
    EXPECT_EQ(stops(scanner), (std::vector<std::string>{"2:nan,x\n", "3:nan,-1e12\n", "6:2,\n"}));
    EXPECT_EQ(scanner.ignored(), 2U);
    EXPECT_EQ(open.latency_count(), 1U);
}

// Hands out one line per read, as a pipe with a slow writer does, and fails a
// read past the lines handed out so far: one the run would wait for.
struct Trickle {
    std::deque<std::string> lines;

    // The Pull captures this, so the Trickle must outlive the scanner that uses it.
    Pull pull() {
        return [this](std::span<char> into) -> std::size_t {
            if (lines.empty()) throw std::runtime_error("read ahead of the lines that came");
            const std::string line = std::move(lines.front());
            lines.pop_front();
            std::memcpy(into.data(), line.data(), line.size());
            return line.size();
        };
    }
};

TEST(LineScanner, APromptRunStopsAtALineThatClosesAWindowBeforeReadingOn) {
    for (const unsigned jobs : {1U, 2U}) {
        Trickle input{
            {time_line("1797345600", 1), time_line("1797345601", 2), time_line("1797345660", 3)}};
        StreamLog late;
        StreamLog open;
        ScanOptions options = window_options(kMinute);
        options.prompt = true;
        options.jobs = jobs;
        LineScanner scanner(late, nullptr, options, input.pull());
        scanner.open_window(kT0, open);
        const auto stop = scanner.run();
        ASSERT_TRUE(stop) << jobs;
        EXPECT_EQ(stop->line, 3U) << jobs;
        EXPECT_EQ(open.latency_count(), 2U) << jobs;
    }
}

std::string gzip(const std::string& text) {
    z_stream stream{};
    // windowBits of 15 + 16 makes deflate write a gzip header and trailer. The output is sized by
    // deflateBound, so one Z_FINISH call completes.
    EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string packed(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    packed.resize(stream.total_out);
    deflateEnd(&stream);
    return packed;
}

std::string drain(Pull pull) {
    std::string out;
    // A 5-byte buffer forces many small reads through the decompressor. The loop ends at the first
    // read of zero bytes.
    char buffer[5];
    while (const std::size_t count = pull(std::span<char>(buffer))) out.append(buffer, count);
    return out;
}

std::string zstd(const std::string& text) {
    std::string packed(ZSTD_compressBound(text.size()), '\0');
    const std::size_t size =
        ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3);
    EXPECT_FALSE(ZSTD_isError(size));
    packed.resize(size);
    return packed;
}

// A skippable frame of one of zstd's sixteen magic numbers, as pzstd writes
// one before its frames.
std::string skippable_frame(unsigned variant, const std::string& content) {
    // A skippable frame starts with one of the magic numbers 0x184D2A50 to 0x184D2A5F in
    // little-endian order, followed by a 4-byte little-endian content size.
    std::string frame{static_cast<char>(0x50U + variant), 0x2a, 0x4d, 0x18};
    for (std::size_t k = 0; k < 4; ++k)
        frame.push_back(static_cast<char>(content.size() >> (8 * k)));
    return frame + content;
}

TEST(Decompressing, ReadsZstdFramesBehindSkippableOnes) {
    const std::string text = "a line\nanother line\n";
    for (const unsigned variant : {0U, 15U}) {
        // Variants 0 and 15 are the two ends of the magic range. An empty skippable frame sits
        // between two real frames, and 3-byte pieces split every header across reads.
        const std::string packed =
            skippable_frame(variant, "pzstd") + zstd(text) + skippable_frame(3U, "") + zstd(text);
        EXPECT_EQ(drain(decompressing(pieces(packed, 3))), text + text);
    }
}

TEST(Decompressing, ReadsMembersOneAfterAnotherAndPassesPlainTextThrough) {
    const std::string text = "a line\nanother line\n";
    EXPECT_EQ(drain(decompressing(pieces(text))), text);
    EXPECT_EQ(drain(decompressing(pieces(gzip(text) + gzip(text), 3))), text + text);
    const std::string packed = gzip(text);
    // Cutting the last 4 bytes removes the gzip trailer's length field, so the member never
    // completes and InputError is thrown.
    EXPECT_THROW((void)drain(decompressing(pieces(packed.substr(0, packed.size() - 4)))),
                 InputError);
}

}  // namespace
}  // namespace torvane::native
