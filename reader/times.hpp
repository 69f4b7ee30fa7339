#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The times of records in a run of windows, and the windows that hold them.
namespace torvane::reader {

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Decimal text of Unix seconds (float()'s grammar without inf and nan) as
// microseconds, floored; nothing where the seconds are 10**12 or more.
[[nodiscard]] std::optional<std::int64_t> read_unix_micros(std::string_view text);
// An RFC 3339 time with its offset (T, t or a space between date and time; Z,
// z or +hh:mm), digits past the microsecond dropped, as microseconds since the
// epoch; nothing for anything else.
[[nodiscard]] std::optional<std::int64_t> read_rfc3339_micros(std::string_view text);
// A CSV field's time: Unix seconds, else RFC 3339, with spaces around it.
[[nodiscard]] std::optional<std::int64_t> read_time_text(std::string_view text);
// The start of the window of `interval` microseconds that holds `micros`,
// whole intervals since the epoch; nothing outside years 1 to 9999 UTC.
[[nodiscard]] std::optional<std::int64_t> window_start(std::int64_t micros, std::int64_t interval);

}  // namespace torvane::reader
