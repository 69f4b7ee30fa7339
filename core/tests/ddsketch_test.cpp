/*
 * Exercises DDSketch, a relative-accuracy quantile sketch that puts each finite nonzero value into
 * a logarithmic bin for its sign and counts zeros apart. The tests cover the bin index mapping,
 * accuracy bounds on quantiles, and refusals for an out-of-range accuracy, coarse subnormals, full
 * stores and counter overflow. They also check that every refused add, batch or merge leaves the
 * sketch as it was. Reference results come from bin_index, from exact sorted values, or from a
 * second sketch fed the same values one by one, and they are compared through get_state snapshots
 * and quantile answers. Bulk add, merge and set_state must reach exactly the state that single
 * adds reach.
 */
#include "ddsketch.hpp"

#include <gtest/gtest.h>

#include "ddsketch_support.hpp"
#include "expect_throw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace torvane {
namespace {

// A subnormal whose bin's representative is more than 1% away from it.
constexpr double kTooCoarse = 27 * std::numeric_limits<double>::denorm_min();

// Fills one store with `n` distinct positive bins starting at `first`.
void fill_positive_bins(DDSketch& s, int first, int n) {
    // Each value's log base gamma is i - 0.5, half a bin from any whole number, so rounding cannot
    // move it out of bin i; for example i = 0 gives about 0.990, in bin 0.
    const double gamma = 1.01 / 0.99;
    for (int i = first; i < first + n; ++i) s.add(std::pow(gamma, i - 0.5));
}

struct IndexCase {
    double value;
    std::int32_t index;
    friend std::ostream& operator<<(std::ostream& os, const IndexCase& c) {
        return os << c.value << " -> " << c.index;
    }
};

class BinIndexTest : public ::testing::TestWithParam<IndexCase> {};

TEST_P(BinIndexTest, MatchesLogarithmicMapping) {
    const DDSketch s(0.01);
    EXPECT_EQ(s.bin_index(GetParam().value), GetParam().index);
}

// The expected indexes agree with ceil(ln v / ln(1.01/0.99)), where the divisor is about
// 0.0200007. ln 1.5 gives about 20.27 and so 21, ln 0.5 gives -34.66 and so -34, and 1.0 gives
// exactly 0.
INSTANTIATE_TEST_SUITE_P(Alpha001, BinIndexTest,
                         ::testing::Values(IndexCase{1.0, 0}, IndexCase{1.5, 21},
                                           IndexCase{2.0, 35}, IndexCase{3.0, 55},
                                           IndexCase{4.0, 70}, IndexCase{100.0, 231},
                                           IndexCase{0.5, -34}));

TEST(DDSketch, ConstructorRefusesAccuracyOutOfRange) {
    // Both ends of the range are checked. 9.9e-7, just under the floor, and 1.0 itself are
    // refused, NaN and infinity fail the range test, and 1e-6 and 0.999999 pass.
    for (double alpha : {0.0, 9.9e-7, 1.0, 2.0, -0.1, kNaN, kInf}) {
        expect_throw_message<std::invalid_argument>(
            [&] { DDSketch s(alpha); }, "DDSketch: relative_accuracy must be in [1e-6, 1.0)");
    }
    EXPECT_NO_THROW(DDSketch(1e-6));
    EXPECT_NO_THROW(DDSketch(0.999999));
}

TEST(DDSketch, NewSketchIsEmpty) {
    const DDSketch s;
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.min(), 0.0);
    EXPECT_EQ(s.max(), 0.0);
    // An empty sketch reports 184 bytes, and the later tests expect 40 more for each occupied bin,
    // so three bins give 304.
    EXPECT_EQ(s.memory_bytes(), 184u);
    EXPECT_EQ(s.quantile(0.5), 0.0);
    // An empty sketch answers 0.0 for any quantile, even one out of range, but a NaN quantile is
    // still refused.
    EXPECT_EQ(s.quantile(-7.0), 0.0);
    EXPECT_THROW((void)s.quantile(kNaN), std::invalid_argument);
}

