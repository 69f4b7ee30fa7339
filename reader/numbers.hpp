#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "parsed_line.hpp"

// Numbers as float() reads them from ASCII text, and lines of them.
namespace torvane::reader {

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

inline std::size_t skip_digits(std::string_view text, std::size_t at) noexcept {
    while (at < text.size() && is_digit(text[at])) ++at;
    return at;
}

[[nodiscard]] bool is_ascii(std::string_view text) noexcept;
// digits [. digits] | . digits, then an optional exponent: the decimal form
// that float() reads, without its signs, spaces and underscores.
[[nodiscard]] bool is_decimal(std::string_view text) noexcept;
// Python's float() on ASCII text without underscores, or nothing where the
// fast path cannot be sure (an overflow, say).
[[nodiscard]] std::optional<double> read_number(std::string_view text);
// The line without the characters str.strip() removes from an ASCII line.
[[nodiscard]] std::string_view strip_ascii(std::string_view line);
[[nodiscard]] ParsedLine parse_number_line(std::string_view line);

}  // namespace torvane::reader
