/*
 * Reads numbers from ASCII text the way Python's float() does. parse_number_line turns away
 * non-ASCII lines, strips spaces, and passes the rest to read_number. read_number takes one sign,
 * then either inf, infinity or nan in any case, or a decimal that is_decimal checks before
 * std::from_chars converts it. Anything uncertain comes back as nothing and goes to the caller.
 */
#include "numbers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

namespace torvane::reader {

namespace {

// The ASCII characters that str.isspace() accepts.
constexpr bool is_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

// The second argument must already be lowercase, because only the text's ASCII capitals are
// folded: "InF" matches "inf".
bool equals_lowercase(std::string_view text, std::string_view lowercase) noexcept {
    return text.size() == lowercase.size() &&
           std::equal(text.begin(), text.end(), lowercase.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

}  // namespace

bool is_ascii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Digits may sit on either side of the point but may not be absent from both, so "1." and ".5"
// pass and "." fails; an exponent needs at least one digit, so "1e" and "1e+" fail.
bool is_decimal(std::string_view text) noexcept {
    std::size_t at = skip_digits(text, 0);
    std::size_t digits = at;
    if (at < text.size() && text[at] == '.') {
        const std::size_t fraction = at + 1;
        at = skip_digits(text, fraction);
        digits += at - fraction;
    }
    if (digits == 0) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        const std::size_t exponent = at;
        at = skip_digits(text, exponent);
        if (at == exponent) return false;
    }
    return at == text.size();
}

std::string_view strip_ascii(std::string_view line) {
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    return line;
}

// The sign is taken by hand because from_chars accepts a leading minus but not a plus; only one
// sign is taken, so "+-1" then fails is_decimal.
std::optional<double> read_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    double value = 0.0;
    if (equals_lowercase(text, "inf") || equals_lowercase(text, "infinity")) {
        value = HUGE_VAL;
    } else if (equals_lowercase(text, "nan")) {
        value = std::nan("");
    } else {
        if (!is_decimal(text)) return std::nullopt;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Out of range, float() gives infinity or zero: the caller's to say.
        if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    }
    return negative ? -value : value;
}

ParsedLine parse_number_line(std::string_view line) {
    // Other characters (spaces of other scripts, a byte order mark, text that
    // is not UTF-8) are for the caller.
    if (!is_ascii(line)) return {};
    const std::string_view text = strip_ascii(line);
    if (text.empty()) return kind_only(LineKind::blank);
    // A finite value makes a record, inf or nan makes an ignored line, and no value leaves the
    // default judge kind.
    return latency_line(read_number(text));
}

}  // namespace torvane::reader
