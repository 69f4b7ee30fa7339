/*
 * Runs each batch entry point of CountMinSketch, HyperLogLog, DDSketch and StreamLog, and also
 * checks it against a loop of the single call. The results are compared as whole tables, register
 * arrays or store snapshots rather than as estimates, so one misplaced cell fails the test. The
 * refusal tests fill a sketch close to the int64 limit and feed it a batch that goes wrong
 * part-way through. They then require the state to equal a copy taken beforehand, so a batch has
 * to validate all of its items before it writes any of them. The CountMinSketch cases vary the
 * width and the pattern of repeated keys, so both ways of finding columns and of counting repeats
 * get exercised.
 */
#include <gtest/gtest.h>

#include "expect_throw.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "count_min_sketch.hpp"
#include "ddsketch.hpp"
#include "hashing.hpp"
#include "hyperloglog.hpp"
#include "remainder.hpp"
#include "stream_log.hpp"

// Every bulk operation against a loop of the single operation it stands for.
namespace torvane {
namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two sketches match only if their totals agree and every cell agrees in order. Equal estimates
// alone could hide a count that was written to the wrong column.
bool same_table(const CountMinSketch& a, const CountMinSketch& b) {
    return a.total_count() == b.total_count() && std::ranges::equal(a.table(), b.table());
}

// Compares the exported states on zero count, count, min, max and the index and count lists of
// both stores. Alpha and the stores' min_index, max_index and empty flags are not compared.
bool same_latencies(const DDSketch& a, const DDSketch& b) {
    const DDSketch::State x = a.get_state();
    const DDSketch::State y = b.get_state();
    const auto same_store = [](const DDSketch::StoreSnapshot& p, const DDSketch::StoreSnapshot& q) {
        return p.indexes == q.indexes && p.counts == q.counts;
    };
    return x.zero_count == y.zero_count && x.count == y.count && x.min == y.min && x.max == y.max &&
           same_store(x.positive, y.positive) && same_store(x.negative, y.negative);
}

// Key 7 occurs three times and key 0 once, so a batch must add repeated keys to the same cells
// that a loop does. event_key("checkout") adds a key that comes from a string.
const std::vector<std::uint64_t> kKeys = {7, 0, 7, 123456789, event_key("checkout"), 7};

TEST(Remainder, EqualsTheDivisionsRemainder) {
    std::vector<std::uint64_t> numbers = {0,
                                          1,
                                          2,
                                          3,
                                          2047,
                                          2048,
                                          2049,
                                          kMaxU64,
                                          kMaxU64 - 1,
                                          1ULL << 63,
                                          (1ULL << 63) - 1,
                                          (1ULL << 32) + 7};
    std::uint64_t state = 1;
    // Adds 2000 more numbers, each one the fmix64 of the previous value plus a fixed constant. The
    // set is therefore the same on every run.
    for (int k = 0; k < 2000; ++k) numbers.push_back(state = fmix64(state + 0x9e3779b97f4a7c15ULL));
    // The divisors cover 1, powers of two, values just below and above 2^32 and 2^63, and the two
    // largest uint64 values.
    for (const std::uint64_t divisor : std::vector<std::uint64_t>{
             1ULL, 2ULL, 3ULL, 5ULL, 7ULL, 2048ULL, 2049ULL, 1000003ULL, (1ULL << 32) - 1,
             1ULL << 32, (1ULL << 32) + 1, (1ULL << 63) - 25, 1ULL << 63, kMaxU64 - 1, kMaxU64}) {
        const Remainder remainder(divisor);
        for (const std::uint64_t n : numbers) {
            // ASSERT stops at the first mismatch, and the message names both the dividend and the
            // divisor.
            ASSERT_EQ(remainder.of(n), n % divisor) << n << " % " << divisor;
        }
    }
}

TEST(Hashing, InterleavedFnvEqualsOneAtATime) {
    const std::array<std::string_view, 4> items = {"checkout", "", "/api/v1/resource-17", "x"};
    // All four strings are hashed in one call. The empty string and the one-character string cover
    // the shortest inputs.
    const auto hashes = fnv1a64_each(items);
    for (std::size_t j = 0; j < items.size(); ++j) EXPECT_EQ(hashes[j], fnv1a64(items[j]));
}

TEST(CountMinSketchBatch, EqualsALoopOfAdds) {
    // One count per entry of kKeys, matched by position.
    const std::vector<std::int64_t> counts = {1, 5, 2, 3, 4, 9};
    // A power-of-two width and others: their columns are found differently.
    for (const std::uint64_t width : {64U, 63U, 1U, 1000003U}) {
        CountMinSketch looped(width, 4);
        CountMinSketch batched(width, 4);
        // The loop gives each key the count at the same position, which is what add_batch receives
        // as two parallel spans.
        for (std::size_t i = 0; i < kKeys.size(); ++i) looped.add(kKeys[i], counts[i]);
        batched.add_batch(kKeys, counts);
        EXPECT_TRUE(same_table(looped, batched));

        // A second pass with an empty count span must match adding 1 for every key, on top of the
        // cells already filled.
        for (const auto key : kKeys) looped.add(key, 1);
        batched.add_batch(kKeys, {});
        EXPECT_TRUE(same_table(looped, batched));
    }
}

// Long batches of unit counts, whose repeated keys are counted before their
// rows are hashed: keys that repeat throughout (300 of them, so that some share
// a slot of the gathering table), that never repeat, and that change from one
// to the other between blocks. 4096 keys make a block.
struct UnitBatch {
    const char* name;
    // Builds the key list when a test asks for it, so the large lists exist only while their own
    // test case runs.
    std::vector<std::uint64_t> (*keys)();
};

// Calls key_at for positions 0 through n - 1 and stores each result at its position.
std::vector<std::uint64_t> keys_of(std::size_t n, std::uint64_t (*key_at)(std::size_t)) {
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = key_at(i);
    return keys;
}

const UnitBatch kUnitBatches[] = {
    {"few keys, repeated",
     [] {
         // i * i % 300 can take at most 300 distinct values. Three blocks plus 17 keys end with a
         // partial block.
         return keys_of(3 * 4096 + 17, [](std::size_t i) { return std::uint64_t{i * i % 300}; });
     }},
    {"no repeats",
     [] {
         // Multiplying by an odd constant modulo 2^64 is one-to-one, so every position yields a
         // different key.
         return keys_of(40 * 4096 + 5, [](std::size_t i) {
             return std::uint64_t{i * std::uint64_t{0x9E3779B97F4A7C15}};
         });
     }},
    {"no repeats, then repeats",
     [] {
         // The first 20 blocks hold distinct keys offset by 1000000. The last 20 blocks cycle
         // through keys 0 to 4.
         return keys_of(std::size_t{40} * 4096, [](std::size_t i) {
             return i < std::size_t{20} * 4096 ? std::uint64_t{i} + 1000000 : std::uint64_t{i % 5};
         });
     }},
    {"repeats, then no repeats",
     [] {
         return keys_of(std::size_t{40} * 4096, [](std::size_t i) {
             // The first block cycles through keys 0 to 4. After it, each key is its own position,
             // from 4096 up, so no key repeats.
             return i < 4096 ? std::uint64_t{i % 5} : std::uint64_t{i};
         });
     }},
};

class UnitCountBatch : public ::testing::TestWithParam<UnitBatch> {};

TEST_P(UnitCountBatch, EqualsALoopOfAdds) {
    const auto keys = GetParam().keys();
    // 2048 is a power of two and 1000 is not, so both column paths are run for each key pattern.
    for (const std::uint64_t width : {std::uint64_t{2048}, std::uint64_t{1000}}) {
        CountMinSketch looped(width, 5);
        CountMinSketch batched(width, 5);
        for (const auto key : keys) looped.add(key, 1);
        batched.add_batch(keys, {});
        EXPECT_TRUE(same_table(looped, batched)) << width;
    }
}

// gtest accepts only letters, digits and underscores in test names, so the generator turns "few
// keys, repeated" into "few_keys__repeated".
INSTANTIATE_TEST_SUITE_P(Keys, UnitCountBatch, ::testing::ValuesIn(kUnitBatches),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(CountMinSketchBatch, RefusesWithTheFirstFailingItemsErrorAndChangesNothing) {
    CountMinSketch s(64, 4);
    // This leaves room for exactly 10 more units before total_count reaches kMaxI64.
    s.add(1, kMaxI64 - 10);
    const CountMinSketch before = s;
    // The third count is 0. None of the earlier counts come near the room of 10, so the count
    // check fails first.
    expect_throw_message<std::invalid_argument>(
        [&] { s.add_batch(kKeys, std::vector<std::int64_t>{1, 1, 0, 1, 1, 1}); },
        "Event count must be strictly positive");
    // The fourth item takes the total past the limit before the fifth's bad count.
    expect_throw_message<std::overflow_error>(
        [&] { s.add_batch(kKeys, std::vector<std::int64_t>{4, 4, 2, 1, -1, 1}); },
        "CountMinSketch: total_count overflow");
    // Eleven unit counts of key 3 need 11 units against a room of 10.
    expect_throw_message<std::overflow_error>(
        [&] { s.add_batch(std::vector<std::uint64_t>(11, 3), {}); },
        "CountMinSketch: total_count overflow");
    // A single count for six keys is a length mismatch, refused with invalid_argument.
    EXPECT_THROW(s.add_batch(kKeys, std::vector<std::int64_t>{1}), std::invalid_argument);
    // None of the four refused batches changed a cell or the total.
    EXPECT_TRUE(same_table(s, before));
    // Ten unit counts use exactly the room of 10, so the total lands on kMaxI64 without an error.
    s.add_batch(std::vector<std::uint64_t>(10, 3), {});
    EXPECT_EQ(s.total_count(), kMaxI64);
}

TEST(HyperLogLogBatch, HashesEqualTheSingleAdds) {
    HyperLogLog looped(10);
    HyperLogLog batched(10);
    std::vector<std::uint64_t> hashes;
    // Every third id below 2000, plus one string. The batch receives item_hash of each, so the
    // registers match only if add_int and add_string hash with item_hash.
    for (std::uint64_t id = 0; id < 2000; id += 3) {
        looped.add_int(id);
        hashes.push_back(item_hash(id));
    }
    looped.add_string("alice");
    hashes.push_back(item_hash("alice"));
    batched.add_hashes(hashes);
    EXPECT_TRUE(std::ranges::equal(looped.registers(), batched.registers()));
}

TEST(StreamLogBatch, EventsAndUniquesEqualALoop) {
    StreamLog looped;
    StreamLog batched;
    // Both logs get the same latency, so any share of total_events that comes from it is equal on
    // both sides.
    looped.add_latency(3.0);
    batched.add_latency(3.0);
    const std::vector<std::int64_t> counts = {2, 1, 1, 8, 3, 1};
    std::vector<std::uint64_t> hashes;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
        looped.add_event(kKeys[i], counts[i]);
        looped.add_unique(kKeys[i]);
        hashes.push_back(item_hash(kKeys[i]));
    }
    // The batched log gets the first three keys, {7, 0, 7}, through add_events, and the other
    // three through a separately filled sketch passed to add_event_table. Key 7 falls in both
    // halves.
    batched.add_events(std::span(kKeys).first(3), std::span(counts).first(3));
    CountMinSketch rest_events(2048, 5);
    rest_events.add_batch(std::span(kKeys).subspan(3), std::span(counts).subspan(3));
    batched.add_event_table(rest_events);
    // The unique hashes are split after two entries. The remaining ones are folded in by merging a
    // separate HyperLogLog.
    batched.add_unique_hashes(std::span(hashes).first(2));
    HyperLogLog rest(10);
    rest.add_hashes(std::span(hashes).subspan(2));
    batched.merge_uniques(rest);
    EXPECT_EQ(looped.total_events(), batched.total_events());
    EXPECT_TRUE(same_table(looped.events(), batched.events()));
    EXPECT_TRUE(std::ranges::equal(looped.uniques().registers(), batched.uniques().registers()));
}

TEST(StreamLogBatch, RefusedEventsChangeNothing) {
    StreamLog log;
    // This leaves a room of 2 under kMaxI64.
    log.add_event("x", kMaxI64 - 2);
    // The second count, -3, is refused before any count is applied.
    expect_throw_message<std::invalid_argument>(
        [&] { log.add_events(kKeys, std::vector<std::int64_t>{1, -3, 1, 1, 1, 1}); },
        "Event count must be strictly positive");
    // An empty count span stands for six unit counts, which need 6 units against a room of 2.
    expect_throw_message<std::overflow_error>([&] { log.add_events(kKeys, {}); },
                                              "CountMinSketch: total_count overflow");
    EXPECT_EQ(log.total_events(), static_cast<std::uint64_t>(kMaxI64 - 2));
    EXPECT_EQ(log.events().total_count(), kMaxI64 - 2);
    // An empty key list with 2 fits the room of 2 exactly. The next test shows the same call
    // failing with a room of 1.
    EXPECT_NO_THROW(log.check_events({}, 2));
}

TEST(StreamLogBatch, UnitCountsFailAtTheEventLimit) {
    StreamLog roomy;
    roomy.add_event("x", kMaxI64 - 1);
    expect_throw_message<std::overflow_error>([&] { roomy.check_events({}, 2); },
                                              "CountMinSketch: total_count overflow");
}

TEST(WeightedLatencies, EqualRepeatedAddsAndSkipZeroWeightsAndNonFinite) {
    const std::vector<double> values = {1.5, -2.0, 0.0, kNaN, 1.5, 40.0};
    const std::vector<std::uint64_t> weights = {3, 1, 2, 5, 0, 1};
    StreamLog looped;
    DDSketch sketch_looped;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The loop also calls add_latency five times on NaN. Equal totals mean those calls add
        // nothing.
        for (std::uint64_t w = 0; w < weights[i]; ++w) looped.add_latency(values[i]);
        sketch_looped.add(values[i], weights[i]);
    }
    StreamLog batched;
    batched.add_weighted_latencies(values, weights);
    DDSketch sketch_batched;
    sketch_batched.add_weighted_batch(values, weights);
    // 7 is 3 + 1 + 2 + 1. The NaN's weight of 5 and the second 1.5, which has weight 0, contribute
    // nothing.
    EXPECT_EQ(batched.total_events(), 7u);
    EXPECT_EQ(looped.total_events(), batched.total_events());
    EXPECT_TRUE(same_latencies(looped.latency(), batched.latency()));
    EXPECT_TRUE(same_latencies(sketch_looped, sketch_batched));
}

TEST(WeightedLatencies, RefusalChangesNothing) {
    StreamLog log;
    log.add_latency(1.0);
    // The second value is a positive subnormal. The first value with its weight of 4 is ordinary,
    // yet the whole batch is refused.
    const std::vector<double> values = {2.0, 27 * std::numeric_limits<double>::denorm_min()};
    const std::vector<std::uint64_t> weights = {4, 1};
    EXPECT_THROW(log.add_weighted_latencies(values, weights), std::invalid_argument);
    // One weight for two values is a length mismatch.
    EXPECT_THROW(log.add_weighted_latencies(values, std::vector<std::uint64_t>{1}),
                 std::invalid_argument);
    DDSketch sketch;
    EXPECT_THROW(sketch.add_weighted_batch(values, weights), std::invalid_argument);
    // The refused batch left the sketch empty, so its first item was not applied either.
    EXPECT_EQ(sketch.count(), 0u);
    EXPECT_EQ(log.total_events(), 1u);
    // The log still holds only the latency of 1.0 that was added before the refusals.
    EXPECT_EQ(log.latency_count(), 1u);
}

}  // namespace
}  // namespace torvane
