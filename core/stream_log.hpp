#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "count_min_sketch.hpp"
#include "ddsketch.hpp"
#include "hyperloglog.hpp"

namespace torvane {

// One engine for three kinds of observation in bounded memory: latencies
// (quantiles and threshold counts), weighted events (frequencies that never
// fall below the truth) and identifiers (distinct count).
// Invariant: total_events() == latency_count() + the event total, after every
// call; a refused call changes nothing.
class StreamLog {
public:
    class Restorer;

    explicit StreamLog(double relative_accuracy = 0.01, std::uint8_t hll_precision = 10,
                       std::uint64_t cms_width = 2048, std::uint64_t cms_depth = 5);

    // NaN and infinite latencies are dropped without error and not counted.
    void add_latency(double value);
    // All or nothing; equal to one add_latency per value.
    void add_latency_batch(const double* values, std::size_t n);
    // All or nothing; equal to weights[i] calls of add_latency(values[i]) for
    // each i in order.
    void add_weighted_latencies(std::span<const double> values,
                                std::span<const std::uint64_t> weights);

    void add_event(std::uint64_t key, std::int64_t count = 1);
    void add_event(std::string_view name, std::int64_t count = 1);
    // All or nothing; equal to add_event(keys[i], counts[i]) for each i in
    // order, or add_event(keys[i]) when there are no counts.
    void add_events(std::span<const std::uint64_t> keys, std::span<const std::int64_t> counts);
    // Throws what add_events would for the first of n items that fails;
    // changes nothing.
    void check_events(std::span<const std::int64_t> counts, std::size_t n) const;
    // The counters of a count-min sketch of the same dimensions, as if its
    // events had been added here; all or nothing.
    void add_event_table(const CountMinSketch& part);
    [[nodiscard]] std::int64_t event_count(std::uint64_t key) const noexcept;
    [[nodiscard]] std::int64_t event_count(std::string_view name) const noexcept;

    void add_unique(std::uint64_t id) noexcept;
    void add_unique(std::string_view item) noexcept;
    // Item hashes as item_hash() gives them for the ids or items.
    void add_unique_hashes(std::span<const std::uint64_t> hashes) noexcept;
    // The registers of a HyperLogLog of the same precision, as if its items had
    // been added here.
    void merge_uniques(const HyperLogLog& other);
    // The distinct-count estimate rounded half up, saturating at 2^64 - 1.
    [[nodiscard]] std::uint64_t unique_count() const;

    [[nodiscard]] double percentile(double q) const;
    [[nodiscard]] double p50() const;
    [[nodiscard]] double p95() const;
    [[nodiscard]] double p99() const;
    [[nodiscard]] double p999() const;
    // Never below the exact number of latencies above `threshold`; exceeds it
    // by at most the count of the bin holding the threshold.
    [[nodiscard]] std::uint64_t count_greater_than(double threshold) const;

    [[nodiscard]] std::uint64_t total_events() const noexcept { return total_events_; }
    [[nodiscard]] std::uint64_t latency_count() const noexcept { return latency_.count(); }
    [[nodiscard]] std::uint64_t memory_bytes() const noexcept;
    [[nodiscard]] double memory_kb() const noexcept;

    void reset() noexcept;
    // All or nothing across the three sketches.
    void merge(const StreamLog& other);

    // Replaces the settings and contents, all or nothing: the latency and
    // unique sketches are moved in whole, the event table (of the same
    // dimensions) is restored in place, so that it is not allocated again.
    void restore(DDSketch latency, HyperLogLog uniques, const CountMinSketch::TableSource& events,
                 std::uint64_t total_events);

    [[nodiscard]] const DDSketch& latency() const noexcept { return latency_; }
    [[nodiscard]] const CountMinSketch& events() const noexcept { return events_; }
    [[nodiscard]] const HyperLogLog& uniques() const noexcept { return uniques_; }

private:
    DDSketch latency_;
    CountMinSketch events_;
    HyperLogLog uniques_;
    std::uint64_t total_events_ = 0;
};

// Rebuilds a StreamLog from saved parts, one sketch at a time, each checked by
// the sketch's own restore. The StreamLog stays private to the restorer until
// finish() has checked the running total against the restored sketches, so no
// caller ever sees one that breaks the total invariant.
class StreamLog::Restorer {
public:
    Restorer(double relative_accuracy, std::uint8_t hll_precision, std::uint64_t cms_width,
             std::uint64_t cms_depth);

    void restore_latency(const DDSketch::State& state);
    void restore_uniques(std::uint8_t precision, std::span<const std::uint8_t> registers);
    void restore_events(std::uint64_t width, std::uint64_t depth, std::int64_t total,
                        std::span<const std::int64_t> table);
    [[nodiscard]] StreamLog finish(std::uint64_t total_events) &&;

private:
    StreamLog log_;
};

}  // namespace torvane
