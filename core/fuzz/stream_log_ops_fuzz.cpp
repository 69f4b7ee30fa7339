// A byte-driven sequence of StreamLog operations: adds, batches, events,
// identifiers, merges, resets, restores and queries, on a log and a peer whose
// configuration may differ. After every step the running total must equal the
// latency count plus the event total, and a refused step must have changed
// nothing.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using torvane::DDSketch;
using torvane::StreamLog;
using namespace torvane::fuzz;

// The four settings a StreamLog and its Restorer are built from, in constructor order; the restore
// helpers pass width and depth again so the event table can be indexed as depth rows of width
// cells.
struct Config {
    double alpha;
    std::uint8_t precision;
    std::uint64_t width;
    std::uint64_t depth;
};

StreamLog make_log(const Config& config) {
    return StreamLog(config.alpha, config.precision, config.width, config.depth);
}

// Small sketches keep every step's snapshot cheap; past 64 rows an event add
// keeps its cells on the heap.
Config consume_config(FuzzedDataProvider& input) {
    // Braced initialisation evaluates its elements left to right, so the bytes are always taken
    // for alpha, then precision, width and depth, in that order.
    return {consume_alpha(input), input.ConsumeIntegralInRange<std::uint8_t>(4, 12),
            input.ConsumeIntegralInRange<std::uint64_t>(1, 64),
            input.ConsumeIntegralInRange<std::uint64_t>(1, 66)};
}

// The same configuration most of the time, so that merges are reached, or
// one that differs in a single setting, so that their refusals are.
Config consume_peer_config(FuzzedDataProvider& input, Config config) {
    // Draws 0, 4 and 5 leave the copy as it is, so half of the draws keep the peer mergeable. Draw
    // 1 takes a fresh alpha, which may come out equal to the old one. Depth is never changed.
    switch (input.ConsumeIntegralInRange(0, 5)) {
        case 1: config.alpha = consume_alpha(input); break;
        case 2: ++config.width; break;
        case 3: ++config.precision; break;
        default: break;
    }
    return config;
}

void require_total_invariant(const StreamLog& log) {
    // The event total is bounded before the sum is formed, so adding it to latency_count cannot
    // wrap. A negative total fails the first test before it is ever cast to unsigned.
    const std::int64_t events = log.events().total_count();
    require(events >= 0 && static_cast<std::uint64_t>(events) <= kMaxTotal - log.latency_count() &&
                log.total_events() == log.latency_count() + static_cast<std::uint64_t>(events),
            "total_events == latency_count + event total");
}

std::vector<double> consume_batch(FuzzedDataProvider& input) {
    // A batch may be empty, which sends a zero-length batch to add_latency_batch.
    std::vector<double> values(input.ConsumeIntegralInRange<std::size_t>(0, 32));
    for (auto& value : values) value = consume_double(input);
    return values;
}

std::uint64_t finite_count(const std::vector<double>& values) {
    std::uint64_t finite = 0;
    // NaN and both infinities are left out: {1.0, NaN, inf} counts 1.
    for (const double value : values) finite += std::isfinite(value) ? 1U : 0U;
    return finite;
}

void add_latencies(StreamLog& log, FuzzedDataProvider& input) {
    const bool single = input.ConsumeBool();
    const std::vector<double> values =
        single ? std::vector<double>{consume_double(input)} : consume_batch(input);
    const std::uint64_t before = log.latency_count();
    // Only an accepted add is checked. The same values go through either the single or the batch
    // path, so both must count alike.
    if (applied(log, [&] {
            if (single) {
                log.add_latency(values.front());
            } else {
                log.add_latency_batch(values.data(), values.size());
            }
        })) {
        require(log.latency_count() == before + finite_count(values),
                "every finite latency is counted once, and nothing else");
    }
}

void add_event(StreamLog& log, FuzzedDataProvider& input) {
    const std::int64_t count = consume_count(input);
    const bool by_name = input.ConsumeBool();
    // Name and key are both drawn whichever one is used, so the bytes taken do not depend on
    // by_name.
    const std::string name = input.ConsumeRandomLengthString(16);
    const auto key = input.ConsumeIntegral<std::uint64_t>();
    const std::uint64_t before = log.total_events();
    if (applied(log, [&] { by_name ? log.add_event(name, count) : log.add_event(key, count); })) {
        require(log.total_events() == before + static_cast<std::uint64_t>(count),
                "an event adds its count to the total");
        // Only a lower bound holds: earlier adds of the same key, or of keys that share its cells
        // in the width by depth table, can raise the count above what was just added.
        require((by_name ? log.event_count(name) : log.event_count(key)) >= count,
                "an event's count never falls below what was added");
    }
}

void add_unique(StreamLog& log, FuzzedDataProvider& input) {
    const bool by_name = input.ConsumeBool();
    const std::string item = input.ConsumeRandomLengthString(16);
    const auto id = input.ConsumeIntegral<std::uint64_t>();
    const std::uint64_t before = log.total_events();
    require(applied(log, [&] { by_name ? log.add_unique(item) : log.add_unique(id); }),
            "identifiers are never refused");
    // Identifiers feed only the distinct count, so the running total must stay exactly where it
    // was.
    require(log.total_events() == before, "identifiers are not counted as events");
}

void merge(StreamLog& log, const StreamLog& other) {
    const std::uint64_t before = log.total_events();
    // The other total is read before the merge, so merging a log into itself (case 4) must double
    // its total, 5 becoming 10.
    const std::uint64_t added = other.total_events();
    if (applied(log, [&] { log.merge(other); })) {
        require(log.total_events() == before + added, "a merge adds the other log's total");
    }
}