TEST(DDSketch, QuantileWalksBinsInValueOrder) {
    const DDSketch s = sketch_of({1.5, 2.0, 3.0});
    // With three values the rank is q * 3, and the answer is the first bin whose running count
    // reaches that rank. q = 0.5 gives 1.5 and q = 0.34 gives 1.02, both past the single count in
    // bin 21, so bin 35, which holds 2.0, answers within 1% of it.
    EXPECT_NEAR(s.quantile(0.5), 1.99366, 1e-5);
    EXPECT_EQ(s.quantile(0.5), s.representative(35));
    EXPECT_EQ(s.quantile(0.34), s.representative(35));
    // 3 * (1/3) rounds to exactly 1.0, reached at the first bin.
    EXPECT_EQ(s.quantile(1.0 / 3.0), s.representative(21));
    EXPECT_NEAR(s.quantile(1.0 / 3.0), 1.50676, 1e-5);
    // Quantiles 0 and 1, and any q clamped to them, answer the exact min and max rather than a bin
    // representative.
    EXPECT_EQ(s.quantile(0.0), 1.5);
    EXPECT_EQ(s.quantile(1.0), 3.0);
    EXPECT_EQ(s.quantile(-1.0), 1.5);
    EXPECT_EQ(s.quantile(2.0), 3.0);
    EXPECT_EQ(s.memory_bytes(), 304u);

    // With four values, q = 0.5 gives rank 2.0, which is reached exactly at bin 35 holding two
    // counts, so the answer is still the representative of 2.0.
    EXPECT_EQ(sketch_of({1.5, 2.0, 3.0, 4.0}).quantile(0.5), s.representative(35));
}

TEST(DDSketch, QuantileCrossesNegativesAndZeros) {
    // The walk runs from negatives through zeros to positives over four values. 0.25 is rank 1,
    // the bin of -2. 0.26 is 1.04 and 0.75 is 3, both inside the two zeros. 0.76 is 3.04, which
    // lands in the bin of 5.
    const DDSketch s = sketch_of({-2.0, 0.0, 0.0, 5.0});
    EXPECT_NEAR(s.quantile(0.25), -1.99366, 1e-5);
    EXPECT_EQ(s.quantile(0.26), 0.0);
    EXPECT_EQ(s.quantile(0.75), 0.0);
    EXPECT_NEAR(s.quantile(0.76), 5.00283, 1e-5);
    // The zero answer is +0.0 even when only -0.0 was added.
    EXPECT_FALSE(std::signbit(sketch_of({-0.0, -0.0}).quantile(0.5)));
}

TEST(DDSketch, QuantilesStayWithinRelativeAccuracyOfExact) {
    DDSketch s(0.02);
    std::vector<double> values;
    // The values e^(0.01k) span e^0.01 to e^20, with every seventh one negated so that the walk
    // crosses the sign change. The exact answer is the ceil(q * n)-th smallest value, and the
    // factor 1e-12 allows for rounding in the bound itself.
    for (int k = 1; k <= 2000; ++k) {
        const double v = std::exp(0.01 * k) * ((k % 7 == 0) ? -1.0 : 1.0);
        values.push_back(v);
        s.add(v);
    }
    std::sort(values.begin(), values.end());
    for (double q : {0.01, 0.1, 0.25, 0.5, 0.9, 0.99, 0.999}) {
        const auto rank =
            static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
        const double exact = values[rank - 1];
        EXPECT_LE(std::abs(s.quantile(q) - exact), 0.02 * std::abs(exact) * (1 + 1e-12)) << q;
    }
}

TEST(DDSketch, NonFiniteValuesAndZeroWeightAreIgnored) {
    DDSketch s = sketch_of({2.0});
    const auto before = s.get_state();
    for (double v : {kNaN, kInf, -kInf}) s.add(v);
    // A zero weight is ignored for a positive value and for a zero alike, so the count and bins
    // stay those of the single 2.0.
    s.add(3.0, 0);
    s.add(0.0, 0);
    EXPECT_EQ(s.count(), before.count);
    expect_same_contents(s, sketch_of({2.0}));
}

