/*
 * Tests StreamLog, which holds a DDSketch of latencies, a CountMinSketch of event counts keyed by
 * name or hash, and a HyperLogLog of unique items. It also keeps a running total_events that
 * counts latencies and event increments but not uniques. Constructor and Restorer arguments are,
 * in order, relative accuracy, HyperLogLog precision, count-min width and depth. The tests cover
 * adding, refusals that leave every part unchanged, overflow of the total, merging, and a Restorer
 * that rebuilds a log from sketch states and checks the total in finish.
 */
#include "stream_log.hpp"

#include <gtest/gtest.h>

#include "expect_throw.hpp"

#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "binary_state.hpp"
#include "hashing.hpp"

namespace torvane {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each value goes through add_latency, so non-finite values are dropped just as they are in a live
// log.
StreamLog log_with_latencies(std::initializer_list<double> values) {
    StreamLog log;
    for (double v : values) log.add_latency(v);
    return log;
}

// Restores a StreamLog whose running total sits just below the limit: the
// only way to reach such totals without 2^64 calls.
StreamLog log_with_total(std::uint64_t total) {
    // Every latency is placed in the zero bin, which puts the latency count at INT64_MAX. Each
    // count-min row then holds the remaining events in one cell. For total = kMaxU64 - 1 that is
    // 2^63 - 1 events, the most that fits in int64_t, so totals must not exceed kMaxU64 - 1.
    StreamLog::Restorer restorer(0.01, 10, 2048, 5);
    DDSketch::State state;
    state.alpha = 0.01;
    state.zero_count = kMaxI64;
    state.count = static_cast<std::uint64_t>(kMaxI64);
    restorer.restore_latency(state);
    std::vector<std::int64_t> table(std::size_t{2048} * 5, 0);
    const auto events = static_cast<std::int64_t>(total - state.count);
    // The table is row-major with width 2048, so r * 2048 is the first cell of row r. This makes
    // each of the 5 rows sum to events.
    for (std::size_t r = 0; r < 5; ++r) table[r * 2048] = events;
    restorer.restore_events(2048, 5, events, table);
    // finish checks that the total equals the latency count plus the event total.
    return std::move(restorer).finish(total);
}

TEST(StreamLog, NewLogIsEmpty) {
    const StreamLog log;
    EXPECT_EQ(log.total_events(), 0u);
    EXPECT_EQ(log.unique_count(), 0u);
    EXPECT_EQ(log.event_count("checkout"), 0);
    EXPECT_EQ(log.p999(), 0.0);
    EXPECT_EQ(log.memory_bytes(), 83240u);
    // memory_kb is memory_bytes / 1024: 83240 / 1024 = 81.2890625.
    EXPECT_EQ(log.memory_kb(), 81.2890625);
    // With no latencies, every threshold gives 0, including NaN.
    for (double x : {-1.0, 0.0, 1.0, kNaN}) EXPECT_EQ(log.count_greater_than(x), 0u);
}

TEST(StreamLog, ConstructorReportsFirstBadArgument) {
    // Each call also breaks every later argument, so the messages fix the check order: DDSketch,
    // then CountMinSketch, then HyperLogLog.
    expect_throw_message<std::invalid_argument>(
        [] { StreamLog(2.0, 3, 0, 5); }, "DDSketch: relative_accuracy must be in [1e-6, 1.0)");
    expect_throw_message<std::invalid_argument>([] { StreamLog(0.01, 3, 0, 5); },
                                                "CountMinSketch: width and depth must be > 0");
    expect_throw_message<std::invalid_argument>([] { StreamLog(0.01, 3, 2048, 5); },
                                                "HyperLogLog: precision must be in [4, 18]");
}

TEST(StreamLog, LatenciesCountOnceAndNonFiniteAreDropped) {
    StreamLog log = log_with_latencies({5.0, kNaN, kInf, -kInf});
    EXPECT_EQ(log.total_events(), 1u);
    EXPECT_EQ(log.latency_count(), 1u);
    // The extremes give exact answers at ranks 0 and 1. p50 comes from a bin and lands within 1%
    // of 5.0. One occupied bin adds 40 bytes to memory_bytes.
    EXPECT_EQ(log.percentile(0.0), 5.0);
    EXPECT_EQ(log.percentile(1.0), 5.0);
    EXPECT_NEAR(log.p50(), 5.00283, 1e-5);
    EXPECT_EQ(log.memory_bytes(), 83280u);
    EXPECT_THROW((void)log.percentile(kNaN), std::invalid_argument);
}

TEST(StreamLog, RefusedLatencyChangesNothing) {
    StreamLog log;
    // The positive subnormal is refused with invalid_argument, and the total stays at 0.
    EXPECT_THROW(log.add_latency(27 * std::numeric_limits<double>::denorm_min()),
                 std::invalid_argument);
    EXPECT_EQ(log.total_events(), 0u);
}

TEST(StreamLog, EventsByNameAndKeyShareCounters) {
    StreamLog log;
    log.add_event("a", 3);
    // Count-min counts can only run over the true value, so the check is a lower bound. The raw
    // key 0xaf63dc4c8601ec8c is fnv1a64("a") from the hashing vectors.
    EXPECT_GE(log.event_count("a"), 3);
    EXPECT_EQ(log.event_count("a"), log.event_count(event_key("a")));
    EXPECT_EQ(log.event_count(0xaf63dc4c8601ec8cULL), log.event_count("a"));
    // An event with no count adds 1, so the total is 3 + 1 plus three latencies.
    log.add_event(7);
    log.add_latency(1.0);
    log.add_latency(2.0);
    log.add_latency(3.0);
    EXPECT_EQ(log.total_events(), 3u + 1u + 3u);
    for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}}) {
        expect_throw_message<std::invalid_argument>([&] { log.add_event("a", bad); },
                                                    "Event count must be strictly positive");
    }
    // Refused counts of 0 and -1 leave the total at 7.
    EXPECT_EQ(log.total_events(), 7u);
}

