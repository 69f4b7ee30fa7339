// The command line's native reader fed arbitrary bytes in every input mode:
// lines of numbers, CSV with or without a header, JSON lines with nested
// fields, by key, in windows of time, with top events and with event names
// kept beside the logs, plain or compressed.
// The first bytes choose the mode and its options, the rest is the input. Each
// input is read twice, by one thread taking it in one read and by several
// taking it in small ones, with a caller that decides each stop alike: both
// must stop at the same lines and leave the same logs.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binary_state.hpp"
#include "csv_lines.hpp"
#include "decompress.hpp"
#include "frequent_events.hpp"
#include "fuzz_support.hpp"
#include "keyed_routes.hpp"
#include "line_scanner.hpp"
#include "numbers.hpp"
#include "packing.hpp"
#include "sink.hpp"
#include "stream_log.hpp"
#include "times.hpp"
#include "top_events.hpp"

namespace {

using namespace torvane::reader;
using torvane::FrequentEvents;
using torvane::StreamLog;
using torvane::fuzz::require;
using torvane::reader::testing_support::gzip;
using torvane::reader::testing_support::zstd;

// A repeated input grows to this, long enough for threads to share its lines.
constexpr std::size_t kMaxRepeatedBytes = std::size_t{320} << 10;
constexpr std::int64_t kFirstTime = 1'797'345'600'000'000;  // 2026-12-15T14:40:00Z
// Later stops open no window: a window's log costs more than its lines.
constexpr std::int64_t kMaxWindows = 64;
// Few counters, so that which names are kept depends on the order they come in.
constexpr std::size_t kNamesCapacity = 3;

enum class Packing { plain, gzip, zstd };

// What the first bytes chose.
struct Mode {
    ScanOptions options;
    // CSV: the header is taken before the columns are given.
    bool header = false;
    CsvColumns columns;
    std::optional<std::size_t> top;
    // Event names kept beside every log.
    bool names = false;
    std::optional<std::size_t> max_keys;
    Packing packing = Packing::plain;
    // The input repeated, long enough for the threads to share a batch.
    bool repeated = false;
    // The second reading: its threads and the size of its reads.
    unsigned jobs = 2;
    std::size_t piece = 1;
};

// The first bytes of the input, one a choice; zero past the end.
class Choices {
public:
    static constexpr std::size_t kBytes = 18;

    explicit Choices(std::span<const std::uint8_t> input)
        : bytes_(input.first(std::min(input.size(), kBytes))) {}

    unsigned next(unsigned choices) {
        const unsigned byte = at_ < bytes_.size() ? bytes_[at_] : 0U;
        ++at_;
        return byte % choices;
    }

    std::optional<std::string> field() {
        static constexpr std::array<const char*, 12> kFields{"ms",  "e",     "u",  "k", "t", "a.ms",
                                                             "a.t", "a.b.k", "a.", ".", "",  "a.b"};
        const unsigned k = next(kFields.size() + 1);
        if (k == 0) return std::nullopt;
        return kFields[k - 1];
    }

