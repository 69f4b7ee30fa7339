#pragma once

// Shared by the libFuzzer harnesses: decoding fuzzer bytes into core values,
// and whole-object snapshots, so that every refused call can be shown to have
// changed nothing.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "count_min_sketch.hpp"
#include "ddsketch.hpp"
#include "frequent_events.hpp"
#include "hyperloglog.hpp"
#include "stream_log.hpp"

namespace torvane::fuzz {

inline constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();
inline constexpr std::uint64_t kMaxTotal = std::numeric_limits<std::uint64_t>::max();

// A broken property aborts, so that libFuzzer keeps the input that broke it.
inline void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property violated: %s\n", property);
        std::abort();
    }
}

// Runs a mutating call and reports whether the core refused it. Any exception
// other than the two refusals the core documents escapes and is a crash.
template <typename Call>
bool refused(Call&& call) {
    try {
        call();
        return false;
    } catch (const std::invalid_argument&) {
        return true;
    } catch (const std::overflow_error&) {
        return true;
    }
}

// Raw bits as well as a table of edge values, so that NaNs, infinities,
// subnormals and the extremes turn up as often as ordinary values.
inline double consume_double(FuzzedDataProvider& input) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    static constexpr double kEdges[] = {0.0,
                                        -0.0,
                                        1.0,
                                        -1.0,
                                        0.5,
                                        2.0,
                                        100.0,
                                        -3.5,
                                        5e-324,
                                        -5e-324,
                                        2.2250738585072014e-308,
                                        1e-300,
                                        1.7976931348623157e308,
                                        -1.7976931348623157e308,
                                        kInf,
                                        -kInf,
                                        std::numeric_limits<double>::quiet_NaN()};
    switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0: return input.PickValueInArray(kEdges);
        case 1: return std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
        default: return input.ConsumeFloatingPointInRange(-1e6, 1e6);
    }
}

// Counts near the 64-bit limits as often as small ones, negatives included.
inline std::int64_t consume_count(FuzzedDataProvider& input) {
    static constexpr std::int64_t kEdges[] = {1,
                                              2,
                                              3,
                                              0,
                                              -1,
                                              kMaxCount,
                                              kMaxCount - 1,
                                              kMaxCount / 2,
                                              std::int64_t{1} << 32,
                                              std::numeric_limits<std::int64_t>::min()};
    switch (input.ConsumeIntegralInRange(0, 2)) {
        case 0: return input.PickValueInArray(kEdges);
        case 1: return input.ConsumeIntegralInRange<std::int64_t>(1, 1000);
        default: return input.ConsumeIntegral<std::int64_t>();
    }
}

inline double consume_alpha(FuzzedDataProvider& input) {
    static constexpr double kEdges[] = {0.01, 1e-6, 0.05, 0.5, 0.999999};
    if (input.ConsumeBool()) {
        return input.PickValueInArray(kEdges);
    }
    return input.ConsumeFloatingPointInRange(1e-6, 0.999999);
}

// ---- DDSketch records -------------------------------------------------------

// A store that satisfies every rule unless the input asks for one rule to be
// broken: random records are almost never valid, and the restore itself has to
// be reached as often as its refusals.
inline DDSketch::StoreSnapshot consume_store(FuzzedDataProvider& input) {
    DDSketch::StoreSnapshot store;
    // Full stores, one bin short of full and one past it come up often, so that
    // later adds and merges meet the capacity.
    constexpr std::size_t kFull = DDSketch::kStoreCapacity;
    static constexpr std::size_t kSizes[] = {0, 1, kFull - 1, kFull, kFull + 1};
    const std::size_t bins = input.ConsumeBool()
                                 ? input.PickValueInArray(kSizes)
                                 : input.ConsumeIntegralInRange<std::size_t>(0, kFull + 1);
    // 64-bit arithmetic: the indexes may run past the 32-bit range and wrap,
    // which the restore must refuse as not increasing.
    std::int64_t index = input.ConsumeIntegral<std::int32_t>();
    // A uniform store costs a few bytes of input however many bins it has.
    const bool uniform = input.ConsumeBool();
    const std::int64_t uniform_count = consume_count(input);
    const auto uniform_step = input.ConsumeIntegralInRange<std::int64_t>(1, 50);
    for (std::size_t k = 0; k < bins; ++k) {
        store.indexes.push_back(static_cast<std::int32_t>(index));
        store.counts.push_back(uniform ? uniform_count : consume_count(input));
        index += uniform ? uniform_step : input.ConsumeIntegralInRange<std::int64_t>(1, 50);
    }
    store.empty = store.indexes.empty();
    store.min_index = store.empty ? 0 : store.indexes.front();
    store.max_index = store.empty ? 0 : store.indexes.back();

    switch (input.ConsumeIntegralInRange(0, 7)) {
        case 1: store.empty = !store.empty; break;
        case 2: store.min_index = input.ConsumeIntegral<std::int32_t>(); break;
        case 3: store.max_index = input.ConsumeIntegral<std::int32_t>(); break;
        case 4:
            if (!store.counts.empty()) store.counts.pop_back();
            break;
        case 5:
            if (store.indexes.size() >= 2) {
                std::swap(store.indexes.front(), store.indexes.back());
            }
            break;
        case 6:
            if (!store.indexes.empty()) {
                store.indexes.push_back(store.indexes.back());
                store.counts.push_back(1);
            }
            break;
        default: break;
    }
    return store;
}

inline std::uint64_t wrapping_sum(const DDSketch::StoreSnapshot& store) {
    std::uint64_t sum = 0;
    for (const std::int64_t count : store.counts) sum += static_cast<std::uint64_t>(count);
    return sum;
}