TEST(DDSketch, ZerosOfBothSigns) {
    DDSketch s;
    s.add(-0.0);
    // A lone -0.0 sets both extremes to -0.0. Zeros open no bin, so memory stays at the empty
    // size.
    EXPECT_TRUE(std::signbit(s.min()));
    EXPECT_TRUE(std::signbit(s.max()));
    s.add(0.0);
    EXPECT_EQ(s.count(), 2u);
    EXPECT_EQ(s.zero_count(), 2);
    EXPECT_EQ(s.memory_bytes(), 184u);
}

// A bin boundary such as 1.0 lies exactly alpha from its representative; at
// these accuracies the computed error passes alpha through rounding for some of
// the integers below.
class IntegersOnBinBoundaries : public ::testing::TestWithParam<double> {};

TEST_P(IntegersOnBinBoundaries, AreAcceptedAndAnsweredWithinAccuracy) {
    const double alpha = GetParam();
    std::vector<double> values;
    for (int n = 1; n <= 1000; ++n) {
        values.push_back(n);
    }
    // Each value added alone must not throw. The batch path must then build the very same bins,
    // and each quantile must stay within alpha of the exact integer at its rank.
    DDSketch single(alpha);
    for (const double v : values) {
        ASSERT_NO_THROW(single.add(v)) << v;
    }
    DDSketch bulk(alpha);
    bulk.add_batch(values.data(), values.size());
    expect_same_contents(single, bulk);
    for (double q : {0.0005, 0.001, 0.01, 0.1, 0.5, 0.9, 0.999, 1.0}) {
        const auto rank =
            static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
        const double exact = values[rank - 1];
        EXPECT_LE(std::abs(single.quantile(q) - exact), alpha * exact * (1 + 1e-12)) << q;
    }
}

INSTANTIATE_TEST_SUITE_P(CommonAccuracies, IntegersOnBinBoundaries,
                         ::testing::Values(0.001, 0.002, 0.005, 0.01, 0.02, 0.025, 0.03, 0.04, 0.05,
                                           0.075, 0.1, 0.125, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5,
                                           0.75));

TEST(DDSketch, SubnormalMagnitudesAreRefusedWhenTheirBinCannotRepresentThem) {
    DDSketch s(0.01);
    expect_throw_message<std::invalid_argument>(
        [&] { s.add(kTooCoarse); },
        "DDSketch: value magnitude too small to satisfy relative accuracy");
    EXPECT_EQ(s.count(), 0u);
    // The smallest subnormal's representative underflows to 0 and is replaced by it.
    EXPECT_NO_THROW(s.add(std::numeric_limits<double>::denorm_min()));
    EXPECT_EQ(s.quantile(0.5), std::numeric_limits<double>::denorm_min());
    // The largest finite double and the negated smallest normal magnitude are both accepted.
    EXPECT_NO_THROW(s.add(std::numeric_limits<double>::max()));
    EXPECT_NO_THROW(s.add(-std::numeric_limits<double>::min()));
}

TEST(DDSketch, StoreCapacityRefusesNewBinOnlyOnFullSign) {
    DDSketch s(0.01);
    // Bins 0 to 1023 fill the positive store to its 1024-bin limit.
    fill_positive_bins(s, 0, 1024);
    ASSERT_EQ(s.positive().size(), 1024u);
    const auto before = s.get_state();
    expect_throw_message<std::invalid_argument>(
        [&] { s.add(std::pow(1.01 / 0.99, 2000.5)); },
        "DDSketch: value range exceeds the bounded dense-store capacity");
    EXPECT_EQ(s.count(), before.count);
    // An existing bin, a zero and a negative value still fit, because the limit is per sign and
    // applies only to new bins. Memory then covers 1025 bins: 1024 positive and one negative.
    EXPECT_NO_THROW(s.add(std::pow(1.01 / 0.99, 10.5)));
    EXPECT_NO_THROW(s.add(0.0));
    EXPECT_NO_THROW(s.add(-5.0));
    EXPECT_EQ(s.memory_bytes(), 184u + 40u * 1025u);
}

