#include "csv_lines.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "numbers.hpp"
#include "times.hpp"

namespace torvane::reader {

namespace {

// The csv module refuses a longer field; a line no longer holds none.
constexpr std::size_t kCsvFieldLimit = 131072;

// The fields wanted: the latency, the names (as in kNames), then the time.
constexpr std::size_t kWanted = 2 + kNames.size();
using CsvFields = std::array<std::optional<std::string_view>, kWanted>;

struct CsvField {
    std::string_view text;
    bool escaped = false;  // holds a doubled quote
};

// The quoted field that starts at `at`, which moves past its closing quote;
// nothing for a record the caller reads.
std::optional<CsvField> quoted_field(std::string_view line, std::size_t& at, char delimiter) {
    bool escaped = false;
    std::size_t close = at + 1;
    for (;; close += 2) {
        close = line.find('"', close);
        // Still open at the end of the line: the record goes on, and the
        // caller reads it.
        if (close == std::string_view::npos) return std::nullopt;
        if (close + 1 == line.size() || line[close + 1] != '"') break;
        escaped = true;
    }
    const std::string_view text = line.substr(at + 1, close - at - 1);
    at = close + 1;
    // Text after a closing quote joins the field: the caller's case.
    if (at < line.size() && line[at] != delimiter) return std::nullopt;
    return CsvField{text, escaped};
}

// The field that starts at `at`, which moves to the delimiter or the end
// after it; nothing for a record the caller reads.
std::optional<CsvField> next_field(std::string_view line, std::size_t& at, char delimiter) {
    if (at < line.size() && line[at] == '"') return quoted_field(line, at, delimiter);
    const std::size_t end = std::min(line.find(delimiter, at), line.size());
    const std::string_view text = line.substr(at, end - at);
    if (text.find('"') != std::string_view::npos) return std::nullopt;
    at = end;
    return CsvField{text};
}

// The fields at `wanted` of a record on one line; nothing for a record the
// caller reads, or one that lacks a field wanted (the caller's to report).
std::optional<CsvFields> wanted_fields(
    std::string_view line, const std::array<std::optional<std::size_t>, kWanted>& wanted,
    char delimiter) {
    CsvFields values;
    std::size_t at = 0;
    for (std::size_t index = 0;; ++index) {
        const auto field = next_field(line, at, delimiter);
        if (!field) return std::nullopt;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (wanted[i] != index) continue;
            // Escaped quotes are the caller's to undo.
            if (field->escaped) return std::nullopt;
            values[i] = field->text;
        }
        if (at == line.size()) break;
        ++at;
    }
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i] && !values[i]) return std::nullopt;
    }
    return values;
}

}  // namespace

ParsedLine parse_csv_line(std::string_view line, const CsvColumns& columns, char delimiter) {
    if (line.empty()) return kind_only(LineKind::blank);
    if (line.size() > kCsvFieldLimit || !is_ascii(line) ||
        line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
        return {};
    }
    const auto found = wanted_fields(
        line, {columns.latency, columns.event, columns.unique, columns.key, columns.time},
        delimiter);
    if (!found) return {};
    const CsvFields& values = *found;
    ParsedLine parsed = latency_line(read_number(strip_ascii(*values[0])));
    // A record left out for its latency is still bad for a bad time.
    if (values.back() && parsed.kind != LineKind::judge &&
        !(parsed.time = read_time_text(*values.back()))) {
        return {};
    }
    if (parsed.kind != LineKind::record) return parsed;
    for (std::size_t i = 0; i < kNames.size(); ++i) parsed.*kNames[i] = values[i + 1];
    return parsed;
}

}  // namespace torvane::reader
