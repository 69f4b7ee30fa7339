#include "csv_lines.hpp"

#include <algorithm>
#include <array>

#include "numbers.hpp"
#include "times.hpp"

namespace torvane::reader {

namespace {

// The csv module refuses a longer field; a line no longer holds none.
constexpr std::size_t kCsvFieldLimit = 131072;

}  // namespace

ParsedLine parse_csv_line(std::string_view line, const CsvColumns& columns, char delimiter) {
    if (line.empty()) return kind_only(LineKind::blank);
    if (line.size() > kCsvFieldLimit || !is_ascii(line) ||
        line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
        return {};
    }
    // The latency, then the names, as in kNames.
    const std::array<std::optional<std::size_t>, 2 + kNames.size()> wanted{
        columns.latency, columns.event, columns.unique, columns.key, columns.time};
    std::array<std::optional<std::string_view>, wanted.size()> values;
    std::size_t at = 0;
    for (std::size_t index = 0;; ++index) {
        std::string_view field;
        bool escaped = false;
        if (at < line.size() && line[at] == '"') {
            std::size_t close = at + 1;
            for (;; close += 2) {
                close = line.find('"', close);
                // Still open at the end of the line: the record goes on, and
                // the caller reads it.
                if (close == std::string_view::npos) return {};
                if (close + 1 == line.size() || line[close + 1] != '"') break;
                escaped = true;
            }
            field = line.substr(at + 1, close - at - 1);
            at = close + 1;
            // Text after a closing quote joins the field: the caller's case.
            if (at < line.size() && line[at] != delimiter) return {};
        } else {
            const std::size_t end = std::min(line.find(delimiter, at), line.size());
            field = line.substr(at, end - at);
            if (field.find('"') != std::string_view::npos) return {};
            at = end;
        }
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (wanted[i] != index) continue;
            // Escaped quotes are the caller's to undo.
            if (escaped) return {};
            values[i] = field;
        }
        if (at == line.size()) break;
        ++at;
    }
    // A missing field is the caller's to report.
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i] && !values[i]) return {};
    }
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