TEST(DDSketch, WeightedAddChecks) {
    DDSketch s;
    // A weight above int64 max is refused before anything else, for a zero as well as for a bin.
    expect_throw_message<std::overflow_error>([&] { s.add(2.0, kMaxI64 + 1); },
                                              "DDSketch: count exceeds int64_t capacity");
    expect_throw_message<std::overflow_error>([&] { s.add(0.0, kMaxI64 + 1); },
                                              "DDSketch: count exceeds int64_t capacity");
    s.add(2.0, kMaxI64);
    expect_throw_message<std::overflow_error>([&] { s.add(2.0, kMaxI64); },
                                              "DDSketch: bin count overflow");
    s.add(0.0, kMaxI64);
    // The total is unsigned 64-bit, so two full int64 counters fit: 2 * (2^63 - 1) = 2^64 - 2.
    EXPECT_EQ(s.count(), 2 * kMaxI64);
    // Bin 3.0 is new and would hold 2, but adding 2 to a total of 2^64 - 2 would wrap it.
    expect_throw_message<std::overflow_error>([&] { s.add(3.0, 2); },
                                              "DDSketch: total count overflow");
    // The total could take one more count here, so it is the zero counter, already at int64 max,
    // that refuses.
    expect_throw_message<std::overflow_error>([&] { s.add(0.0, 1); },
                                              "DDSketch: zero count overflow");
    EXPECT_EQ(s.count(), 2 * kMaxI64);
    // The accuracy test precedes the count checks.
    expect_throw_message<std::invalid_argument>(
        [&] { s.add(kTooCoarse, kMaxI64); },
        "DDSketch: value magnitude too small to satisfy relative accuracy");
}

TEST(DDSketch, AddBatchIsAllOrNothing) {
    DDSketch s;
    // The NaN is skipped, so three of the four values are counted.
    const double ok[] = {1.0, 2.0, kNaN, 3.0};
    s.add_batch(ok, 4);
    EXPECT_EQ(s.count(), 3u);
    const double bad[] = {7.0, 8.0, kTooCoarse, 9.0};
    // The coarse subnormal comes third, after 7.0 and 8.0, yet neither of those two is kept.
    EXPECT_THROW(s.add_batch(bad, 4), std::invalid_argument);
    expect_same_contents(s, sketch_of({1.0, 2.0, 3.0}));
    // An empty batch with a null pointer changes nothing.
    s.add_batch(nullptr, 0);
    EXPECT_EQ(s.count(), 3u);
}

TEST(DDSketch, ResetKeepsAccuracy) {
    DDSketch s = sketch_of({-1.5, 0.0, 4.0}, 0.05);
    s.reset();
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.min(), 0.0);
    EXPECT_EQ(s.max(), 0.0);
    EXPECT_EQ(s.memory_bytes(), 184u);
    // reset clears counts, extremes and bins back to the empty size but keeps alpha, and the next
    // add sets min afresh to 7.0.
    EXPECT_EQ(s.alpha(), 0.05);
    s.add(7.0);
    EXPECT_EQ(s.min(), 7.0);
}

TEST(DenseStore, AddTracksIndexesAndRefuses) {
    // DenseStore is used alone here. An empty store reports min_index 0, and bins are kept in
    // index order, so after adding -3 and 5 the bin for 5 sits at position 1 with 2 + 1 = 3.
    DDSketch::DenseStore store;
    EXPECT_TRUE(store.empty());
    EXPECT_EQ(store.min_index(), 0);
    store.add(5, 2);
    store.add(-3, 1);
    store.add(5, 1);
    EXPECT_EQ(store.min_index(), -3);
    EXPECT_EQ(store.max_index(), 5);
    ASSERT_EQ(store.size(), 2u);
    EXPECT_EQ(store.bins()[1].count, 3);

    // Adding int64 max to a bin that already holds 3 must be refused.
    expect_throw_message<std::overflow_error>(
        [&] { store.add(5, static_cast<std::int64_t>(kMaxI64)); }, "DDSketch: bin count overflow");
    // New indexes from 100 upward fill the store to 1024 bins.
    for (std::int32_t i = 100; store.size() < 1024; ++i) store.add(i, 1);
    expect_throw_message<std::invalid_argument>(
        [&] { store.add(-100, 1); },
        "DDSketch: occupied bucket count exceeds bounded sparse-store capacity");
    // At the limit a new index is refused, yet an existing bin still grows: 3 + 1 = 4.
    store.add(5, 1);
    EXPECT_EQ(store.bins()[1].count, 4);
}

