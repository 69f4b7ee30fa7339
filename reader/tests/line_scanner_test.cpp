#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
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
#include "frequent_events.hpp"
#include "line_scanner.hpp"
#include "scan_support.hpp"
#include "stream_log.hpp"

namespace torvane::reader {
namespace {

using testing_support::Keyed;
using testing_support::kMinute;
using testing_support::kT0;
using testing_support::pieces;

// Runs a scanner to the end: each stop, with the line it hands back.
std::vector<std::string> stops(LineScanner& scanner) {
    std::vector<std::string> seen;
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
    LineScanner scanner(log, nullptr, ScanOptions{}, pieces(text, 4096));
    const auto stop = scanner.run();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->line, 1025U);
    EXPECT_EQ(stop->refusal, "DDSketch: value range exceeds the bounded dense-store capacity");
    EXPECT_FALSE(scanner.run().has_value());
    EXPECT_EQ(log.latency_count(), 1024U);
}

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
    EXPECT_THROW(scanner.apply(1.0, std::nullopt, std::nullopt, std::nullopt), std::logic_error);
}

// Each name a sketch keeps, with its bounds, the most frequent first.
std::vector<std::string> listed(const FrequentEvents& names) {
    std::vector<std::string> seen;
    for (const auto& [name, lower, upper] : names.items()) {
        seen.push_back(name + "=" + std::to_string(lower) + ".." + std::to_string(upper));
    }
    return seen;
}

ScanOptions event_options() {
    ScanOptions options;
    options.format = InputFormat::json;
    options.latency = "ms";
    options.event = "e";
    return options;
}

TEST(LineScanner, AddsTheEventOfEachRecordTheLogTakesToTheNamesBesideIt) {
    StreamLog log;
    FrequentEvents names(4);
    // The lines it stops at are the caller's: a latency that is not finite
    // leaves the record out, and the caller applies the others.
    LineScanner scanner(log, nullptr, event_options(),
                        pieces("{\"ms\": 1, \"e\": \"a\"}\n{\"ms\": 2, \"e\": \"b\"}\n{\"ms\": 3}\n"
                               "{\"ms\": NaN, \"e\": \"c\"}\n{\"e\": \"a\", \"ms\": 1}\n"
                               "{\"ms\": 4, \"e\": \"\\ud800\"}\n"),
                        nullptr, &names);
    EXPECT_EQ(stops(scanner),
              (std::vector<std::string>{"3:{\"ms\": 3}\n", "4:{\"ms\": NaN, \"e\": \"c\"}\n",
                                        "6:{\"ms\": 4, \"e\": \"\\ud800\"}\n"}));
    scanner.apply(3.0, std::nullopt, std::nullopt, std::nullopt);
    scanner.apply(NAN, "c", std::nullopt, std::nullopt);
    scanner.apply(4.0, "\xed\xa0\x80", std::nullopt, std::nullopt);
    EXPECT_EQ(listed(names), (std::vector<std::string>{"a=2..2", "b=1..1", "\xed\xa0\x80=1..1"}));
    EXPECT_EQ(log.latency_count(), 5U);
    EXPECT_EQ(scanner.ignored(), 1U);
}

TEST(LineScanner, ARefusedLatencyAddsNothingToTheNames) {
    StreamLog log;
    FrequentEvents names(4);
    std::string text;
    // Each value in a bin of its own: the 1,025th finds the latency sketch full.
    for (int i = 0; i < 1025; ++i) {
        text += R"({"e": "x", "ms": )" + std::to_string(std::pow(1.03, i)) + "}\n";
    }
    LineScanner scanner(log, nullptr, event_options(), pieces(text, 4096), nullptr, &names);
    const auto stop = scanner.run();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->line, 1025U);
    EXPECT_TRUE(stop->refusal.has_value());
    EXPECT_FALSE(scanner.run().has_value());
    EXPECT_THROW(scanner.apply(1e300, "y", std::nullopt, std::nullopt), std::invalid_argument);
    EXPECT_EQ(listed(names), std::vector<std::string>{"x=1024..1024"});
    EXPECT_EQ(log.event_count("x"), 1024);
}

