/*
 * Table tests for read_time_text, which reads Unix seconds or RFC 3339 text into microseconds
 * since the epoch, and for window_start, which rounds a time down to a whole number of intervals.
 * Each returns nothing when it declines a case, leaving it to the caller, and both keep to years 1
 * through 9999.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "scan_support.hpp"
#include "times.hpp"

namespace torvane::reader {
namespace {

using testing_support::kMinute;
using testing_support::kT0;

struct TimeCase {
    const char* text;
    std::optional<std::int64_t> micros;  // nothing: left to the caller
};

class ReadTimeText : public testing::TestWithParam<TimeCase> {};

TEST_P(ReadTimeText, ReadsUnixSecondsOrRfc3339OrLeavesItToTheCaller) {
    const auto [text, micros] = GetParam();
    EXPECT_EQ(read_time_text(text), micros) << text;
}

// Seconds are read from the decimal text and floored to microseconds, not rounded through a
// double: 0.0000019 gives 1, -0.0000001 gives -1, and 999999999999.9999999 keeps all eighteen
// digits as 999,999,999,999,999,999. Magnitudes from 1e12 seconds up are declined, and surrounding
// spaces are allowed.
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

// Offsets are subtracted to reach UTC, so 15:40+01:00 and 09:10-05:30 both give kT0; digits past
// microseconds are dropped, and second 60 reads as the start of the next minute. Dates must exist
// and the year must be 1 or later; a missing offset or missing seconds, an empty fraction, or an
// offset without its colon is declined.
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

TEST_P(WindowStart, IsAWholeNumberOfIntervalsWithinYearsOneTo9999) {
    const auto [micros, interval, start] = GetParam();
    EXPECT_EQ(window_start(micros, interval), start) << micros << " " << interval;
}

// The first microsecond of year 1 and the last of year 9999, as read_time_text gives them above.
constexpr std::int64_t kEarliest = -62'135'596'800'000'000;
constexpr std::int64_t kLatest = 253'402'300'799'999'999;
constexpr std::int64_t kLongest = std::numeric_limits<std::int64_t>::max();

// Starts round toward negative infinity, so -1 with a one-minute interval starts at -kMinute; a
// start past either end of the years, or a zero interval, gives nothing. With the longest
// interval, kLatest falls in the window starting at 0, while -1 would start at minus that
// interval.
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

}  // namespace
}  // namespace torvane::reader
