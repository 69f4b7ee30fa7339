#include "times.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>

#include "numbers.hpp"

namespace torvane::reader {

namespace {

// Unix seconds from this many digits before the point are out of range.
constexpr std::int64_t kSecondsDigits = 12;
// Exponents longer than this are left to the caller.
constexpr std::size_t kExponentDigits = 4;
// The first and last microsecond of years 1 to 9999 UTC, since the epoch.
constexpr std::int64_t kEarliestMicros = -62'135'596'800'000'000;
constexpr std::int64_t kLatestMicros = 253'402'300'799'999'999;

// The value of two ASCII digits at `at`; nothing for other characters.
std::optional<int> two_digits(std::string_view text, std::size_t at) noexcept {
    if (at + 2 > text.size() || !is_digit(text[at]) || !is_digit(text[at + 1])) {
        return std::nullopt;
    }
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

// The seconds east of UTC of Z, z or +hh:mm.
std::optional<std::int64_t> utc_offset_seconds(std::string_view offset) noexcept {
    if (offset == "Z" || offset == "z") return 0;
    if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') {
        return std::nullopt;
    }
    const auto hours = two_digits(offset, 1);
    const auto minutes = two_digits(offset, 4);
    if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    const std::int64_t seconds = *hours * 3'600 + *minutes * 60;
    return offset[0] == '-' ? -seconds : seconds;
}

}  // namespace

std::optional<std::int64_t> read_unix_micros(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!is_decimal(text)) return std::nullopt;
    const std::size_t mark = std::min(text.find_first_of("eE"), text.size());
    std::int64_t exponent = 0;
    if (mark < text.size()) {
        std::string_view digits = text.substr(mark + 1);
        const bool below = digits.front() == '-';
        if (digits.front() == '+' || below) digits.remove_prefix(1);
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
        if (digits.size() > kExponentDigits) return std::nullopt;
        std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
        if (below) exponent = -exponent;
    }
    // The value is the mantissa's digits (without the point) times 10**scale
    // microseconds.
    const std::string_view mantissa = text.substr(0, mark);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::int64_t fraction_digits =
        point == mantissa.size() ? 0 : static_cast<std::int64_t>(mantissa.size() - point - 1);
    const std::int64_t scale = exponent - fraction_digits + 6;
    std::string_view digits = mantissa;
    digits.remove_prefix(std::min(digits.find_first_not_of("0."), digits.size()));
    const auto count = static_cast<std::int64_t>(
        digits.size() - static_cast<std::size_t>(digits.find('.') != std::string_view::npos));
    if (count == 0) return 0;
    // Checked before any arithmetic: under 10**18 microseconds, an int64 holds it.
    if (count + scale > kSecondsDigits + 6) return std::nullopt;
    const std::int64_t kept = count + std::min<std::int64_t>(scale, 0);
    std::int64_t micros = 0;
    bool rest = false;
    std::int64_t taken = 0;
    for (const char c : digits) {
        if (c == '.') continue;
        if (taken++ < kept) {
            micros = micros * 10 + (c - '0');
        } else {
            rest = rest || c != '0';
        }
    }
    for (std::int64_t k = 0; k < scale; ++k) micros *= 10;
    // Floored: below zero, a dropped fraction of a microsecond counts one more.
    return negative ? -(micros + static_cast<std::int64_t>(rest)) : micros;
}

std::optional<std::int64_t> read_rfc3339_micros(std::string_view text) {
    // yyyy-mm-ddThh:mm:ss[.f...]offset
    constexpr std::size_t seconds_end = 19;
    if (text.size() < seconds_end + 1 || text[4] != '-' || text[7] != '-' || text[13] != ':' ||
        text[16] != ':' || std::string_view("Tt ").find(text[10]) == std::string_view::npos) {
        return std::nullopt;
    }
    const auto century = two_digits(text, 0);
    const auto year = two_digits(text, 2);
    const auto month = two_digits(text, 5);
    const auto day = two_digits(text, 8);
    const auto hour = two_digits(text, 11);
    const auto minute = two_digits(text, 14);
    const auto second = two_digits(text, 17);
    if (!century || !year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::size_t at = seconds_end;
    std::int64_t micros = 0;
    if (text[at] == '.') {
        const std::size_t end = skip_digits(text, at + 1);
        if (end == at + 1) return std::nullopt;
        // Digits past the microsecond are dropped: a floor.
        for (std::size_t k = 0; k < 6; ++k) {
            micros = micros * 10 + (at + 1 + k < end ? text[at + 1 + k] - '0' : 0);
        }
        at = end;
    }
    const auto offset = utc_offset_seconds(text.substr(at));
    const std::chrono::year_month_day date{std::chrono::year(*century * 100 + *year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // A leap second (:60) counts as the first second of the next minute.
    if (!offset || *century * 100 + *year == 0 || !date.ok() || *hour > 23 || *minute > 59 ||
        *second > 60) {
        return std::nullopt;
    }
    const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    const std::int64_t seconds = days * 86'400 + std::int64_t{*hour} * 3'600 +
                                 std::int64_t{*minute} * 60 + *second - *offset;
    return seconds * kMicrosPerSecond + micros;
}

std::optional<std::int64_t> read_time_text(std::string_view text) {
    text = strip_ascii(text);
    if (const auto micros = read_unix_micros(text)) return micros;
    return read_rfc3339_micros(text);
}

std::optional<std::int64_t> window_start(std::int64_t micros, std::int64_t interval) {
    if (interval <= 0 || micros < kEarliestMicros || micros > kLatestMicros) return std::nullopt;
    std::int64_t offset = micros % interval;
    if (offset < 0) offset += interval;
    // Compared before the subtraction, which could leave the range of int64.
    if (offset > micros - kEarliestMicros) return std::nullopt;
    return micros - offset;
}

}  // namespace torvane::reader