    std::optional<std::size_t> column() {
        const unsigned k = next(6);
        if (k == 5) return std::nullopt;
        return k;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// An ASCII character other than a quote or a line break, as the module takes.
char delimiter(unsigned byte) {
    const char c = static_cast<char>(byte);
    return byte == 0 || c == '"' || c == '\r' || c == '\n' ? ',' : c;
}

Mode chosen_mode(Choices& choose) {
    static constexpr std::array kFormats{InputFormat::numbers, InputFormat::csv, InputFormat::json};
    static constexpr std::array<std::int64_t, 5> kIntervals{
        1, 1'000, 60'000'000, 3'600'000'000, std::numeric_limits<std::int64_t>::max()};
    Mode mode;
    ScanOptions& options = mode.options;
    options.format = kFormats[choose.next(kFormats.size())];
    options.latency = choose.field();
    options.event = choose.field();
    options.unique = choose.field();
    options.time = choose.field();
    const unsigned flags = choose.next(256);
    mode.header = (flags & 1U) != 0;
    options.prompt = (flags & 2U) != 0;
    mode.repeated = (flags & 4U) != 0;
    if ((flags & 8U) != 0) mode.top = (flags >> 4U) % 4;
    mode.names = (flags & 64U) != 0;
    mode.columns.latency = choose.next(4);
    mode.columns.event = choose.column();
    mode.columns.unique = choose.column();
    mode.columns.key = choose.column();
    mode.columns.time = choose.column();
    options.delimiter = delimiter(choose.next(128));
    const unsigned run = choose.next(256);
    const auto key = choose.field();
    // A run by key reads a key from every record, as the command line asks.
    const bool keyed_input = options.format == InputFormat::json ||
                             (options.format == InputFormat::csv && mode.columns.key);
    if (run % 3 == 1 && keyed_input) {
        mode.max_keys = (run / 3) % 4;
        options.key = key.value_or("k");
    } else if (run % 3 == 2) {
        options.interval = kIntervals[(run / 3) % kIntervals.size()];
    }
    if (const unsigned cap = choose.next(256); cap > 0) options.max_line_bytes = cap - 1;
    const unsigned threads = choose.next(256);
    mode.packing = std::array{Packing::plain, Packing::gzip, Packing::zstd}[threads % 3];
    mode.jobs = 2 + (threads / 3) % 3;
    mode.piece = 1 + (choose.next(256) | choose.next(256) << 8U) % 70'000;
    return mode;
}

std::string packed(const std::string& text, Packing packing) {
    switch (packing) {
        case Packing::gzip: return gzip(text);
        case Packing::zstd: return zstd(text);
        case Packing::plain: break;
    }
    return text;
}

// Hands out `bytes` at most `piece` at a time.
Pull pieces(const std::string& bytes, std::size_t piece) {
    return [&bytes, piece, at = std::size_t{0}](std::span<char> into) mutable {
        const std::size_t count = std::min({piece, into.size(), bytes.size() - at});
        std::memcpy(into.data(), bytes.data() + at, count);
        at += count;
        return count;
    };
}

// Everything a reading leaves: what the caller saw, then every log.
struct Outcome {
    std::vector<std::string> seen;
    // A digest of each log's saved state.
    std::vector<std::size_t> logs;
    bool input_error = false;
};

template <typename Sketch>
std::size_t digest(const Sketch& sketch) {
    const std::vector<std::uint8_t> bytes = to_bytes(sketch);
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool opens_quote(std::string_view line) {
    return std::count(line.begin(), line.end(), '"') % 2 == 1;
}

// One reading of the input, with a caller that decides each stop by the line
// alone, so that two readings decide alike.
class Reading {
public:
    Reading(const Mode& mode, const std::string& bytes, unsigned jobs, std::size_t piece)
        : mode_(mode), top_(mode.top.value_or(1), log_) {
        ScanOptions options = mode.options;
        options.jobs = jobs;
        scanner_.emplace(log_, mode.top ? &top_ : nullptr, std::move(options),
                         decompressing(pieces(bytes, piece)), routes(), kept(names_));
    }

    Outcome outcome() && {
        try {
            read();
        } catch (const InputError&) {
            outcome_.input_error = true;
        }
        outcome_.seen.push_back("ignored " + std::to_string(scanner_->ignored()) + ", other " +
                                std::to_string(scanner_->other_records()));
        if (mode_.top) {
            for (const auto& [name, count] : top_.ranked()) {
                outcome_.seen.push_back(name + "=" + std::to_string(count));
            }
        }
        scanner_.reset();  // its threads end before the logs are read
        outcome_.logs.push_back(digest(log_));
        for (const StreamLog& log : logs_) outcome_.logs.push_back(digest(log));
        for (const StreamLog& log : window_logs_) outcome_.logs.push_back(digest(log));
        if (mode_.names) {
            outcome_.logs.push_back(digest(names_));
            for (const FrequentEvents& names : names_of_keys_) {
                outcome_.logs.push_back(digest(names));
            }
            for (const FrequentEvents& names : window_names_) {
                outcome_.logs.push_back(digest(names));
            }
        }
        return std::move(outcome_);
    }

private:
    // The names sketch beside a log, when the mode keeps them.
    FrequentEvents* kept(FrequentEvents& names) const { return mode_.names ? &names : nullptr; }

    std::unique_ptr<KeyedRoutes> routes() {
        if (!mode_.max_keys) return nullptr;
        return std::make_unique<KeyedRoutes>(
            *mode_.max_keys, [this](std::string_view key, const KeyedRoutes::Add& add) -> Sink {
                outcome_.seen.push_back("key " + std::string(key));
                StreamLog log;
                FrequentEvents names(kNamesCapacity);
                add(Sink{.log = &log, .names = kept(names)});
                return Sink{.log = &logs_.emplace_back(std::move(log)),
                            .names = kept(names_of_keys_.emplace_back(std::move(names)))};
            });
    }

    // A physical line and those after it while a quote is open, as the csv
    // module reads a record; nothing at the end.
    std::optional<std::string> take_record() {
        auto line = scanner_->take_line();
        if (!line) return std::nullopt;
        std::string record = line->too_long ? "<long>" : std::string(line->bytes);
        while (mode_.options.format == InputFormat::csv && opens_quote(record) &&
               (line = scanner_->take_line())) {
            record += line->too_long ? "<long>" : std::string(line->bytes);
        }
        return record;
    }

    void read() {
        if (mode_.options.format == InputFormat::csv) {
            if (mode_.header && !take_record()) return;
            scanner_->read_columns(mode_.columns);
        }
        while (const auto stop = scanner_->run()) {
            std::string seen = std::to_string(stop->line) + ":";
            if (stop->refusal) {
                outcome_.seen.push_back(seen + "refused " + *stop->refusal);
                continue;
            }
            const auto record = take_record();
            require(record.has_value(), "a stop has its line");
            outcome_.seen.push_back(seen + *record);
            decide(*record);
        }
    }

    // The caller's record of a line it took: any that its bytes make.
    void decide(std::string_view record) {
        if (mode_.options.interval) return open_next_window();
        const ParsedLine parsed = parse_number_line(record);
        const std::optional<double> latency =
            parsed.latency
                ? parsed.latency
                : (record.size() % 3 == 0 ? std::nullopt : std::optional<double>(record.size()));
        const std::string_view name = record.substr(0, std::min<std::size_t>(record.size(), 3));
        try {
            scanner_->apply(latency, name, record,
                            mode_.max_keys ? std::optional(name) : std::nullopt);
        } catch (const std::invalid_argument& refusal) {
            outcome_.seen.push_back(std::string("apply refused ") + refusal.what());
        } catch (const std::overflow_error& refusal) {
            outcome_.seen.push_back(std::string("apply refused ") + refusal.what());
        }
    }

    // Windows one after another from the first time of the seeds.
    void open_next_window() {
        const std::int64_t interval = *mode_.options.interval;
        const auto first = window_start(kFirstTime, interval);
        if (!first || windows_ == kMaxWindows ||
            windows_ > (std::numeric_limits<std::int64_t>::max() - *first) / interval) {
            return;
        }
        // The log of the window before the open one is free: its state is kept,
        // and the log takes the next window.
        const auto free = static_cast<std::size_t>(windows_ % 2);
        StreamLog& log = window_logs_[free];
        FrequentEvents& names = window_names_[free];
        outcome_.logs.push_back(digest(log));
        if (mode_.names) outcome_.logs.push_back(digest(names));
        log.reset();
        names = FrequentEvents(kNamesCapacity);
        scanner_->open_window(*first + windows_++ * interval, log, kept(names));
    }

    const Mode& mode_;
    // Made before the scanner and kept after it.
    StreamLog log_;
    TopEvents top_;
    FrequentEvents names_{kNamesCapacity};
    // The logs of keys, and of the open window and the one before, with the
    // names beside them.
    std::deque<StreamLog> logs_;
    std::deque<FrequentEvents> names_of_keys_;
    std::array<StreamLog, 2> window_logs_;
    std::array<FrequentEvents, 2> window_names_{FrequentEvents(kNamesCapacity),
                                                FrequentEvents(kNamesCapacity)};
    std::int64_t windows_ = 0;
    Outcome outcome_;
    std::optional<LineScanner> scanner_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    Choices choose(input);
    const Mode mode = chosen_mode(choose);
    const auto rest = input.subspan(std::min(size, Choices::kBytes));
    std::string text(rest.begin(), rest.end());
    if (mode.repeated && !text.empty()) {
        const std::string once = text;
        while (text.size() + once.size() <= kMaxRepeatedBytes) text += once;
    }
    const std::string bytes = packed(text, mode.packing);
    const Outcome one = Reading(mode, bytes, 1, bytes.size() + 1).outcome();
    const Outcome many = Reading(mode, bytes, mode.jobs, mode.piece).outcome();
    // Damaged input may end the readings at different lines.
    if (!one.input_error && !many.input_error) {
        require(one.seen == many.seen, "reads and threads stop at the same lines");
        require(one.logs == many.logs, "reads and threads leave the same logs");
    }
    return 0;
}