TEST(DenseStore, RefusesNonPositiveCounts) {
    DDSketch::DenseStore store;
    // Zero and negative counts are both refused and open no bin.
    for (std::int64_t count : {std::int64_t{0}, std::int64_t{-4}}) {
        expect_throw_message<std::invalid_argument>([&] { store.add(1, count); },
                                                    "DDSketch: bin count must be positive");
    }
    EXPECT_TRUE(store.empty());
}

// ---- bin lookup and bulk add ---------------------------------------------

// The bins a stream must produce, from bin_index alone, as a plain ordered map.
struct ReferenceBins {
    std::map<std::int32_t, std::int64_t> positive;
    std::map<std::int32_t, std::int64_t> negative;
};

// Counts each finite nonzero value once, in the map for its sign, under the bin_index of its
// magnitude. Zeros and non-finite values are skipped, since the sketch counts zeros apart and
// ignores non-finite values.
ReferenceBins reference_bins(const DDSketch& s, const std::vector<double>& values) {
    ReferenceBins ref;
    for (double v : values) {
        if (std::isfinite(v) && v != 0.0) {
            ++(v > 0.0 ? ref.positive : ref.negative)[s.bin_index(std::abs(v))];
        }
    }
    return ref;
}

void expect_bins(const DDSketch::StoreSnapshot& store,
                 const std::map<std::int32_t, std::int64_t>& expected) {
    // Rebuilds the snapshot's parallel index and count arrays as a map. A repeated index would
    // collapse into one key, and the size comparison below then catches it.
    const std::map<std::int32_t, std::int64_t> actual = [&] {
        std::map<std::int32_t, std::int64_t> bins;
        for (std::size_t k = 0; k < store.indexes.size(); ++k) {
            bins[store.indexes[k]] = store.counts[k];
        }
        return bins;
    }();
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(actual.size(), store.indexes.size()) << "an index occurs twice";
}

// Same contents and the same quantile answers, so the same representatives.
void expect_same_answers(const DDSketch& a, const DDSketch& b) {
    expect_same_contents(a, b);
    // The quantiles k/64 for k from 0 to 64 include both ends.
    for (int k = 0; k <= 64; ++k) {
        EXPECT_EQ(a.quantile(k / 64.0), b.quantile(k / 64.0)) << k;
    }
}

// Log-normal latencies over about 8 decades, with zeros, negative values and
// non-finite values mixed in.
std::vector<double> latency_stream(std::size_t n, std::uint64_t seed) {
    // Each position draws one latency and one raw number, so the seed fixes the whole stream.
    // Latencies have median 5 and sigma 2 and are clamped to 1e-3 .. 1e5. One value in 50 becomes
    // zero, one in 50 is negated, and one in 50 becomes non-finite: NaN at even positions and -inf
    // at odd ones.
    std::mt19937_64 rng(seed);
    std::lognormal_distribution<double> latency(std::log(5.0), 2.0);
    std::vector<double> values(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double v = std::clamp(latency(rng), 1e-3, 1e5);
        switch (rng() % 50) {
            case 0: values[k] = 0.0; break;
            case 1: values[k] = -v; break;
            case 2: values[k] = (k % 2 == 0) ? kNaN : -kInf; break;
            default: values[k] = v;
        }
    }
    return values;
}

