#include "line_scanner.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "json_lines.hpp"
#include "numbers.hpp"
#include "times.hpp"

namespace torvane::reader {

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
// A larger event table costs more to merge than a slice's records cost to
// apply in order.
constexpr std::size_t kMaxMergedCounters = std::size_t{1} << 16;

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

// One record into `sink`, the latency first, so that a refused one leaves the
// record out whole; a names sketch that cannot count the event refuses the
// record before that. Records go in here whichever sink takes them.
void add_record(const Sink& sink, TopEvents* top, std::optional<double> latency,
                std::optional<std::string_view> event, std::optional<std::string_view> unique) {
    FrequentEvents* names = event ? sink.names : nullptr;
    if (names != nullptr) names->check_weight(1);
    if (latency) sink.log->add_latency(*latency);
    if (event) {
        sink.log->add_event(*event);
        if (names != nullptr) names->add(*event);
        if (top != nullptr) top->offer(*event);
    }
    if (unique) sink.log->add_unique(*unique);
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
                        Sink{.log = slice.log.get()}, nullptr,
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
                         std::unique_ptr<KeyedRoutes> keys, FrequentEvents* names)
    : own_{.log = &log, .names = names},
      top_(top),
      options_(std::move(options)),
      pull_(std::move(pull)),
      keys_(std::move(keys)),
      read_buffer_(std::make_unique_for_overwrite<char[]>(kReadBytes)),
      workers_apply_(keys_ == nullptr && top_ == nullptr && names == nullptr &&
                     !options_.interval && log.events().table().size() <= kMaxMergedCounters) {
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

void LineScanner::open_window(std::int64_t start, StreamLog& log, FrequentEvents* names) {
    open_window_ = start;
    window_ = Sink{.log = &log, .names = names};
}

const Sink* LineScanner::window_sink(std::int64_t start) const {
    if (!open_window_ || start > *open_window_) return nullptr;
    return start == *open_window_ ? &window_ : &own_;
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
            batch.slices[k].log = std::make_unique<StreamLog>(empty_like(*own_.log));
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

// Its steps share the batch's cursors and return stops in line order.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one resumable walk over a batch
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
        const Sink* window = nullptr;
        if (options_.interval && entry->kind == LineKind::record &&
            (window = window_sink(entry->window)) == nullptr) {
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
                        if (window == &own_) ++other_records_;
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
        own_.log->merge(*slice.log);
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
    const auto add = [&](const Sink& sink) { add_record(sink, top_, latency, event, unique); };
    if (!keys_) return add(own_);
    const StreamLog* taken = nullptr;
    if (const Sink* known = keys_->find(*key, own_); known != nullptr) {
        add(*known);
        taken = known->log;
    } else {
        taken = keys_->adopt(*key, add, own_).log;
    }
    if (taken == own_.log) ++other_records_;
}

}  // namespace torvane::reader
