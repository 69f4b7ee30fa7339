#include "line_scanner.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace torvane::native {

namespace {

// Each worker's share of a batch; a batch is read whole before it is parsed.
// Small enough that the batch, its parsed lines and the names they hold stay a
// few megabytes, whatever the length of the lines.
constexpr std::size_t kBatchBytesPerJob = std::size_t{512} << 10;
constexpr std::size_t kBatchLinesPerJob = 4096;
constexpr std::size_t kReadBytes = std::size_t{256} << 10;
// Memory grows with the threads (two batches of a share each): a bound.
constexpr unsigned kMaxJobs = 64;
// Below this a slice is not worth a thread.
constexpr std::size_t kMinSliceBytes = std::size_t{64} << 10;
// The csv module refuses a longer field; a line no longer holds none.
constexpr std::size_t kCsvFieldLimit = 131072;
// Far below the nesting the json module refuses, so both agree on what is
// accepted here; deeper lines go to the caller.
constexpr std::size_t kJsonDepth = 64;
// A larger event table costs more to merge than a slice's records cost to
// apply in order.
constexpr std::size_t kMaxMergedCounters = std::size_t{1} << 16;
// Grown by the parser for a longer line.
constexpr std::size_t kJsonCapacity = std::size_t{16} << 10;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
// Unix seconds from this many digits before the point are out of range.
constexpr std::int64_t kSecondsDigits = 12;
// Exponents longer than this are left to the caller.
constexpr std::size_t kExponentDigits = 4;
// The first and last microsecond of years 1 to 9999 UTC, since the epoch.
constexpr std::int64_t kEarliestMicros = -62'135'596'800'000'000;
constexpr std::int64_t kLatestMicros = 253'402'300'799'999'999;

// The ASCII characters that str.isspace() accepts.
constexpr bool is_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

bool is_ascii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool equals_lowercase(std::string_view text, std::string_view lowercase) noexcept {
    return text.size() == lowercase.size() &&
           std::equal(text.begin(), text.end(), lowercase.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

std::size_t skip_digits(std::string_view text, std::size_t at) noexcept {
    while (at < text.size() && is_digit(text[at])) ++at;
    return at;
}

// digits [. digits] | . digits, then an optional exponent: the decimal form
// that float() reads, without its signs, spaces and underscores.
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

ParsedLine kind_only(LineKind kind) {
    ParsedLine parsed;
    parsed.kind = kind;
    return parsed;
}

ParsedLine latency_line(std::optional<double> value) {
    if (!value) return {};
    ParsedLine parsed = kind_only(std::isfinite(*value) ? LineKind::record : LineKind::ignored);
    parsed.latency = value;
    return parsed;
}

// The name fields of a record, in the order in which they follow the latency.
constexpr std::array kNames{&ParsedLine::event, &ParsedLine::unique, &ParsedLine::key};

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

// The text of each integer name of a line.
using JsonScratch = std::array<std::array<char, 24>, kNames.size()>;

// The keys of a field from the top level down: `http.duration_ms`.
using FieldPath = std::vector<std::string>;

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

// The latency field, the name fields, then the time field; an empty path is
// not read.
using JsonFields = std::array<FieldPath, 2 + kNames.size()>;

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
    std::array<std::optional<simdjson::dom::element>, std::tuple_size_v<JsonFields>> found;
    // One pass over the top level for them all; the last of repeated keys
    // counts, as in the json module.
    const simdjson::dom::object object = document.get_object().value_unsafe();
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
        if (!found[i]) return {};
    }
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

// A name of an entry, in the names of its slice.
struct NameAt {
    std::size_t at = 0;
    std::size_t size = 0;
    bool has = false;
};

struct Entry {
    std::uint64_t line = 0;
    std::size_t offset = 0;
    double latency = 0.0;
    std::array<NameAt, kNames.size()> names{};
    // The start of its window, in a run of windows.
    std::int64_t window = 0;
    LineKind kind = LineKind::judge;
    bool has_latency = false;
};

struct Slice {
    std::vector<Entry> entries;
    // The names the entries hold.
    std::string names;
    std::uint64_t lines = 0;
    // A slice parsed by a worker thread may have its records added there to a
    // log of its own (kept from batch to batch), which the run's log then
    // takes whole; the ignored ones are counted alongside.
    std::unique_ptr<StreamLog> log;
    bool applied = false;
    std::uint64_t ignored = 0;
};

std::size_t keep(std::string& names, std::string_view name) {
    const std::size_t at = names.size();
    names.append(name);
    return at;
}

std::optional<std::string_view> name_of(const Entry& entry, std::size_t i,
                                        const std::string& names) {
    const NameAt& at = entry.names[i];
    if (!at.has) return std::nullopt;
    return std::string_view(names).substr(at.at, at.size);
}

// One record into `log`, the latency first, so that a refused one leaves the
// record out whole. Records go in here whichever log takes them.
void add_record(StreamLog& log, TopEvents* top, std::optional<double> latency,
                std::optional<std::string_view> event, std::optional<std::string_view> unique) {
    if (latency) log.add_latency(*latency);
    if (event) {
        log.add_event(*event);
        if (top != nullptr) top->offer(*event);
    }
    if (unique) log.add_unique(*unique);
}

// The slice's records into its own log; false when one of its lines needs the
// caller or the log refuses a value: the records are then applied in order.
bool apply_to_own_log(Slice& slice) {
    slice.log->reset();
    slice.ignored = 0;
    try {
        for (const Entry& entry : slice.entries) {
            switch (entry.kind) {
                case LineKind::judge: return false;
                case LineKind::ignored: ++slice.ignored; break;
                case LineKind::record:
                case LineKind::blank:
                    add_record(
                        *slice.log, nullptr,
                        entry.has_latency ? std::optional<double>(entry.latency) : std::nullopt,
                        name_of(entry, 0, slice.names), name_of(entry, 1, slice.names));
                    break;
            }
        }
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::overflow_error&) {
        return false;
    }
    return true;
}

StreamLog empty_like(const StreamLog& log) {
    return StreamLog(log.latency().alpha(), log.uniques().precision(), log.events().width(),
                     log.events().depth());
}

}  // namespace

std::string_view strip_ascii(std::string_view line) {
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    return line;
}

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
    const std::int64_t seconds = days * 86'400 + *hour * 3'600 + *minute * 60 + *second - *offset;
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
    return latency_line(read_number(text));
}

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