TEST(DDSketchLookup, FindsEveryBinWhateverTheOrderBinsOpened) {
    // Bins open in a scrambled order on both signs, through the size where the
    // lookup table is first built and every size where it grows; after each
    // new bin an earlier value comes again and must find its own bin.
    const double gamma = 1.01 / 0.99;
    std::vector<double> opened;
    for (int k = 0; k < 1024; ++k) {
        // 389 and 601 are odd, so k * 389 mod 1024 visits each of 0..1023 once in a scrambled
        // order, and so does k * 601. Positive bins therefore run -512..511 and negative bins
        // -300..723, 1024 of each.
        opened.push_back(std::pow(gamma, (k * 389) % 1024 - 512 - 0.5));
        opened.push_back(-std::pow(gamma, (k * 601) % 1024 - 300 - 0.5));
    }
    DDSketch s;
    std::vector<double> added;
    for (std::size_t k = 0; k < opened.size(); ++k) {
        // opened[k / 2] and opened[k / 3] were opened earlier, so each repeat must find an
        // existing bin.
        for (double v : {opened[k], opened[k / 2], opened[k / 3]}) {
            s.add(v);
            added.push_back(v);
        }
    }
    const auto state = s.get_state();
    const ReferenceBins ref = reference_bins(s, added);
    expect_bins(state.positive, ref.positive);
    expect_bins(state.negative, ref.negative);
    // 2048 bins in all, 1024 on each sign.
    EXPECT_EQ(s.memory_bytes(), 184u + 40u * 2048u);
}

TEST(DDSketchBatch, EqualsSingleAddsFromEveryStartingState) {
    const std::vector<double> batch = latency_stream(20000, 1);
    // The merged start and its restored copy bring in stores built by merge and by set_state
    // before any batch runs.
    DDSketch merged = sketch_of({4.0, 5.0, 6.0, 7.0, 8.0, -9.0, 10.0, 11.0, 12.0});
    merged.merge(sketch_of({1.0, 2.0, 3.0, 30.0, 40.0, 50.0, -60.0, 70.0}));
    DDSketch restored;
    restored.set_state(merged.get_state());
    const std::vector<std::pair<const char*, DDSketch>> starts = {
        {"empty", DDSketch()},
        {"few bins", sketch_of({1.5, -2.0, 0.0})},
        {"many bins",
         [] {
             DDSketch s;
             for (double v : latency_stream(3000, 2)) s.add(v);
             return s;
         }()},
        {"merged", merged},
        {"restored", restored},
    };
    for (const auto& [name, start] : starts) {
        SCOPED_TRACE(name);
        // Each start is copied twice, so the batch and the single adds begin from identical
        // states.
        DDSketch bulk = start;
        bulk.add_batch(batch.data(), batch.size());
        DDSketch single = start;
        for (double v : batch) single.add(v);
        expect_same_answers(bulk, single);
    }
}

TEST(DDSketchBatch, RefusalsInLongBatchesComeInStreamOrderAndKeepNothing) {
    DDSketch s;
    // The full positive store holds bins 0..1023. The known values fall in bins 0..499 again,
    // while new_bin lands in bin 2001, outside the store.
    fill_positive_bins(s, 0, 1024);
    std::vector<double> known;
    known.reserve(500);
    for (int k = 0; k < 500; ++k) known.push_back(std::pow(1.01 / 0.99, k - 0.5));
    const double new_bin = std::pow(1.01 / 0.99, 2000.5);
    const auto before = s.get_state();

    // Places the two faulty values between two runs of the 500 known values, so the refusal comes
    // in the middle of a batch.
    auto batch_with = [&](std::initializer_list<double> tail) {
        std::vector<double> batch = known;
        batch.insert(batch.end(), tail);
        batch.insert(batch.end(), known.begin(), known.end());
        return batch;
    };
    const auto full_first = batch_with({new_bin, kTooCoarse});
    // Whichever fault comes first in the stream decides the message.
    expect_throw_message<std::invalid_argument>(
        [&] { s.add_batch(full_first.data(), full_first.size()); },
        "DDSketch: value range exceeds the bounded dense-store capacity");
    const auto coarse_first = batch_with({kTooCoarse, new_bin});
    expect_throw_message<std::invalid_argument>(
        [&] { s.add_batch(coarse_first.data(), coarse_first.size()); },
        "DDSketch: value magnitude too small to satisfy relative accuracy");
    // Neither refused batch leaves any of its 1000 known values counted.
    const auto after = s.get_state();
    EXPECT_EQ(after.count, before.count);
    EXPECT_EQ(after.positive.counts, before.positive.counts);
}