TEST(StreamLog, UniquesDoNotTouchTotal) {
    StreamLog log;
    log.add_unique("x");
    log.add_unique(std::uint64_t{42});
    log.add_unique("x");
    EXPECT_EQ(log.unique_count(), 2u);
    EXPECT_EQ(log.total_events(), 0u);
}

// Arguments (0.01, 4, 1, 1) give precision 4 and a one-cell count-min. With all registers at 61
// the raw estimate is about 0.673 * 2^65, above 2^64, so unique_count clamps to kMaxU64.
TEST(StreamLog, UniqueCountSaturatesWhenEstimateExceedsRange) {
    StreamLog::Restorer restorer(0.01, 4, 1, 1);
    const std::vector<std::uint8_t> registers(16, 61);  // every register at its ceiling
    restorer.restore_uniques(4, registers);
    // An empty restorer has no latencies and no events, so only a total of 0 adds up.
    const StreamLog log = std::move(restorer).finish(0);
    ASSERT_GE(log.uniques().estimate(), 18446744073709551616.0);
    EXPECT_EQ(log.unique_count(), kMaxU64);
}

struct ThresholdCase {
    std::vector<double> latencies;
    double threshold;
    std::uint64_t expected;
};

class CountGreaterThan : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(CountGreaterThan, CountsWholeBinOfThreshold) {
    StreamLog log;
    for (double v : GetParam().latencies) log.add_latency(v);
    EXPECT_EQ(log.count_greater_than(GetParam().threshold), GetParam().expected);
}

const std::vector<double> kPositive{1.5, 2.0, 3.0};
const std::vector<double> kMixed{-3.0, -1.5, 0.0, 2.0};

// A value in the threshold's own bin counts. At 2.0 both 2.0 and 3.0 count, and at -3.0 all four
// values count. A threshold at or above the largest value gives 0. A NaN threshold gives the same
// result as 0.0 in both sets. The zero value does not count at 0.0 or -0.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CountGreaterThan,
    ::testing::Values(ThresholdCase{kPositive, 3.0, 0}, ThresholdCase{kPositive, 1.0, 3},
                      ThresholdCase{kPositive, 0.0, 3}, ThresholdCase{kPositive, 2.5, 1},
                      ThresholdCase{kPositive, 2.0, 2}, ThresholdCase{kPositive, 1.5, 3},
                      ThresholdCase{kPositive, kNaN, 3}, ThresholdCase{kPositive, -kInf, 3},
                      ThresholdCase{kPositive, kInf, 0}, ThresholdCase{kMixed, -2.0, 3},
                      ThresholdCase{kMixed, -3.0, 4}, ThresholdCase{kMixed, -4.0, 4},
                      ThresholdCase{kMixed, 0.0, 1}, ThresholdCase{kMixed, -0.0, 1},
                      ThresholdCase{kMixed, kNaN, 1}));