TopEvents::TopEvents(std::size_t k, const StreamLog& log) : k_(k), log_(&log) {}

void TopEvents::offer(std::string_view name) {
    if (names_.contains(name)) return;
    const std::int64_t estimate = log_->event_count(name);
    if (heap_.size() < k_) {
        names_.emplace(name);
        heap_.emplace(estimate, std::string(name));
    } else if (estimate > smallest()) {
        auto root = heap_.begin();
        names_.erase(root->second);
        heap_.erase(root);
        names_.emplace(name);
        heap_.emplace(estimate, std::string(name));
    }
}

std::int64_t TopEvents::smallest() {
    for (;;) {
        auto root = heap_.begin();
        const std::int64_t current = log_->event_count(root->second);
        if (current == root->first) return current;
        auto node = heap_.extract(root);
        node.value().first = current;
        heap_.insert(std::move(node));
    }
}

std::vector<std::pair<std::string, std::int64_t>> TopEvents::ranked() const {
    std::vector<std::pair<std::string, std::int64_t>> counts;
    counts.reserve(names_.size());
    for (const auto& name : names_) counts.emplace_back(name, log_->event_count(name));
    std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return counts;
}

struct LineScanner::Batch {
    // Whole lines (an overlong one as a bare line break), then padding.
    std::string text;
    std::size_t size = 0;
    std::uint64_t first_line = 1;
    // The overlong lines: number and offset, ascending.
    std::vector<std::pair<std::uint64_t, std::size_t>> overlong;
    std::vector<Slice> slices;
    // While it is parsed: where the slices start, and the threads parsing all
    // but the first, with what each of them threw.
    std::vector<std::size_t> bounds;
    std::vector<std::jthread> threads;
    std::vector<std::exception_ptr> errors;
    bool loaded = false;
    bool parsed = false;
    bool done = false;
    // How far the records have been applied.
    std::size_t slice = 0;
    std::size_t entry = 0;
    std::size_t next_overlong = 0;