TEST(DDSketchBatch, CountersCloseToTheirLimitsAreStillChecked) {
    // Enough bins for the lookup table, and one bin 3 short of its limit.
    DDSketch s = sketch_of({1.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0});
    // There are now ten bins, and the total is 9 + (kMaxI64 - 3).
    s.add(2.0, kMaxI64 - 3);
    const double three_twos[] = {2.0, 2.0, 2.0};
    s.add_batch(three_twos, 3);
    // Three more twos bring that bin to exactly int64 max and the total to kMaxI64 + 9, so one
    // more two must be refused.
    EXPECT_EQ(s.count(), kMaxI64 + 9);
    const auto full = s.get_state();
    expect_throw_message<std::overflow_error>([&] { s.add_batch(three_twos, 1); },
                                              "DDSketch: bin count overflow");
    EXPECT_EQ(s.get_state().positive.counts, full.positive.counts);

    DDSketch zeros = sketch_of({1.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0});
    zeros.add(0.0, kMaxI64 - 1);
    // The first zero fills the zero counter and the second overflows it. Neither zero nor the 5.0
    // between them is kept, so the count stays 9 + kMaxI64 - 1.
    const double two_zeros[] = {0.0, 5.0, 0.0};
    expect_throw_message<std::overflow_error>([&] { zeros.add_batch(two_zeros, 3); },
                                              "DDSketch: zero count overflow");
    EXPECT_EQ(zeros.count(), kMaxI64 + 8);

    DDSketch total = sketch_of({1.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0});
    total.add(2.0, kMaxI64);
    total.add(11.0, kMaxI64 - 9);
    // 9 + kMaxI64 + kMaxI64 - 9 is 2^64 - 2, one below the unsigned maximum, so two fives overflow
    // the total while one fits.
    ASSERT_EQ(total.count(), std::numeric_limits<std::uint64_t>::max() - 1);
    const double two_fives[] = {5.0, 5.0};
    expect_throw_message<std::overflow_error>([&] { total.add_batch(two_fives, 2); },
                                              "DDSketch: total count overflow");
    total.add_batch(two_fives, 1);
    EXPECT_EQ(total.count(), std::numeric_limits<std::uint64_t>::max());
}

TEST(DDSketchLookup, MergedAndRestoredSketchesFindTheirBins) {
    std::vector<double> mine;
    std::vector<double> theirs;
    for (int i = 0; i < 30; ++i) {
        // mine covers bins 0..29 and theirs covers positive bins 20..49, overlapping in 20..29,
        // plus negative bins 0..29.
        mine.push_back(std::pow(1.01 / 0.99, i - 0.5));
        theirs.push_back(std::pow(1.01 / 0.99, i + 20 - 0.5));
        theirs.push_back(-std::pow(1.01 / 0.99, i - 0.5));
    }
    DDSketch merged;
    for (double v : mine) merged.add(v);
    DDSketch other;
    for (double v : theirs) other.add(v);
    merged.merge(other);
    // Restored over a sketch with many more bins, so that a lookup table kept
    // from before would point past the end of the restored stores.
    DDSketch restored;
    for (double v : latency_stream(3000, 3)) restored.add(v);
    restored.set_state(merged.get_state());

    std::vector<double> all = mine;
    all.insert(all.end(), theirs.begin(), theirs.end());
    DDSketch expected;
    // Three passes match the one pass already held by merged or restored, plus the single adds and
    // the batch below.
    for (int pass = 0; pass < 3; ++pass) {
        for (double v : all) expected.add(v);
    }
    for (DDSketch* s : {&merged, &restored}) {
        for (double v : all) s->add(v);
        s->add_batch(all.data(), all.size());
        expect_same_answers(*s, expected);
    }
}

// ---- merge ---------------------------------------------------------------

TEST(DDSketchMerge, RefusesDifferentAccuracyEvenWhenOtherIsEmpty) {
    DDSketch s = sketch_of({1.0});
    // An accuracy that differs by only 1e-12 is refused just as 0.02 is, and an empty other sketch
    // is no exception.
    for (double alpha : {0.02, 0.01 + 1e-12}) {
        expect_throw_message<std::invalid_argument>([&] { s.merge(DDSketch(alpha)); },
                                                    "DDSketch::merge: relative_accuracy mismatch");
    }
    EXPECT_EQ(s.count(), 1u);
}