TEST(StreamLog, TotalOverflowIsRefusedBeforeAnyChange) {
    // One add brings the total to kMaxU64, and latency_count reaches 2^63. Both kinds of later add
    // are then refused.
    StreamLog log = log_with_total(kMaxU64 - 1);
    log.add_latency(1.0);
    expect_throw_message<std::overflow_error>([&] { log.add_latency(2.0); },
                                              "StreamLog: total_events overflow");
    expect_throw_message<std::overflow_error>([&] { log.add_event("x", 1); },
                                              "StreamLog: total_events overflow");
    EXPECT_EQ(log.total_events(), kMaxU64);
    EXPECT_EQ(log.latency_count(), static_cast<std::uint64_t>(kMaxI64) + 1);

    StreamLog batch = log_with_total(kMaxU64 - 2);
    const double three[] = {1.0, 2.0, 3.0};
    // Three values would pass the limit by one, so the whole batch is refused. Non-finite values
    // add nothing, so that batch passes.
    expect_throw_message<std::overflow_error>([&] { batch.add_latency_batch(three, 3); },
                                              "StreamLog: total_events overflow");
    const double nans[] = {kNaN, kInf};
    batch.add_latency_batch(nans, 2);
    EXPECT_EQ(batch.total_events(), kMaxU64 - 2);
}

TEST(StreamLog, BatchAddsFiniteValuesAllOrNothing) {
    StreamLog log;
    const double values[] = {1.0, kNaN, kInf, 2.0};
    // NaN and inf are skipped, so only 1.0 and 2.0 are counted.
    log.add_latency_batch(values, 4);
    EXPECT_EQ(log.total_events(), 2u);
    const double refused[] = {4.0, 27 * std::numeric_limits<double>::denorm_min()};
    // The subnormal is refused, and 4.0, which comes before it, is not kept either.
    EXPECT_THROW(log.add_latency_batch(refused, 2), std::invalid_argument);
    EXPECT_EQ(log.total_events(), 2u);
    EXPECT_EQ(log.latency_count(), 2u);
}

// Compares summaries, the count-min table and the registers. It does not compare the serialized
// bytes, which the cut-stream test checks.
void expect_same_log(const StreamLog& a, const StreamLog& b) {
    EXPECT_EQ(a.total_events(), b.total_events());
    EXPECT_EQ(a.latency_count(), b.latency_count());
    EXPECT_EQ(a.memory_bytes(), b.memory_bytes());
    EXPECT_EQ(a.p50(), b.p50());
    EXPECT_EQ(a.unique_count(), b.unique_count());
    EXPECT_TRUE(std::ranges::equal(a.events().table(), b.events().table()));
    EXPECT_TRUE(std::ranges::equal(a.uniques().registers(), b.uniques().registers()));
}

// Two latencies and an event of 3 give a total of 5. The unique item does not count toward the
// total.
StreamLog busy_log(double alpha = 0.01, std::uint8_t precision = 10, std::uint64_t width = 2048) {
    StreamLog log(alpha, precision, width, 5);
    log.add_latency(1.5);
    log.add_latency(-2.0);
    log.add_event("checkout", 3);
    log.add_unique("alice");
    return log;
}

