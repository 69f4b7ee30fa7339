#include "stream_log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "hashing.hpp"

namespace torvane {
namespace {

constexpr std::uint64_t kMaxTotal = std::numeric_limits<std::uint64_t>::max();
// 2^64 as a double: the first estimate that no longer fits the result type.
constexpr double kTwoTo64 = 18446744073709551616.0;

std::uint64_t sum_counts(std::span<const DDSketch::Bin> bins) noexcept {
    std::uint64_t total = 0;
    for (const auto& bin : bins) total += static_cast<std::uint64_t>(bin.count);
    return total;
}

// The invariant of the running total, for restored parts.
void check_total(std::uint64_t latency_total, std::int64_t events_count,
                 std::uint64_t total_events) {
    const auto events_total = static_cast<std::uint64_t>(events_count);
    if (events_total > kMaxTotal - latency_total || events_total + latency_total != total_events) {
        throw std::invalid_argument("StreamLog total does not match latency and event totals");
    }
}

}  // namespace

StreamLog::StreamLog(double relative_accuracy, std::uint8_t hll_precision, std::uint64_t cms_width,
                     std::uint64_t cms_depth)
    : latency_(relative_accuracy), events_(cms_width, cms_depth), uniques_(hll_precision) {}

void StreamLog::add_latency(double value) {
    if (!std::isfinite(value)) {
        return;
    }
    if (total_events_ == kMaxTotal) {
        throw std::overflow_error("StreamLog: total_events overflow");
    }
    latency_.add(value);
    ++total_events_;
}

void StreamLog::add_latency_batch(const double* values, std::size_t n) {
    // Counting the finite values takes a pass over the whole batch, needed only
    // when the batch is long enough to take the total past its limit.
    if (n > kMaxTotal - total_events_) {
        const auto finite = static_cast<std::uint64_t>(
            std::count_if(values, values + n, [](double value) { return std::isfinite(value); }));
        if (finite > kMaxTotal - total_events_) {
            throw std::overflow_error("StreamLog: total_events overflow");
        }
    }
    // Every finite value adds 1 to the latency count; the others add nothing.
    const std::uint64_t latencies_before = latency_.count();
    latency_.add_batch(values, n);
    total_events_ += latency_.count() - latencies_before;
}

void StreamLog::add_weighted_latencies(std::span<const double> values,
                                       std::span<const std::uint64_t> weights) {
    if (values.size() != weights.size()) {
        throw std::invalid_argument("StreamLog: counts must match the values in length");
    }
    // add_latency's checks item by item, on a copy of the latency sketch that
    // replaces it only once every add has succeeded.
    DDSketch latency = latency_;
    std::uint64_t total = total_events_;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isfinite(values[i]) && weights[i] != 0) {
            if (weights[i] > kMaxTotal - total) {
                throw std::overflow_error("StreamLog: total_events overflow");
            }
            total += weights[i];
        }
        latency.add(values[i], weights[i]);
    }
    latency_ = std::move(latency);
    total_events_ = total;
}

void StreamLog::add_event(std::uint64_t key, std::int64_t count) {
    if (count <= 0) {
        throw std::invalid_argument("Event count must be strictly positive");
    }
    if (static_cast<std::uint64_t>(count) > kMaxTotal - total_events_) {
        throw std::overflow_error("StreamLog: total_events overflow");
    }
    events_.add(key, count);
    total_events_ += static_cast<std::uint64_t>(count);
}

void StreamLog::check_events(std::span<const std::int64_t> counts, std::size_t n) const {
    if (!counts.empty() && counts.size() != n) {
        throw std::invalid_argument("StreamLog: counts must match the names in length");
    }
    const auto event_room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() -
                                                       events_.total_count());
    if (counts.empty()) {
        // Unit counts: the first item to fail is the first to pass either limit,
        // and at the same item the running total is checked first.
        const std::uint64_t room = kMaxTotal - total_events_;
        if (n > room && room <= event_room) {
            throw std::overflow_error("StreamLog: total_events overflow");
        }
        if (n > event_room) {
            throw std::overflow_error("CountMinSketch: total_count overflow");
        }
        return;
    }
    // The checks of add_event, item by item against running totals, so that the
    // first item to fail raises what it would raise on its own.
    std::uint64_t total = total_events_;
    std::int64_t event_total = events_.total_count();
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t count = counts[i];
        if (count <= 0) {
            throw std::invalid_argument("Event count must be strictly positive");
        }
        if (static_cast<std::uint64_t>(count) > kMaxTotal - total) {
            throw std::overflow_error("StreamLog: total_events overflow");
        }
        if (event_total > std::numeric_limits<std::int64_t>::max() - count) {
            throw std::overflow_error("CountMinSketch: total_count overflow");
        }
        total += static_cast<std::uint64_t>(count);
        event_total += count;
    }
}

void StreamLog::add_events(std::span<const std::uint64_t> keys,
                           std::span<const std::int64_t> counts) {
    check_events(counts, keys.size());
    const std::int64_t before = events_.total_count();
    events_.add_batch(keys, counts);
    total_events_ += static_cast<std::uint64_t>(events_.total_count() - before);
}

void StreamLog::add_event_table(const CountMinSketch& part) {
    const auto added = static_cast<std::uint64_t>(part.total_count());
    if (added > kMaxTotal - total_events_) {
        throw std::overflow_error("StreamLog: total_events overflow");
    }
    events_.merge(part);
    total_events_ += added;
}