TEST(LineScanner, ANamesSketchThatCannotCountTheEventRefusesTheWholeRecord) {
    StreamLog log;
    const FrequentEvents::Counter full{"x", std::numeric_limits<std::int64_t>::max()};
    FrequentEvents names = FrequentEvents::restored(4, full.count, 0, std::span(&full, 1));
    LineScanner scanner(log, nullptr, event_options(), pieces("{\"ms\": 2, \"e\": \"x\"}\n"),
                        nullptr, &names);
    const auto stop = scanner.run();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->line, 1U);
    EXPECT_EQ(stop->refusal, "FrequentEvents: total overflow");
    EXPECT_FALSE(scanner.run().has_value());
    // A record without an event still goes in.
    scanner.apply(1.0, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(log.latency_count(), 1U);
    EXPECT_EQ(log.percentile(0.0), 1.0);
    EXPECT_EQ(log.event_count("x"), 0);
    EXPECT_EQ(names.total(), full.count);
}

TEST(LineScanner, AddsTheNamesOfAKeysRecordsBesideItsLogAndOfLaterKeysBesideTheOther) {
    Keyed keyed;
    keyed.with_names = true;
    LineScanner scanner(
        keyed.other, nullptr,
        [] {
            ScanOptions options = event_options();
            options.key = "k";
            return options;
        }(),
        pieces("{\"k\": \"a\", \"ms\": 1, \"e\": \"x\"}\n"
               "{\"k\": \"b\", \"ms\": 1, \"e\": \"y\"}\n"
               "{\"k\": \"c\", \"ms\": 1, \"e\": \"z\"}\n"
               "{\"k\": \"a\", \"ms\": 1, \"e\": \"x\"}\n"),
        keyed.routes(2), &keyed.other_names);
    EXPECT_EQ(stops(scanner), std::vector<std::string>{});
    // The caller's records too, and those without an event add no name.
    scanner.apply(2.0, "w", std::nullopt, "d");
    scanner.apply(2.0, std::nullopt, std::nullopt, "b");
    ASSERT_EQ(keyed.names.size(), 2U);
    EXPECT_EQ(listed(keyed.names[0]), std::vector<std::string>{"x=2..2"});
    EXPECT_EQ(listed(keyed.names[1]), std::vector<std::string>{"y=1..1"});
    EXPECT_EQ(listed(keyed.other_names), (std::vector<std::string>{"w=1..1", "z=1..1"}));
    EXPECT_EQ(scanner.other_records(), 2U);
}

// What a scanner keeps beside its log.
enum class Beside { nothing, top, names };

// What a scanner of `jobs` threads fed `text` leaves: the saved state of its
// log, the lines it stopped at, and the top events or the names kept, if asked.
struct Scanned {
    std::vector<std::uint8_t> log;
    std::vector<std::string> stops;
    std::vector<std::string> beside;
    bool operator==(const Scanned&) const = default;
};

Scanned scanned(const std::string& text, unsigned jobs, Beside beside) {
    StreamLog log;
    TopEvents top(3, log);
    // Fewer counters than names: what it keeps depends on the order they come in.
    FrequentEvents names(8);
    ScanOptions options;
    options.format = InputFormat::json;
    options.latency = "ms";
    options.event = "e";
    options.unique = "u";
    options.jobs = jobs;
    LineScanner scanner(log, beside == Beside::top ? &top : nullptr, options, pieces(text, 65536),
                        nullptr, beside == Beside::names ? &names : nullptr);
    Scanned seen{.log = {}, .stops = stops(scanner), .beside = {}};
    if (beside == Beside::top) {
        for (const auto& [name, count] : top.ranked())
            seen.beside.push_back(name + "=" + std::to_string(count));
    }
    if (beside == Beside::names) {
        seen.beside = listed(names);
        seen.beside.push_back("total " + std::to_string(names.total()));
    }
    seen.log = to_bytes(log);
    return seen;
}