    // Empty, keeping the buffers.
    void reset(std::uint64_t first) {
        threads.clear();  // joins them
        bounds.clear();
        errors.clear();
        text.clear();
        size = 0;
        first_line = first;
        overlong.clear();
        for (Slice& part : slices) {
            part.entries.clear();
            part.names.clear();
            part.lines = 0;
            part.applied = false;
        }
        loaded = parsed = done = false;
        slice = entry = next_overlong = 0;
    }
};

struct LineScanner::Worker {
    simdjson::dom::parser parser;
    simdjson::ondemand::parser seeker;
    JsonScratch scratch;
    JsonFields fields;
};

LineScanner::LineScanner(StreamLog& log, TopEvents* top, ScanOptions options, Pull pull,
                         std::unique_ptr<KeyedRoutes> keys)
    : log_(log),
      top_(top),
      options_(std::move(options)),
      pull_(std::move(pull)),
      keys_(std::move(keys)),
      read_buffer_(std::make_unique_for_overwrite<char[]>(kReadBytes)),
      workers_apply_(keys_ == nullptr && top_ == nullptr && !options_.interval &&
                     log_.events().table().size() <= kMaxMergedCounters) {
    options_.jobs = std::clamp(options_.jobs, 1U, kMaxJobs);
    // Made once: threads of one batch may still run while the next one starts.
    for (unsigned k = 0; k < options_.jobs; ++k) {
        auto worker = std::make_unique<Worker>();
        worker->fields = {field_path(options_.latency), field_path(options_.event),
                          field_path(options_.unique), field_path(options_.key),
                          field_path(options_.time)};
        if (worker->parser.allocate(kJsonCapacity, kJsonDepth) != simdjson::SUCCESS ||
            worker->seeker.allocate(kJsonCapacity, kJsonDepth) != simdjson::SUCCESS) {
            throw std::bad_alloc();
        }
        workers_.push_back(std::move(worker));
    }
}

LineScanner::~LineScanner() {
    // The threads use the workers and the options: they end first.
    for (Batch* batch : {batch_.get(), next_.get()}) {
        if (batch != nullptr) batch->threads.clear();
    }
}

void LineScanner::read_columns(const CsvColumns& columns) { columns_ = columns; }

void LineScanner::open_window(std::int64_t start, StreamLog& log) {
    open_window_ = start;
    window_log_ = &log;
}

StreamLog* LineScanner::window_log(std::int64_t start) {
    if (!open_window_ || start > *open_window_) return nullptr;
    return start == *open_window_ ? window_log_ : &log_;
}

bool LineScanner::load_batch(Batch& batch) {
    batch.reset(next_line_);
    std::string& text = batch.text;
    text.assign(carry_);
    carry_.clear();
    const std::size_t max = options_.max_line_bytes;
    const std::size_t target = kBatchBytesPerJob * options_.jobs;
    const std::size_t line_target = kBatchLinesPerJob * options_.jobs;
    std::size_t line_start = 0;
    std::size_t scanned = 0;
    std::uint64_t lines = 0;
    for (;;) {
        for (std::size_t line_break;
             lines < line_target && (line_break = text.find('\n', scanned)) != std::string::npos;) {
            if (line_break + 1 - line_start > max) {
                batch.overlong.emplace_back(batch.first_line + lines, line_start);
                text.erase(line_start, line_break - line_start);  // keeps its line break
                line_break = line_start;
            }
            line_start = scanned = line_break + 1;
            ++lines;
        }
        if (lines == line_target) break;
        scanned = text.size();
        if (text.size() - line_start > max) {
            // Reported before the rest of it is read, which may never end.
            batch.overlong.emplace_back(batch.first_line + lines, line_start);
            text.resize(line_start);
            text.push_back('\n');
            line_start = text.size();
            ++lines;
            skipping_ = true;
            break;
        }
        if (end_ || line_start >= target || (options_.prompt && short_read_ && line_start > 0)) {
            break;
        }
        const std::size_t got = pull_(std::span<char>(read_buffer_.get(), kReadBytes));
        std::string_view bytes(read_buffer_.get(), std::min(got, kReadBytes));
        end_ = got == 0;
        short_read_ = got < kReadBytes;
        if (skipping_) {
            const std::size_t line_break = bytes.find('\n');
            if (line_break == std::string_view::npos) continue;
            bytes.remove_prefix(line_break + 1);
            skipping_ = false;
        }
        text.append(bytes);
    }
    if (end_ && lines < line_target && line_start < text.size()) {
        line_start = text.size();  // the last line, without a line break
        ++lines;
    }
    carry_.assign(text, line_start);
    text.resize(line_start);
    if (text.empty()) {
        batch.done = true;
        return false;
    }
    next_line_ = batch.first_line + lines;
    batch.size = text.size();
    text.append(simdjson::SIMDJSON_PADDING, '\0');
    batch.loaded = true;
    return true;
}