// Rebuilds a log from saved parts, as to_dict and from_dict do between them
// without Python.
StreamLog restored(const Config& config, const LogSnapshot& parts) {
    StreamLog::Restorer restorer(config.alpha, config.precision, config.width, config.depth);
    restorer.restore_latency(parts.latency);
    restorer.restore_uniques(config.precision, parts.registers);
    restorer.restore_events(config.width, config.depth, parts.events.total, parts.events.table);
    // The restorer is consumed by finish, and it receives the parts in the same order that
    // snapshot_of lays them out.
    return std::move(restorer).finish(parts.total_events);
}

void require_restored(const StreamLog& log, LogSnapshot parts) {
    // The expected latency part is passed through as_restored with the log's own alpha, so the
    // comparison is made against the form a restored record takes.
    parts.latency = as_restored(parts.latency, log.latency().alpha());
    require(same(snapshot_of(log), parts), "a restored log holds exactly the parts it was given");
}

void restore_own_parts(StreamLog& log, const Config& config) {
    const LogSnapshot parts = snapshot_of(log);
    require(applied(log, [&] { log = restored(config, parts); }), "a log's own parts restore");
    require_restored(log, parts);
}

// Saved parts from elsewhere: a fuzzed latency record, and events that put one
// large extra count in a column of every row, so that later steps meet totals
// near their limits.
void restore_foreign_parts(StreamLog& log, const Config& config, FuzzedDataProvider& input) {
    LogSnapshot parts = snapshot_of(log);
    parts.latency = consume_state(input, config.alpha);
    // Equal registers up to the highest rank saturate the distinct count.
    if (input.ConsumeBool()) {
        // 65 minus precision is the highest rank that HyperLogLog::restore_registers accepts; at
        // precision 12 every register becomes some rank from 0 to 53.
        const auto highest = static_cast<std::uint8_t>(65 - config.precision);
        const auto rank = input.ConsumeIntegralInRange<std::uint8_t>(0, highest);
        std::fill(parts.registers.begin(), parts.registers.end(), rank);
    }
    const std::int64_t extra = consume_count(input);
    // The limit is tested by subtraction so that the test itself cannot overflow. Each row gets
    // the extra in the same column, and any cell that would pass kMaxCount keeps its value.
    if (extra > 0 && parts.events.total <= kMaxCount - extra) {
        const auto column = input.ConsumeIntegralInRange<std::size_t>(0, config.width - 1);
        for (std::size_t row = 0; row < config.depth; ++row) {
            auto& cell = parts.events.table[row * config.width + column];
            cell = cell <= kMaxCount - extra ? cell + extra : cell;
        }
        parts.events.total += extra;
    }
    // The total is rebuilt to agree with the parts. One draw in eight then adds 1 to 3 to it, so
    // some restores are given a total that disagrees with their parts.
    parts.total_events = parts.latency.count + static_cast<std::uint64_t>(parts.events.total);
    if (input.ConsumeIntegralInRange(0, 7) == 0) {
        parts.total_events += input.ConsumeIntegralInRange<std::uint64_t>(1, 3);
    }
    if (applied(log, [&] { log = restored(config, parts); })) {
        require_restored(log, parts);
    }
}

// Queries are const: they may refuse (a NaN quantile) but never change anything.
void query(const StreamLog& log, FuzzedDataProvider& input) {
    const double x = consume_double(input);
    applied(log, [&] { (void)log.percentile(x); });
    const LogSnapshot before = snapshot_of(log);
    // These bounds must hold for any probe value, including NaN and the infinities that
    // consume_double may return.
    require(log.count_greater_than(x) <= log.latency_count(), "threshold counts within the count");
    require(log.event_count(input.ConsumeIntegral<std::uint64_t>()) <= log.events().total_count(),
            "event counts within the event total");
    (void)log.unique_count();
    // Each percentile must be a number even on a log that holds no latencies.
    for (const double quantile : {log.p50(), log.p95(), log.p99(), log.p999()}) {
        require(!std::isnan(quantile), "percentiles are numbers");
    }
    require(log.memory_bytes() == log.latency().memory_bytes() + log.events().memory_bytes() +
                                      log.uniques().memory_bytes(),
            "memory is the sum of the parts");
    require(same(snapshot_of(log), before), "queries change nothing");
}

void step(StreamLog& log, StreamLog& peer, const Config& config, FuzzedDataProvider& input) {
    // Twelve values, with 10 and 11 both falling to query, so queries come twice as often as any
    // other step. The peer only ever receives latencies and events.
    switch (input.ConsumeIntegralInRange(0, 11)) {
        case 0: add_latencies(log, input); break;
        case 1: add_event(log, input); break;
        case 2: add_unique(log, input); break;
        case 3: merge(log, peer); break;
        case 4: merge(log, log); break;
        case 5: add_latencies(peer, input); break;
        case 6: add_event(peer, input); break;
        case 7:
            log.reset();
            // A reset log must match a log newly built from the same configuration.
            require(same(snapshot_of(log), snapshot_of(make_log(config))), "reset gives a new log");
            break;
        case 8: restore_own_parts(log, config); break;
        case 9: restore_foreign_parts(log, config, input); break;
        default: query(log, input); break;
    }
    // The invariant is checked on both logs after every step, whether that step was accepted or
    // refused.
    require_total_invariant(log);
    require_total_invariant(peer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const Config config = consume_config(input);
    StreamLog log = make_log(config);
    StreamLog peer = make_log(consume_peer_config(input, config));
    // Each step takes at least one byte for its choice while any remain, so the loop ends. Draws
    // made after the input runs out return the provider's defaults.
    while (input.remaining_bytes() > 0) {
        step(log, peer, config, input);
    }
    return 0;
}