TEST(LineScanner, ThreadsAndBatchesGiveTheLogAndStopsOfOne) {
    std::string text;
    // Enough lines for many batches, each split between threads.
    constexpr int kLines = 100000;
    for (int i = 0; i < kLines; ++i) {
        const int name = i % 13 == 0 ? i % 17 : i % 13;
        text += R"({"ms": )" + std::to_string(i % 977 + 1) + R"(.5, "e": "/)" +
                std::to_string(name) + R"(", "u": )" + std::to_string(i % 5000) + "}\n";
        if (i % 7919 == 3) text += "{\"ms\": NaN}\n";
    }
    // With nothing beside the log, the threads add their shares to logs of their own.
    for (const Beside beside : {Beside::nothing, Beside::top, Beside::names}) {
        const auto one = scanned(text, 1, beside);
        EXPECT_EQ(one.stops.size(), 13U);
        if (beside == Beside::names) {
            EXPECT_EQ(one.beside.back(), "total " + std::to_string(kLines));
        }
        for (const unsigned jobs : {2U, 3U, 4U}) {
            EXPECT_EQ(scanned(text, jobs, beside), one) << jobs << static_cast<int>(beside);
        }
    }
}

// `count` lines of numbers, 20 bytes each (a batch holds 4,096 per thread,
// cut between threads by bytes), but for the lines at `odd` (by number).
std::string numbers_with(int count, const std::map<int, std::string>& odd) {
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
    options.max_line_bytes = 64;
    options.jobs = jobs;
    LineScanner scanner(log, nullptr, options, pieces(text, 65536));
    std::vector<std::string> seen;
    while (const auto stop = scanner.run()) {
        const auto line = scanner.take_line();
        std::string record = line->too_long ? "<long>" : std::string(line->bytes);
        seen.push_back(std::to_string(stop->line) + "@" + std::to_string(log.latency_count()) +
                       ":" + record);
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

TEST(LineScanner, AddsTheNamesOfTheOpenWindowBesideItsLogAndOfEarlierOnesBesideTheLateLog) {
    StreamLog late;
    FrequentEvents late_names(4);
    StreamLog open;
    FrequentEvents open_names(4);
    StreamLog next;
    FrequentEvents next_names(4);
    ScanOptions options = window_options(kMinute);
    options.event = "e";
    LineScanner scanner(late, nullptr, options,
                        pieces("{\"t\": 1797345600, \"ms\": 1, \"e\": \"a\"}\n"
                               "{\"t\": 1797345500, \"ms\": 1, \"e\": \"b\"}\n"
                               "{\"t\": 1797345660, \"ms\": 1, \"e\": \"c\"}\n"
                               "{\"t\": 1797345601, \"ms\": 1, \"e\": \"d\"}\n"
                               "{\"t\": 1797345661, \"ms\": 1, \"e\": \"e\"}\n"),
                        nullptr, &late_names);
    scanner.open_window(kT0, open, &open_names);
    const auto stop = scanner.run();
    ASSERT_TRUE(stop && !stop->refusal);
    EXPECT_EQ(stop->line, 3U);
    // The caller takes the record of the later window and opens it.
    ASSERT_TRUE(scanner.take_line());
    scanner.open_window(kT0 + kMinute, next, &next_names);
    EXPECT_FALSE(scanner.run());
    EXPECT_EQ(listed(open_names), std::vector<std::string>{"a=1..1"});
    EXPECT_EQ(listed(late_names), (std::vector<std::string>{"b=1..1", "d=1..1"}));
    EXPECT_EQ(listed(next_names), std::vector<std::string>{"e=1..1"});
    EXPECT_EQ(scanner.other_records(), 2U);
}

TEST(LineScanner, ReadsAJsonNumbersTimeFromItsDecimalTextAsCsvDoes) {
    // Each time's nearest double is kT0 itself, in the window after its own.
    for (const std::string time :
         {"1797345599.9999999", "17973455999999999e-7", "1797345599.99999999999999999999"}) {
        // The last of repeated keys counts, at each level; the others
        // (1797345600.5) are in the open window.
        const std::vector<std::pair<std::string, std::string>> lines{
            {"t", time_line(time, 1)},
            {"t", R"({"t": 1797345600.5, "ms": 1, "t": )" + time + "}\n"},
            {"a.t", R"({"a": {"t": 1797345600.5}, "a": {"t": 1797345600.5, "t": )" + time +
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

}  // namespace
}  // namespace torvane::reader