namespace {

void parse_lines(std::string_view text, const ScanOptions& options, const CsvColumns& columns,
                 LineScanner::Worker* worker, Slice& slice,
                 ParsedLine (*parse)(std::string_view, const ScanOptions&, const CsvColumns&,
                                     LineScanner::Worker*)) {
    std::size_t at = 0;
    std::uint64_t line = 0;
    const char* base = text.data();
    while (at < text.size()) {
        const char* line_break =
            static_cast<const char*>(std::memchr(base + at, '\n', text.size() - at));
        const std::size_t end =
            line_break != nullptr ? static_cast<std::size_t>(line_break - base) : text.size();
        ParsedLine parsed = parse(text.substr(at, end - at), options, columns, worker);
        std::optional<std::int64_t> window;
        // A record of a run of windows, even one left out, needs a time in range.
        if (options.interval && parsed.kind != LineKind::blank && parsed.kind != LineKind::judge &&
            !(parsed.time && (window = window_start(*parsed.time, *options.interval)))) {
            parsed = ParsedLine{};
        }
        if (parsed.kind != LineKind::blank) {
            Entry entry;
            entry.window = window.value_or(0);
            entry.line = line;
            entry.offset = at;
            entry.latency = parsed.latency.value_or(0.0);
            entry.kind = parsed.kind;
            entry.has_latency = parsed.latency.has_value();
            for (std::size_t i = 0; i < kNames.size(); ++i) {
                if (const auto& name = parsed.*kNames[i]) {
                    entry.names[i] = {keep(slice.names, *name), name->size(), true};
                }
            }
            slice.entries.push_back(entry);
        }
        at = end + 1;
        ++line;
    }
    slice.lines = line;
}

}  // namespace

void LineScanner::start_parse(Batch& batch) {
    const std::string_view text(batch.text.data(), batch.size);
    const std::size_t slices =
        std::clamp<std::size_t>(text.size() / kMinSliceBytes, 1, options_.jobs);
    batch.bounds.assign(1, 0);
    for (std::size_t k = 1; k < slices; ++k) {
        const std::size_t from = std::max(batch.bounds.back(), k * text.size() / slices);
        const std::size_t line_break = text.find('\n', from);
        batch.bounds.push_back(line_break == std::string_view::npos ? text.size() : line_break + 1);
    }
    batch.bounds.push_back(text.size());
    batch.slices.resize(slices);
    batch.errors.assign(slices, nullptr);
    for (std::size_t k = 1; k < slices; ++k) {
        // Made here: the run's log is not to be read while it is applied to.
        if (workers_apply_ && !batch.slices[k].log) {
            batch.slices[k].log = std::make_unique<StreamLog>(empty_like(log_));
        }
        batch.threads.emplace_back([this, &batch, k] { parse_slice(batch, k); });
    }
}

void LineScanner::parse_slice(Batch& batch, std::size_t k) {
    using Parse = ParsedLine (*)(std::string_view, const ScanOptions&, const CsvColumns&, Worker*);
    Parse parse = nullptr;
    switch (options_.format) {
        case InputFormat::numbers:
            parse = [](std::string_view line, const ScanOptions&, const CsvColumns&, Worker*) {
                return parse_number_line(line);
            };
            break;
        case InputFormat::csv:
            parse = [](std::string_view line, const ScanOptions& options, const CsvColumns& columns,
                       Worker*) { return parse_csv_line(line, columns, options.delimiter); };
            break;
        case InputFormat::json:
            parse = [](std::string_view line, const ScanOptions&, const CsvColumns&,
                       Worker* worker) {
                return parse_json_line(line, worker->fields, worker->parser, worker->seeker,
                                       worker->scratch);
            };
            break;
    }
    try {
        const std::string_view text(batch.text.data(), batch.size);
        parse_lines(text.substr(batch.bounds[k], batch.bounds[k + 1] - batch.bounds[k]), options_,
                    columns_, workers_[k].get(), batch.slices[k], parse);
        // The first slice is parsed by the thread that applies the records,
        // and an overlong line is the caller's to decide in order.
        const bool overlong = std::ranges::any_of(batch.overlong, [&](const auto& line) {
            return line.second >= batch.bounds[k] && line.second < batch.bounds[k + 1];
        });
        if (k > 0 && workers_apply_ && !overlong) {
            batch.slices[k].applied = apply_to_own_log(batch.slices[k]);
        }
    } catch (...) {
        batch.errors[k] = std::current_exception();
    }
}

