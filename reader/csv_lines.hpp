#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "parsed_line.hpp"

// CSV records that fit on one line, in the csv module's default dialect.
namespace torvane::reader {

// CSV: the positions of the fields of a record; any but the latency may be absent.
struct CsvColumns {
    std::size_t latency = 0;
    std::optional<std::size_t> event;
    std::optional<std::size_t> unique;
    std::optional<std::size_t> key;
    std::optional<std::size_t> time;
};

// The fields at `columns` of a one-line record in the csv module's default
// dialect with `delimiter`; a record the fast path cannot vouch for is a judge.
[[nodiscard]] ParsedLine parse_csv_line(std::string_view line, const CsvColumns& columns,
                                        char delimiter = ',');

}  // namespace torvane::reader
