#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv_lines.hpp"
#include "frequent_events.hpp"
#include "keyed_routes.hpp"
#include "pull.hpp"
#include "sink.hpp"
#include "stream_log.hpp"
#include "top_events.hpp"

// The command line's reader: lines of numbers, a CSV column or fields of JSON
// lines, parsed by worker threads and applied to a StreamLog in input order
// (or added by the workers to logs of their own, merged in input order).
// Lines it cannot vouch for are handed back to the caller, whose reader
// decides them, so the two never disagree on what a line means.
namespace torvane::reader {

enum class InputFormat { numbers, csv, json };

struct ScanOptions {
    InputFormat format = InputFormat::numbers;
    // JSON lines: the fields read (a field not read is left empty), a dot
    // between the keys of a nested one (`http.duration_ms`).
    std::optional<std::string> latency;
    std::optional<std::string> event;
    std::optional<std::string> unique;
    // The field of a record's key, in a run by key.
    std::optional<std::string> key;
    // JSON lines: the field of a record's time, in a run of windows.
    std::optional<std::string> time;
    // A run of windows: their length in microseconds, positive.
    std::optional<std::int64_t> interval;
    // CSV: the character between fields, an ASCII one other than a quote or a
    // line break.
    char delimiter = ',';
    // A line with its line break longer than this is refused.
    std::size_t max_line_bytes = std::size_t{1} << 20;
    // Threads parsing the input, at most 64.
    unsigned jobs = 1;
    // A read that returns fewer bytes than asked (a pipe that has no more for
    // now) hands over the whole lines read so far, and no batch is read ahead
    // of them: each line is applied as soon as it comes.
    bool prompt = false;
};

// Where the run stopped: a line the caller must decide (take it with
// take_line), or a latency the log refused, with the log's message. In a run
// of windows, a record of a window later than the open one is the caller's:
// it closes the open window and opens its own.
struct Stop {
    std::uint64_t line;
    std::optional<std::string> refusal;
};

// One physical line, with its line break if it had one; a line longer than the
// cap comes without its bytes.
struct RawLine {
    std::string_view bytes;
    bool too_long;
};

class LineScanner {
public:
    // Reads `pull` to the end; `log`, `top`, `names` and the sinks of `keys`
    // must outlive the scanner and be left alone by other threads while it
    // runs. With keys, records go to the sink of their key, and `log` is the
    // other log. In a run of windows (options.interval), records of the open
    // window go to its log and those of earlier windows to `log`, the late log.
    // The event name of each record a log takes goes to the names sketch
    // beside it, if there is one, in input order.
    LineScanner(StreamLog& log, TopEvents* top, ScanOptions options, Pull pull,
                std::unique_ptr<KeyedRoutes> keys = nullptr, FrequentEvents* names = nullptr);
    ~LineScanner();
    LineScanner(const LineScanner&) = delete;
    LineScanner& operator=(const LineScanner&) = delete;

    // CSV: the header has been taken; data records hold their fields here.
    void read_columns(const CsvColumns& columns);
    // A run of windows: the window that starts at `start` is open, its records
    // go to `log` and their event names to `names`, if given, which must
    // outlive the scanner or the next window opened.
    void open_window(std::int64_t start, StreamLog& log, FrequentEvents* names = nullptr);
    // Applies records in input order until a line needs the caller.
    [[nodiscard]] std::optional<Stop> run();
    // The next line after the last stop (or from the start), which the caller
    // decides; nothing at the end of the input. Valid until the next call.
    [[nodiscard]] std::optional<RawLine> take_line();
    // A record the caller read: a non-finite latency leaves the whole record
    // out (counted as ignored); a refused latency throws and adds nothing. In a
    // run by key, the record must have its key.
    void apply(std::optional<double> latency, std::optional<std::string_view> event,
               std::optional<std::string_view> unique, std::optional<std::string_view> key);
    [[nodiscard]] std::uint64_t ignored() const noexcept { return ignored_; }
    // Records of a run by key that went to the other log, or of a run of
    // windows to the late log.
    [[nodiscard]] std::uint64_t other_records() const noexcept { return other_records_; }

    struct Batch;
    struct Worker;

private:
    // Reads the next lines into `batch`; false at the end of the input.
    bool load_batch(Batch& batch);
    // Makes batch_ the next one to apply, loaded but perhaps not yet parsed.
    bool next_batch();
    void prefetch();
    // Parsing is started (threads for all slices but the first) and finished
    // (the first slice here, then the threads joined) apart, so that the
    // threads of the next batch run while this one is applied.
    void start_parse(Batch& batch);
    void finish_parse(Batch& batch);
    void parse_slice(Batch& batch, std::size_t k);
    // Merges the log of the batch's next slice, whose records a worker
    // applied; false, with nothing changed, when they are to be applied in
    // order instead.
    bool merge_applied(Batch& batch);
    // The sink of a record of the window that starts at `start`; nullptr for a
    // window later than the open one.
    [[nodiscard]] const Sink* window_sink(std::int64_t start) const;

    // The run's log (the other one by key, the late one by window).
    Sink own_;
    TopEvents* top_;
    ScanOptions options_;
    Pull pull_;
    std::unique_ptr<KeyedRoutes> keys_;
    CsvColumns columns_;
    std::unique_ptr<char[]> read_buffer_;
    std::unique_ptr<Batch> batch_;
    std::unique_ptr<Batch> next_;
    std::vector<std::unique_ptr<Worker>> workers_;
    // Whether worker threads add the records of their slices to logs of their
    // own, which the run's log merges in input order. Not with top events,
    // whose candidates depend on the estimates when each name is offered, nor
    // with names kept, whose sketch depends on the order they come in, nor by
    // key or window, where each record's log is found (or made by the caller)
    // in input order.
    bool workers_apply_;
    std::uint64_t ignored_ = 0;
    std::uint64_t other_records_ = 0;
    // The input not yet in a batch: the start of a line, or the rest of an
    // overlong one that is being skipped.
    std::string carry_;
    bool skipping_ = false;
    bool end_ = false;
    // The last read returned fewer bytes than it asked for.
    bool short_read_ = false;
    std::optional<std::int64_t> open_window_;
    Sink window_;
    std::uint64_t next_line_ = 1;
    // Lines before this one were taken by the caller.
    std::uint64_t resume_line_ = 1;
    std::size_t cursor_ = 0;
    std::uint64_t cursor_line_ = 1;
};

}  // namespace torvane::reader