void LineScanner::finish_parse(Batch& batch) {
    if (batch.bounds.empty()) start_parse(batch);
    parse_slice(batch, 0);
    batch.threads.clear();  // joins them
    for (const auto& error : batch.errors) {
        if (error) std::rethrow_exception(error);
    }
    std::uint64_t line = batch.first_line;
    for (std::size_t k = 0; k < batch.slices.size(); ++k) {
        for (Entry& entry : batch.slices[k].entries) {
            entry.line += line;
            entry.offset += batch.bounds[k];
        }
        line += batch.slices[k].lines;
    }
    batch.parsed = true;
}

bool LineScanner::next_batch() {
    if (next_ && next_->loaded) {
        std::swap(batch_, next_);
        next_->loaded = false;
        return true;
    }
    // The batch is reused, so that its buffers are allocated once.
    if (!batch_) batch_ = std::make_unique<Batch>();
    return load_batch(*batch_);
}

void LineScanner::prefetch() {
    // With threads to spare, the next batch is parsed while this one is applied;
    // but not the rest of an overlong line, which may never end: the run may
    // stop at it.
    if (options_.jobs < 2 || skipping_ || (options_.prompt && short_read_) ||
        (next_ && next_->loaded)) {
        return;
    }
    if (!next_) next_ = std::make_unique<Batch>();
    if (load_batch(*next_)) start_parse(*next_);
}

std::optional<Stop> LineScanner::run() {
    for (;;) {
        if ((!batch_ || batch_->done) && !next_batch()) return std::nullopt;
        Batch& batch = *batch_;
        if (!batch.parsed) {
            finish_parse(batch);
            prefetch();
        }
        while (batch.next_overlong < batch.overlong.size() &&
               batch.overlong[batch.next_overlong].first < resume_line_) {
            ++batch.next_overlong;
        }
        const Entry* entry = nullptr;
        while (batch.slice < batch.slices.size()) {
            const auto& entries = batch.slices[batch.slice].entries;
            if (batch.entry == 0 && batch.slices[batch.slice].applied) {
                // An overlong line before the slice is a stop that comes first.
                if (batch.next_overlong < batch.overlong.size() &&
                    batch.overlong[batch.next_overlong].second < batch.bounds[batch.slice]) {
                    break;
                }
                if (merge_applied(batch)) {
                    ++batch.slice;
                    continue;
                }
            }
            if (batch.entry == entries.size()) {
                ++batch.slice;
                batch.entry = 0;
            } else if (entries[batch.entry].line < resume_line_) {
                ++batch.entry;
            } else {
                entry = &entries[batch.entry];
                break;
            }
        }
        if (batch.next_overlong < batch.overlong.size() &&
            (entry == nullptr || batch.overlong[batch.next_overlong].first < entry->line)) {
            const auto [line, offset] = batch.overlong[batch.next_overlong++];
            cursor_ = offset;
            cursor_line_ = line;
            return Stop{line, std::nullopt};
        }
        if (entry == nullptr) {
            batch.done = true;
            continue;
        }
        ++batch.entry;
        // A record of a later window is the caller's: it closes the open one.
        StreamLog* window = nullptr;
        if (options_.interval && entry->kind == LineKind::record &&
            (window = window_log(entry->window)) == nullptr) {
            cursor_ = entry->offset;
            cursor_line_ = entry->line;
            return Stop{entry->line, std::nullopt};
        }
        switch (entry->kind) {
            case LineKind::judge:
                cursor_ = entry->offset;
                cursor_line_ = entry->line;
                return Stop{entry->line, std::nullopt};
            case LineKind::ignored: ++ignored_; break;
            case LineKind::record:
            case LineKind::blank: {
                const std::string& names = batch.slices[batch.slice].names;
                const auto latency =
                    entry->has_latency ? std::optional<double>(entry->latency) : std::nullopt;
                try {
                    if (window == nullptr) {
                        apply(latency, name_of(*entry, 0, names), name_of(*entry, 1, names),
                              name_of(*entry, 2, names));
                    } else {
                        add_record(*window, top_, latency, name_of(*entry, 0, names),
                                   name_of(*entry, 1, names));
                        if (window == &log_) ++other_records_;
                    }
                } catch (const std::invalid_argument& refusal) {
                    return Stop{entry->line, refusal.what()};
                } catch (const std::overflow_error& refusal) {
                    return Stop{entry->line, refusal.what()};
                }
                break;
            }
        }
    }
}