void StreamLog::add_event(std::string_view name, std::int64_t count) {
    // The key is derived before any check; hashing cannot fail, so the order of
    // refusals is the integer form's.
    add_event(event_key(name), count);
}

std::int64_t StreamLog::event_count(std::uint64_t key) const noexcept {
    return events_.estimate(key);
}

std::int64_t StreamLog::event_count(std::string_view name) const noexcept {
    return events_.estimate(event_key(name));
}

void StreamLog::add_unique(std::uint64_t id) noexcept { uniques_.add_int(id); }

void StreamLog::add_unique(std::string_view item) noexcept { uniques_.add_string(item); }

void StreamLog::add_unique_hashes(std::span<const std::uint64_t> hashes) noexcept {
    uniques_.add_hashes(hashes);
}

void StreamLog::merge_uniques(const HyperLogLog& other) { uniques_.merge(other); }

std::uint64_t StreamLog::unique_count() const {
    const double estimate = uniques_.estimate();
    if (!(estimate >= 0.0)) {
        return 0;
    }
    const double rounded = estimate + 0.5;
    // Restored registers at low precision can push the estimate past 2^64,
    // where the conversion would be undefined.
    if (rounded >= kTwoTo64) {
        return kMaxTotal;
    }
    return static_cast<std::uint64_t>(rounded);
}

double StreamLog::percentile(double q) const { return latency_.quantile(q); }
double StreamLog::p50() const { return latency_.quantile(0.5); }
double StreamLog::p95() const { return latency_.quantile(0.95); }
double StreamLog::p99() const { return latency_.quantile(0.99); }
double StreamLog::p999() const { return latency_.quantile(0.999); }

std::uint64_t StreamLog::count_greater_than(double threshold) const {
    if (latency_.count() == 0 || threshold >= latency_.max()) {
        return 0;
    }
    if (threshold < latency_.min()) {
        return latency_.count();
    }
    const auto positive = latency_.positive().bins();
    if (threshold < 0.0) {
        const std::int32_t k = latency_.bin_index(-threshold);
        std::uint64_t total =
            static_cast<std::uint64_t>(latency_.zero_count()) + sum_counts(positive);
        for (const auto& bin : latency_.negative().bins()) {
            if (bin.index > k) break;
            total += static_cast<std::uint64_t>(bin.count);
        }
        return total;
    }
    // A NaN threshold fails every comparison above; it has no bin, and the
    // answer for it is every positive latency.
    if (threshold == 0.0 || std::isnan(threshold)) {
        return sum_counts(positive);
    }
    const std::int32_t k = latency_.bin_index(threshold);
    std::uint64_t total = 0;
    for (auto it = positive.rbegin(); it != positive.rend() && it->index >= k; ++it) {
        total += static_cast<std::uint64_t>(it->count);
    }
    return total;
}

std::uint64_t StreamLog::memory_bytes() const noexcept {
    return latency_.memory_bytes() + events_.memory_bytes() + uniques_.memory_bytes();
}

double StreamLog::memory_kb() const noexcept {
    return static_cast<double>(memory_bytes()) / 1024.0;
}

void StreamLog::reset() noexcept {
    latency_.reset();
    events_.reset();
    uniques_.reset();
    total_events_ = 0;
}

void StreamLog::merge(const StreamLog& other) {
    if (other.total_events_ > kMaxTotal - total_events_) {
        throw std::overflow_error("StreamLog: total_events overflow during merge");
    }
    // Each sketch merges into a copy, so that a refusal by a later sketch
    // leaves the earlier ones untouched.
    DDSketch latency = latency_;
    latency.merge(other.latency_);
    CountMinSketch events = events_;
    events.merge(other.events_);
    HyperLogLog uniques = uniques_;
    uniques.merge(other.uniques_);
    const std::uint64_t added = other.total_events_;
    latency_ = std::move(latency);
    events_ = std::move(events);
    uniques_ = std::move(uniques);
    total_events_ += added;
}

void StreamLog::restore(DDSketch latency, HyperLogLog uniques,
                        const CountMinSketch::TableSource& events, std::uint64_t total_events) {
    const auto checked = events_.check_table(events);
    check_total(latency.count(), events.total, total_events);
    // Nothing below can fail.
    events_.restore_table(checked);
    latency_ = std::move(latency);
    uniques_ = std::move(uniques);
    total_events_ = total_events;
}

// ---- Restorer -------------------------------------------------------------

StreamLog::Restorer::Restorer(double relative_accuracy, std::uint8_t hll_precision,
                              std::uint64_t cms_width, std::uint64_t cms_depth)
    : log_(relative_accuracy, hll_precision, cms_width, cms_depth) {}

void StreamLog::Restorer::restore_latency(const DDSketch::State& state) {
    log_.latency_.set_state(state);
}

void StreamLog::Restorer::restore_uniques(std::uint8_t precision,
                                          std::span<const std::uint8_t> registers) {
    log_.uniques_.restore_registers(precision, registers);
}

void StreamLog::Restorer::restore_events(std::uint64_t width, std::uint64_t depth,
                                         std::int64_t total, std::span<const std::int64_t> table) {
    log_.events_.restore_table(width, depth, total, table);
}

StreamLog StreamLog::Restorer::finish(std::uint64_t total_events) && {
    check_total(log_.latency_.count(), log_.events_.total_count(), total_events);
    log_.total_events_ = total_events;
    return std::move(log_);
}

}  // namespace torvane
