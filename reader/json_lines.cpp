#include "json_lines.hpp"

#include <charconv>
#include <cstdint>
#include <span>

#include "numbers.hpp"
#include "times.hpp"

namespace torvane::reader {

namespace {

// The text of an integer name, as str() writes it, kept in `scratch`.
template <typename Integer>
std::string_view integer_text(Integer value, std::span<char, 24> scratch) {
    const auto [end, error] = std::to_chars(scratch.data(), scratch.data() + scratch.size(), value);
    (void)error;  // 24 characters hold every 64-bit integer
    return {scratch.data(), static_cast<std::size_t>(end - scratch.data())};
}

// A name field as the command line reads it: a string, or an integer by its
// decimal text; anything else is for the caller to refuse.
std::optional<std::string_view> json_name(simdjson::dom::element value,
                                          std::span<char, 24> scratch) {
    switch (value.type()) {
        case simdjson::dom::element_type::STRING: return value.get_string().value_unsafe();
        case simdjson::dom::element_type::INT64:
            return integer_text(value.get_int64().value_unsafe(), scratch);
        case simdjson::dom::element_type::UINT64:
            return integer_text(value.get_uint64().value_unsafe(), scratch);
        default: return std::nullopt;
    }
}

// A latency field; integers convert as float() converts them (to the nearest
// double). Zero is left to the caller, which tells -0 from -0.0.
std::optional<double> json_latency(simdjson::dom::element value) {
    double number = 0.0;
    switch (value.type()) {
        case simdjson::dom::element_type::INT64:
            return static_cast<double>(value.get_int64().value_unsafe());
        case simdjson::dom::element_type::UINT64:
            return static_cast<double>(value.get_uint64().value_unsafe());
        case simdjson::dom::element_type::DOUBLE:
            number = value.get_double().value_unsafe();
            if (number == 0.0) return std::nullopt;
            return number;
        default: return std::nullopt;
    }
}

// A time field: Unix seconds or an RFC 3339 string. A number with a fraction
// or an exponent is read from its decimal text (`number_text`), as in CSV: the
// nearest double may lie in the window before or after.
template <typename NumberText>
std::optional<std::int64_t> json_time(simdjson::dom::element value, NumberText number_text) {
    constexpr std::int64_t bound = 1'000'000'000'000;  // 10**kSecondsDigits
    switch (value.type()) {
        case simdjson::dom::element_type::INT64: {
            const std::int64_t seconds = value.get_int64().value_unsafe();
            if (seconds <= -bound || seconds >= bound) return std::nullopt;
            return seconds * kMicrosPerSecond;
        }
        case simdjson::dom::element_type::UINT64: {
            const std::uint64_t seconds = value.get_uint64().value_unsafe();
            if (seconds >= static_cast<std::uint64_t>(bound)) return std::nullopt;
            return static_cast<std::int64_t>(seconds) * kMicrosPerSecond;
        }
        case simdjson::dom::element_type::DOUBLE: {
            const auto text = number_text();
            return text ? read_unix_micros(*text) : std::nullopt;
        }
        case simdjson::dom::element_type::STRING:
            return read_rfc3339_micros(value.get_string().value_unsafe());
        default: return std::nullopt;
    }
}

// The value of the last of `key`'s repeats in an object, as in the json module.
std::optional<simdjson::dom::element> last_value(simdjson::dom::element value,
                                                 std::string_view key) {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    std::optional<simdjson::dom::element> found;
    for (const auto field : object) {
        if (field.key == key) found = field.value;
    }
    return found;
}

// The text of the number at `path` in `object` (the last of repeated keys at
// each level, as in the json module); nothing when it cannot be found.
std::optional<std::string_view> number_text(simdjson::ondemand::object object,
                                            std::span<const std::string> path) {
    std::optional<std::string_view> found;
    for (auto field : object) {
        std::string_view key;
        if (field.unescaped_key().get(key) != simdjson::SUCCESS) return std::nullopt;
        if (key != path.front()) continue;
        found.reset();
        if (path.size() == 1) {
            std::string_view token;
            if (field.value().raw_json_token().get(token) != simdjson::SUCCESS) return std::nullopt;
            found = strip_ascii(token);  // the token runs on to the next one
        } else if (simdjson::ondemand::object inner;
                   field.value().get_object().get(inner) == simdjson::SUCCESS) {
            found = number_text(inner, path.subspan(1));
        }
    }
    return found;
}

// The text of the number at `path` in the JSON object `text`, which must be
// followed by simdjson::SIMDJSON_PADDING readable bytes.
std::optional<std::string_view> number_text(std::string_view text, const FieldPath& path,
                                            simdjson::ondemand::parser& seeker) {
    simdjson::ondemand::document document;
    simdjson::ondemand::object object;
    if (seeker.iterate(text, text.size() + simdjson::SIMDJSON_PADDING).get(document) !=
            simdjson::SUCCESS ||
        document.get_object().get(object) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return number_text(object, path);
}

using FieldValues =
    std::array<std::optional<simdjson::dom::element>, std::tuple_size_v<JsonFields>>;

// The values at `fields` in `object`, none for a field not asked for; nothing
// when one asked for is missing (the caller's to report).
std::optional<FieldValues> field_values(const simdjson::dom::object& object,
                                        const JsonFields& fields) {
    FieldValues found;
    // One pass over the top level for them all; the last of repeated keys
    // counts, as in the json module.
    for (const auto field : object) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!fields[i].empty() && field.key == fields[i].front()) found[i] = field.value;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].empty()) continue;
        for (std::size_t depth = 1; found[i] && depth < fields[i].size(); ++depth) {
            found[i] = last_value(*found[i], fields[i][depth]);
        }
        if (!found[i]) return std::nullopt;
    }
    return found;
}

}  // namespace

FieldPath field_path(const std::optional<std::string>& name) {
    FieldPath path;
    if (!name) return path;
    std::string_view rest = *name;
    for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos;) {
        path.emplace_back(rest.substr(0, dot));
        rest.remove_prefix(dot + 1);
    }
    path.emplace_back(rest);
    return path;
}

// `line` must be followed by simdjson::SIMDJSON_PADDING readable bytes. The
// DOM parser reads the line; the on-demand one (`seeker`) only finds the text
// of a number, which the DOM keeps only as a double.
ParsedLine parse_json_line(std::string_view line, const JsonFields& fields,
                           simdjson::dom::parser& parser, simdjson::ondemand::parser& seeker,
                           JsonScratch& scratch) {
    const std::string_view text = strip_ascii(line);
    if (text.empty()) return kind_only(LineKind::blank);
    // Anything but an object, and every line with other characters at its
    // ends (a byte order mark, Unicode spaces), is for the caller.
    if (text.front() != '{' || text.back() != '}') return {};
    simdjson::dom::element document;
    if (parser.parse(text.data(), text.size(), false).get(document) != simdjson::SUCCESS) {
        return {};
    }
    const auto values = field_values(document.get_object().value_unsafe(), fields);
    if (!values) return {};
    const FieldValues& found = *values;
    ParsedLine parsed = kind_only(LineKind::record);
    if (found[0] && !(parsed.latency = json_latency(*found[0]))) return {};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const auto& value = found[i + 1];
        if (value && !(parsed.*kNames[i] = json_name(*value, scratch[i]))) return {};
    }
    if (found.back() && !(parsed.time = json_time(*found.back(), [&] {
                              return number_text(text, fields.back(), seeker);
                          }))) {
        return {};
    }
    return parsed;
}

}  // namespace torvane::reader
