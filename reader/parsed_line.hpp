#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

// What the fast path makes of one line, whatever the format of the input.
namespace torvane::reader {

// What one line holds, as far as the fast path can tell.
enum class LineKind : std::uint8_t { blank, record, ignored, judge };

struct ParsedLine {
    LineKind kind = LineKind::judge;
    std::optional<double> latency;
    std::optional<std::string_view> event;
    std::optional<std::string_view> unique;
    std::optional<std::string_view> key;
    // Microseconds since the Unix epoch.
    std::optional<std::int64_t> time;
};

// A line of `kind` that holds no fields.
inline ParsedLine kind_only(LineKind kind) {
    ParsedLine parsed;
    parsed.kind = kind;
    return parsed;
}

// A line of numbers holding `value`; nothing is a line for the caller.
inline ParsedLine latency_line(std::optional<double> value) {
    if (!value) return {};
    ParsedLine parsed = kind_only(std::isfinite(*value) ? LineKind::record : LineKind::ignored);
    parsed.latency = value;
    return parsed;
}

// The name fields of a record, in the order in which they follow the latency.
inline constexpr std::array kNames{&ParsedLine::event, &ParsedLine::unique, &ParsedLine::key};

}  // namespace torvane::reader