// A record for a sketch of accuracy `alpha`: consistent totals and extremes
// unless the input bends one of them.
inline DDSketch::State consume_state(FuzzedDataProvider& input, double alpha) {
    DDSketch::State state;
    state.alpha = alpha;
    state.zero_count = input.ConsumeBool() ? consume_count(input) : 0;
    state.positive = consume_store(input);
    state.negative = consume_store(input);
    state.count = static_cast<std::uint64_t>(state.zero_count) + wrapping_sum(state.positive) +
                  wrapping_sum(state.negative);
    state.min = consume_double(input);
    state.max = consume_double(input);
    if (state.max < state.min) std::swap(state.min, state.max);

    switch (input.ConsumeIntegralInRange(0, 5)) {
        case 1: state.alpha += input.ConsumeFloatingPointInRange(-4e-9, 4e-9); break;
        case 2: state.count += input.ConsumeIntegralInRange<std::uint64_t>(1, 3); break;
        case 3: std::swap(state.min, state.max); break;
        case 4: state.count = input.ConsumeIntegral<std::uint64_t>(); break;
        default: break;
    }
    return state;
}

// An accepted record as the sketch reads it back: the sketch keeps its own
// accuracy, and an empty store reports 0 as both extreme indexes whatever the
// record said (they are only checked for stores that hold bins).
inline DDSketch::State as_restored(DDSketch::State record, double alpha) {
    record.alpha = alpha;
    for (auto* store : {&record.positive, &record.negative}) {
        if (store->empty) {
            store->min_index = 0;
            store->max_index = 0;
        }
    }
    return record;
}

inline bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// ---- snapshots ------------------------------------------------------------------
//
// Everything a call could change, compared bit for bit (a -0.0 that turned
// into 0.0 is a change).

inline bool same(const DDSketch::StoreSnapshot& a, const DDSketch::StoreSnapshot& b) {
    return a.indexes == b.indexes && a.counts == b.counts && a.min_index == b.min_index &&
           a.max_index == b.max_index && a.empty == b.empty;
}

inline bool same(const DDSketch::State& a, const DDSketch::State& b) {
    return same_bits(a.alpha, b.alpha) && a.zero_count == b.zero_count && a.count == b.count &&
           same_bits(a.min, b.min) && same_bits(a.max, b.max) && same(a.positive, b.positive) &&
           same(a.negative, b.negative);
}

struct TableSnapshot {
    std::vector<std::int64_t> table;
    std::int64_t total;
    bool operator==(const TableSnapshot&) const = default;
};

struct LogSnapshot {
    DDSketch::State latency;
    std::vector<std::uint8_t> registers;
    TableSnapshot events;
    std::uint64_t total_events;
};

template <std::equality_comparable T>
bool same(const T& a, const T& b) {
    return a == b;
}

inline bool same(const LogSnapshot& a, const LogSnapshot& b) {
    return same(a.latency, b.latency) && a.registers == b.registers && a.events == b.events &&
           a.total_events == b.total_events;
}

inline DDSketch::State snapshot_of(const DDSketch& sketch) { return sketch.get_state(); }

// The precision never changes, so the registers are the whole state.
inline std::vector<std::uint8_t> snapshot_of(const HyperLogLog& sketch) {
    const auto registers = sketch.registers();
    return {registers.begin(), registers.end()};
}

inline TableSnapshot snapshot_of(const CountMinSketch& sketch) {
    const auto table = sketch.table();
    return {{table.begin(), table.end()}, sketch.total_count()};
}

inline LogSnapshot snapshot_of(const StreamLog& log) {
    return {snapshot_of(log.latency()), snapshot_of(log.uniques()), snapshot_of(log.events()),
            log.total_events()};
}

struct FrequentSnapshot {
    std::size_t capacity;
    std::int64_t total;
    std::int64_t maximum_error;
    std::vector<FrequentEvents::Item> items;
    bool operator==(const FrequentSnapshot&) const = default;
};

inline FrequentSnapshot snapshot_of(const FrequentEvents& sketch) {
    return {sketch.capacity(), sketch.total(), sketch.maximum_error(), sketch.items()};
}

// Runs a mutating call on `object` and holds it to all or nothing. Returns
// whether the call was accepted.
template <typename Object, typename Call>
bool applied(const Object& object, Call&& call) {
    const auto before = snapshot_of(object);
    if (refused(call)) {
        require(same(snapshot_of(object), before), "a refused call changes nothing");
        return false;
    }
    return true;
}

// count == zero_count + every bin, the identity every operation keeps.
inline void require_consistent(const DDSketch& sketch) {
    const DDSketch::State state = sketch.get_state();
    require(state.zero_count >= 0, "zero count is not negative");
    auto sum = static_cast<std::uint64_t>(state.zero_count);
    for (const auto* store : {&state.positive, &state.negative}) {
        require(store->indexes.size() <= DDSketch::kStoreCapacity, "store within capacity");
        require(std::adjacent_find(store->indexes.begin(), store->indexes.end(),
                                   std::greater_equal<>()) == store->indexes.end(),
                "bin indexes strictly increasing");
        for (const std::int64_t count : store->counts) {
            require(count > 0 && static_cast<std::uint64_t>(count) <= kMaxTotal - sum,
                    "bin counts positive and within the total");
            sum += static_cast<std::uint64_t>(count);
        }
    }
    require(sum == state.count, "count equals zeros plus bins");
    require(sketch.memory_bytes() ==
                DDSketch::kMemoryBase + DDSketch::kMemoryPerBin * (state.positive.indexes.size() +
                                                                   state.negative.indexes.size()),
            "memory follows the bin count");
}

}  // namespace torvane::fuzz