// Each other log differs from the receiver in one sketch's parameter. Merge must check all three
// before changing any of them.
TEST(StreamLogMerge, RefusalAtAnySketchLeavesReceiverUnchanged) {
    struct Case {
        StreamLog other;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({busy_log(0.02), "DDSketch::merge: relative_accuracy mismatch"});
    cases.push_back(
        {busy_log(0.01, 10, 1024), "CountMinSketch::merge: width and depth must match"});
    cases.push_back({busy_log(0.01, 12), "HyperLogLog::merge: precision mismatch"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        StreamLog log = busy_log();
        expect_throw_message<std::invalid_argument>([&] { log.merge(c.other); }, c.message);
        expect_same_log(log, busy_log());
    }
}

TEST(StreamLogMerge, AFullLatencyStoreLeavesReceiverUnchanged) {
    StreamLog log = busy_log();
    StreamLog other;
    // Each in a bin of its own, none of them busy_log's: one bin too many.
    for (int i = 0; i < 1024; ++i) other.add_latency(100.0 * std::pow(1.03, i));
    other.add_event("checkout");
    // Both logs hold "checkout", yet the event counts also stay unchanged when the latency store
    // refuses the merge.
    expect_throw_message<std::invalid_argument>(
        [&] { log.merge(other); },
        "DDSketch: occupied bucket count exceeds bounded sparse-store capacity");
    expect_same_log(log, busy_log());
}

// Where a stream is cut, the log of its head merged with that of its tail is
// the log of the whole stream, byte for byte: the extremes keep the first of
// equal values, as adds in order do, so a zero keeps its sign.
TEST(StreamLogMerge, OfAStreamCutAnywhereIsTheLogOfTheWholeStream) {
    const std::vector<std::vector<double>> streams{
        {0.0, 3.5, -0.0, 0.0, 7.25, -0.0, 2.0, 7.25},
        {-0.0, -3.5, 0.0, -0.0, -7.25, 0.0, -1e-300, -7.25},
        {2.0, -1.0, 0.0, -0.0, 1e300, -1e300, 2.0},
    };
    // Each value is added as a latency, as an event named by its string, and as a unique named by
    // the string of three times the value.
    const auto feed = [](StreamLog& log, std::span<const double> values) {
        for (const double value : values) {
            log.add_latency(value);
            log.add_event(std::to_string(value));
            log.add_unique(std::to_string(value * 3));
        }
    };
    for (const auto& stream : streams) {
        StreamLog whole;
        feed(whole, stream);
        // Cuts run from 0 to the stream's size inclusive, so they include an empty head and an
        // empty tail.
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            StreamLog head;
            StreamLog tail;
            feed(head, std::span(stream).first(cut));
            feed(tail, std::span(stream).subspan(cut));
            head.merge(tail);
            // to_bytes compares the full serialized state, including the signs of zero extremes.
            EXPECT_EQ(to_bytes(head), to_bytes(whole)) << stream.front() << " cut at " << cut;
        }
    }
}

TEST(StreamLogMerge, TotalOverflowComesFirst) {
    StreamLog log = log_with_total(kMaxU64 - 1);
    const StreamLog other = busy_log(0.02);
    // The other log also has a mismatched accuracy, but the overflow error is reported, so the
    // total is checked first.
    expect_throw_message<std::overflow_error>([&] { log.merge(other); },
                                              "StreamLog: total_events overflow during merge");
}

TEST(StreamLogMerge, SumsBothSidesAndMatchesOneLogFedBoth) {
    StreamLog a = busy_log();
    StreamLog b;
    b.add_latency(9.0);
    b.add_event("checkout", 2);
    b.add_unique("bob");
    a.merge(b);
    StreamLog both = busy_log();
    both.add_latency(9.0);
    both.add_event("checkout", 2);
    both.add_unique("bob");
    expect_same_log(a, both);
    // busy_log's 5, plus one latency and an event of 2.
    EXPECT_EQ(a.total_events(), 8u);
}

TEST(StreamLogMerge, WithItselfDoublesCountsNotUniques) {
    StreamLog log = busy_log();
    const auto uniques = log.unique_count();
    // The log merges with itself. Totals and latencies double from 5 and 2, while merging
    // identical registers leaves uniques as they were.
    log.merge(log);
    EXPECT_EQ(log.total_events(), 10u);
    EXPECT_EQ(log.latency_count(), 4u);
    EXPECT_GE(log.event_count("checkout"), 6);
    EXPECT_EQ(log.unique_count(), uniques);
}

TEST(StreamLog, ResetKeepsConfiguration) {
    StreamLog log = busy_log();
    log.reset();
    // Tables and registers are compared, so busy_log's configuration must equal the one
    // StreamLog() uses.
    expect_same_log(log, StreamLog());
}

TEST(StreamLogRestorer, FinishRefusesTotalThatDoesNotAddUp) {
    // An empty restorer sums to 0, so neither 1 nor kMaxU64 adds up.
    for (std::uint64_t total : {std::uint64_t{1}, kMaxU64}) {
        StreamLog::Restorer restorer(0.01, 10, 2048, 5);
        expect_throw_message<std::invalid_argument>(
            [&] { (void)std::move(restorer).finish(total); },
            "StreamLog total does not match latency and event totals");
    }
}

}  // namespace
}  // namespace torvane