TEST(DDSketchMerge, CombinesCountsAndExtremes) {
    DDSketch empty;
    empty.merge(sketch_of({2.0, 5.0}));
    expect_same_contents(empty, sketch_of({2.0, 5.0}));

    // Merging an empty sketch changes nothing. Later merges keep the outer extremes and end equal
    // to adding every value to one sketch.
    DDSketch s = sketch_of({1.0, 5.0});
    s.merge(DDSketch());
    expect_same_contents(s, sketch_of({1.0, 5.0}));
    s.merge(sketch_of({2.0, 3.0}));
    EXPECT_EQ(s.min(), 1.0);
    EXPECT_EQ(s.max(), 5.0);
    s.merge(sketch_of({-1.0, 10.0, 0.0}));
    expect_same_contents(s, sketch_of({1.0, 5.0, 2.0, 3.0, -1.0, 10.0, 0.0}));
}

TEST(DDSketchMerge, WithItselfDoublesCounts) {
    DDSketch s = sketch_of({-2.0, 0.0, 1.5, 3.0});
    const auto before = s.get_state();
    const double median = s.quantile(0.5);
    // Merging a sketch into itself must read the other side's counts as they stood. Each bin and
    // the zero count double, bin positions and the median stay put, and memory covers three bins,
    // two positive and one negative.
    s.merge(s);
    const auto after = s.get_state();
    EXPECT_EQ(after.count, 2 * before.count);
    EXPECT_EQ(after.zero_count, 2 * before.zero_count);
    EXPECT_EQ(after.positive.counts, (std::vector<std::int64_t>{2, 2}));
    EXPECT_EQ(after.positive.indexes, before.positive.indexes);
    EXPECT_EQ(s.quantile(0.5), median);
    EXPECT_EQ(s.min(), -2.0);
    EXPECT_EQ(s.memory_bytes(), 184u + 3u * 40u);
}

TEST(DDSketchMerge, FullStoreLeavesReceiverUnchanged) {
    DDSketch s;
    // 1000 bins plus 30 new ones from the other sketch would pass the 1024-bin limit. The negative
    // store, which the other sketch would also add to, stays empty too, so the refusal comes
    // before any store changes.
    fill_positive_bins(s, 0, 1000);
    DDSketch other;
    fill_positive_bins(other, 2000, 30);
    other.add(-3.0);
    const auto before = s.get_state();
    expect_throw_message<std::invalid_argument>(
        [&] { s.merge(other); },
        "DDSketch: occupied bucket count exceeds bounded sparse-store capacity");
    const auto after = s.get_state();
    EXPECT_EQ(after.positive.indexes, before.positive.indexes);
    EXPECT_EQ(after.count, before.count);
    EXPECT_TRUE(after.negative.empty);
}

TEST(DDSketchMerge, OverflowsAreCheckedBeforeAnyChange) {
    DDSketch zeros;
    zeros.add(0.0, kMaxI64);
    DDSketch more_zeros;
    more_zeros.add(0.0, 1);
    more_zeros.add(4.0, 1);
    // The 4.0 bin in more_zeros is not taken in when the zero count fails.
    expect_throw_message<std::overflow_error>([&] { zeros.merge(more_zeros); },
                                              "DDSketch: zero count overflow");
    EXPECT_EQ(zeros.count(), kMaxI64);
    EXPECT_TRUE(zeros.positive().empty());

    DDSketch bins;
    bins.add(4.0, kMaxI64);
    // Doubling a bin that holds int64 max overflows that bin.
    expect_throw_message<std::overflow_error>([&] { bins.merge(bins); },
                                              "DDSketch: bin count overflow");

    DDSketch total;
    total.add(4.0, kMaxI64);
    total.add(5.0, kMaxI64);
    DDSketch big;
    big.add(6.0, 2);
    // 2 * kMaxI64 + 2 is 2^64, one past the largest unsigned total.
    expect_throw_message<std::overflow_error>([&] { total.merge(big); },
                                              "DDSketch: total count overflow");
}

}  // namespace
}  // namespace torvane