// A merge taken leaves the log as the slice's records added one by one would:
// bins, counts and totals add, the unique registers take the larger, and the
// extremes widen only on a strict comparison, so that the first of equal ones
// stays (a zero keeps its sign), as with adds in input order. None of those
// adds would have been refused: a value too coarse for the accuracy was
// refused by the slice's own log, and each add would have met bins within the
// merged ones and counters no larger. A refused merge changes nothing, and the
// records go in in order, where the first one refused is reported.
bool LineScanner::merge_applied(Batch& batch) {
    Slice& slice = batch.slices[batch.slice];
    // Lines the caller took (a CSV record on several lines) are not applied again.
    slice.applied = slice.entries.empty() || slice.entries.front().line >= resume_line_;
    if (!slice.applied) return false;
    try {
        log_.merge(*slice.log);
    } catch (const std::invalid_argument&) {
        slice.applied = false;
    } catch (const std::overflow_error&) {
        slice.applied = false;
    }
    if (slice.applied) ignored_ += slice.ignored;
    return slice.applied;
}

std::optional<RawLine> LineScanner::take_line() {
    if (!batch_ || cursor_ >= batch_->size) {
        if (!next_batch()) return std::nullopt;
        cursor_ = 0;
        cursor_line_ = batch_->first_line;
    }
    const Batch& batch = *batch_;
    const std::size_t line_break = batch.text.find('\n', cursor_);
    const std::size_t end = std::min(line_break, batch.size - 1) + 1;
    const bool too_long = std::binary_search(batch.overlong.begin(), batch.overlong.end(),
                                             std::pair{cursor_line_, cursor_});
    const std::string_view bytes(batch.text.data() + cursor_, too_long ? 0 : end - cursor_);
    cursor_ = end;
    resume_line_ = ++cursor_line_;
    return RawLine{bytes, too_long};
}

void LineScanner::apply(std::optional<double> latency, std::optional<std::string_view> event,
                        std::optional<std::string_view> unique,
                        std::optional<std::string_view> key) {
    if (keys_ && !key) throw std::logic_error("LineScanner: a record of a run by key has no key");
    if (latency && !std::isfinite(*latency)) {
        ++ignored_;
        return;
    }
    const auto add = [&](StreamLog& log) { add_record(log, top_, latency, event, unique); };
    if (!keys_) return add(log_);
    StreamLog* log = keys_->find(*key, log_);
    if (log != nullptr) {
        add(*log);
    } else {
        log = &keys_->adopt(*key, add, log_);
    }
    if (log == &log_) ++other_records_;
}

KeyedRoutes::KeyedRoutes(std::size_t max_keys, Adopt adopt)
    : max_keys_(max_keys), adopt_(std::move(adopt)) {}

void KeyedRoutes::know(std::string key, StreamLog& log) {
    if (logs_.size() == max_keys_ && !logs_.contains(key)) {
        throw std::invalid_argument("KeyedRoutes: more keys than max_keys");
    }
    logs_.insert_or_assign(std::move(key), &log);
}

StreamLog* KeyedRoutes::find(std::string_view key, StreamLog& other) const {
    const auto found = logs_.find(key);
    if (found != logs_.end()) return found->second;
    return logs_.size() < max_keys_ ? nullptr : &other;
}

StreamLog& KeyedRoutes::adopt(std::string_view key, const std::function<void(StreamLog&)>& add,
                              StreamLog& other) {
    StreamLog& log = adopt_(key, add);
    if (&log == &other) {
        // The keyed logs found no room after all.
        max_keys_ = logs_.size();
    } else {
        logs_.emplace(key, &log);
    }
    return log;
}

}  // namespace torvane::native
