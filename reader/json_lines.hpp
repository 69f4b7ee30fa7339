#pragma once

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parsed_line.hpp"

// JSON lines: the fields of a record, nested ones too, read by simdjson.
namespace torvane::reader {

// Far below the nesting the json module refuses, so both agree on what is
// accepted here; deeper lines go to the caller.
inline constexpr std::size_t kJsonDepth = 64;
// Grown by the parser for a longer line.
inline constexpr std::size_t kJsonCapacity = std::size_t{16} << 10;

// The text of each integer name of a line.
using JsonScratch = std::array<std::array<char, 24>, kNames.size()>;

// The keys of a field from the top level down: `http.duration_ms`.
using FieldPath = std::vector<std::string>;

[[nodiscard]] FieldPath field_path(const std::optional<std::string>& name);

// The latency field, the name fields, then the time field; an empty path is
// not read.
using JsonFields = std::array<FieldPath, 2 + kNames.size()>;

// `line` must be followed by simdjson::SIMDJSON_PADDING readable bytes. The
// DOM parser reads the line; the on-demand one (`seeker`) only finds the text
// of a number, which the DOM keeps only as a double.
[[nodiscard]] ParsedLine parse_json_line(std::string_view line, const JsonFields& fields,
                                         simdjson::dom::parser& parser,
                                         simdjson::ondemand::parser& seeker, JsonScratch& scratch);

}  // namespace torvane::reader
