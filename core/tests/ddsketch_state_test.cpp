/*
 * Tests exporting a DDSketch as a State and loading one back with set_state. It covers the bins of
 * a known sketch, the tolerance on alpha, each reason a restore is refused, and how the sketch
 * reports extremes that lie outside its bins. store_of and state_of build states by hand so that
 * one field can be broken at a time. They take the store bounds from the first and last index and
 * the count from the zero count plus every bin count. Each refusal must leave the target sketch
 * equal to a freshly built copy of its starting values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ddsketch.hpp"
#include "ddsketch_support.hpp"
#include "expect_throw.hpp"

namespace torvane {
namespace {

TEST(DDSketchState, ExportOfNewAndFilledSketch) {
    const auto empty = DDSketch().get_state();
    EXPECT_EQ(empty.alpha, 0.01);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_TRUE(empty.positive.empty && empty.negative.empty);
    EXPECT_TRUE(empty.positive.indexes.empty());

    // -2.0 is stored in the negative store at index 35, the same index that 2.0 takes in the
    // positive store.
    const DDSketch s = sketch_of({1.5, 2.0, 3.0, -2.0});
    const auto state = s.get_state();
    EXPECT_EQ(state.positive.indexes, (std::vector<std::int32_t>{21, 35, 55}));
    EXPECT_EQ(state.positive.counts, (std::vector<std::int64_t>{1, 1, 1}));
    EXPECT_EQ(state.positive.min_index, 21);
    EXPECT_EQ(state.positive.max_index, 55);
    EXPECT_EQ(state.negative.indexes, (std::vector<std::int32_t>{35}));

    // The target starts with other values, including a zero, and set_state must replace all of
    // them.
    DDSketch restored = sketch_of({9.0, 0.0});
    restored.set_state(state);
    expect_same_contents(restored, s);
    EXPECT_EQ(restored.memory_bytes(), s.memory_bytes());
    EXPECT_EQ(restored.quantile(0.3), s.quantile(0.3));

    // After the empty state is restored, memory drops to 184 bytes, so the earlier bins' storage
    // is not kept.
    restored.set_state(empty);
    EXPECT_EQ(restored.count(), 0u);
    EXPECT_EQ(restored.memory_bytes(), 184u);
}

TEST(DDSketchState, AlphaTolerance) {
    DDSketch s;
    auto state = sketch_of({2.0}).get_state();
    // An offset of 5e-10 is accepted and the sketch keeps its own alpha of exactly 0.01. An offset
    // of 2e-9 is refused.
    state.alpha = 0.01 + 5e-10;
    s.set_state(state);
    EXPECT_EQ(s.count(), 1u);
    EXPECT_EQ(s.alpha(), 0.01);
    state.alpha = 0.01 + 2e-9;
    expect_throw_message<std::invalid_argument>([&] { s.set_state(state); },
                                                "Cannot restore state with mismatched alpha");
}

DDSketch::StoreSnapshot store_of(std::vector<std::int32_t> indexes,
                                 std::vector<std::int64_t> counts) {
    DDSketch::StoreSnapshot store;
    // The store counts as empty only when both lists are empty, so unequal lists can be tested.
    store.empty = indexes.empty() && counts.empty();
    store.min_index = indexes.empty() ? 0 : indexes.front();
    store.max_index = indexes.empty() ? 0 : indexes.back();
    store.indexes = std::move(indexes);
    store.counts = std::move(counts);
    return store;
}

DDSketch::State state_of(DDSketch::StoreSnapshot positive, DDSketch::StoreSnapshot negative = {},
                         std::int64_t zeros = 0) {
    DDSketch::State state;
    state.alpha = 0.01;
    state.zero_count = zeros;
    state.positive = std::move(positive);
    state.negative = std::move(negative);
    // The sum is taken in uint64_t, so cases that set counts or the zero count after this point
    // keep whatever count this computed.
    auto total = static_cast<std::uint64_t>(zeros);
    for (auto c : state.positive.counts) total += static_cast<std::uint64_t>(c);
    for (auto c : state.negative.counts) total += static_cast<std::uint64_t>(c);
    state.count = total;
    // Finite extremes with min below max, so only the cases that set min or max break the extrema
    // check.
    state.min = -1.0;
    state.max = 1.0;
    return state;
}

struct RefusedState {
    const char* name;
    DDSketch::State state;
    const char* message;
};

std::vector<RefusedState> refused_states() {
    std::vector<RefusedState> cases;
    auto add = [&](const char* name, DDSketch::State state, const char* message) {
        cases.push_back({name, std::move(state), message});
    };
    add("negative zeros", state_of({}, {}, -1), "Cannot restore state with negative zero_count");
    add("decreasing", state_of(store_of({3, 1, 5}, {1, 1, 1})),
        "DDSketch restored indexes must be strictly increasing");
    add("repeated", state_of(store_of({2, 2}, {1, 1})),
        "DDSketch restored indexes must be strictly increasing");
    // Both a repeated index and a zero count. The ordering message shows that order is checked
    // first.
    add("order before count", state_of(store_of({5, 5}, {1, 0})),
        "DDSketch restored indexes must be strictly increasing");
    add("zero count", state_of(store_of({5, 6}, {1, 0})),
        "DDSketch restored bin counts must be positive");
    std::vector<std::int32_t> many(1025);
    for (std::int32_t i = 0; i < 1025; ++i) many[static_cast<std::size_t>(i)] = i;
    // 1025 distinct bins, each counted once, get the same size message as lists of unequal length.
    add("too many bins", state_of(store_of(many, std::vector<std::int64_t>(1025, 1))),
        "DDSketch store has an invalid bounded size");
    {
        auto s = state_of(store_of({1, 2}, {1}));
        add("unequal lengths", s, "DDSketch store has an invalid bounded size");
    }
    {
        auto s = state_of({});
        s.negative.empty = false;
        add("not empty without bins", s, "DDSketch store has an invalid bounded size");
    }
    {
        auto s = state_of(store_of({4}, {1}));
        s.positive.empty = true;
        add("empty with bins", s, "Empty DDSketch store must not contain bins");
    }
    {
        auto s = state_of(store_of({7}, {1}));
        s.positive.min_index = 7;
        s.positive.max_index = 3;
        add("min above max", s, "Cannot restore state with min_index > max_index");
    }
    {
        auto s = state_of(store_of({5, 9}, {1, 1}));
        s.positive.min_index = 4;
        add("min not first", s, "DDSketch min/max indexes must reference positive bins");
    }
    {
        const auto m = static_cast<std::int64_t>(kMaxI64);
        // The bins alone sum to 3 * kMaxI64, past even the uint64 range.
        auto s = state_of(store_of({1, 2, 3}, {m, m, m}));
        add("bin totals", s, "DDSketch bin totals overflow");
    }
    {
        const auto m = static_cast<std::int64_t>(kMaxI64);
        DDSketch::State s = state_of({});
        // The bins sum to kMaxI64 + 3. Adding the zero count of kMaxI64 gives 2^64 + 1, past the
        // range of the uint64_t count.
        s.zero_count = m;
        s.positive = store_of({1, 2}, {m, 1});
        s.negative = store_of({1}, {2});
        add("count overflows", s, "DDSketch restored count overflows");
    }
    {
        auto s = state_of(store_of({1}, {1}));
        // Count one more than the single bin's 1.
        s.count += 1;
        add("count mismatch", s, "DDSketch restored bins do not sum to count");
    }
    {
        auto s = state_of(store_of({1}, {1}));
        s.min = kNaN;
        add("nan min", s, "DDSketch restored extrema are invalid");
    }
    {
        auto s = state_of(store_of({1}, {1}));
        s.min = 5.0;
        s.max = 3.0;
        add("min above max value", s, "DDSketch restored extrema are invalid");
    }
    {
        auto s = state_of({});
        // An infinite max is refused even for an empty state, while the next test shows finite
        // extremes in any order accepted.
        s.max = kInf;
        add("infinite max when empty", s, "DDSketch restored extrema are invalid");
    }
    return cases;
}

TEST(DDSketchState, RefusalsLeaveSketchUnchanged) {
    // Each case runs on a fresh sketch, and SCOPED_TRACE names the case in any failure.
    for (const auto& c : refused_states()) {
        SCOPED_TRACE(c.name);
        DDSketch s = sketch_of({-4.0, 0.0, 2.0});
        expect_throw_message<std::invalid_argument>([&] { s.set_state(c.state); }, c.message);
        expect_same_contents(s, sketch_of({-4.0, 0.0, 2.0}));
    }
}

TEST(DDSketchState, EmptyStateKeepsAnyFiniteExtremesUntilNextAdd) {
    DDSketch s;
    auto state = state_of({});
    state.min = 5.0;
    state.max = -3.0;
    s.set_state(state);
    EXPECT_EQ(s.min(), 5.0);
    EXPECT_EQ(s.max(), -3.0);
    // With no values, the quantile is 0.0 whatever the restored extremes are.
    EXPECT_EQ(s.quantile(0.5), 0.0);
    s.add(2.0);
    EXPECT_EQ(s.min(), 2.0);
    EXPECT_EQ(s.max(), 2.0);
}

TEST(DDSketchState, SketchesBuiltByAddsAndMergesHaveTheirExtremesInTheOuterBins) {
    DDSketch merged = sketch_of({-4.0, 7.5});
    merged.merge(sketch_of({0.0, 1e300}));
    // Covers both zeros, single values of either sign, the extremes of the double range, a sketch
    // built with 0.5 as a second argument, and a merge.
    for (const DDSketch& s :
         {DDSketch(), sketch_of({0.0}), sketch_of({-0.0}), sketch_of({2.0}),
          sketch_of({-5.0, -1.0}), sketch_of({-4.0, 0.0, 2.0}),
          sketch_of({1e-300, 1.7976931348623157e308}), sketch_of({3.0, 1.0, 9.0}, 0.5), merged}) {
        EXPECT_TRUE(s.extremes_lie_in_outer_bins()) << s.min() << " " << s.max();
    }
}

TEST(DDSketchState, SetStateKeepsExtremesOutsideTheBinsAndTheSketchSaysSo) {
    // The bin index of 100.0 puts a single bin far from the extremes that the cases set.
    const std::int32_t hundred = DDSketch().bin_index(100.0);
    struct Case {
        const char* name;
        DDSketch::State state;
    };
    const auto with_extremes = [](DDSketch::State state, double min, double max) {
        state.min = min;
        state.max = max;
        return state;
    };
    // Each state places min or max where no outer bin or zero count could hold it. set_state
    // accepts every one, and the sketch must report that its extremes are not in the outer bins.
    const Case cases[] = {
        {"zeros alone above zero", with_extremes(state_of({}, {}, 1), 5.0, 5.0)},
        {"max far below the only bin", with_extremes(state_of(store_of({hundred}, {1})), 0.5, 0.5)},
        {"negative extremes of a positive bin",
         with_extremes(state_of(store_of({hundred}, {1})), -1.0, -1.0)},
        {"max in a lower bin", with_extremes(sketch_of({-4.0, 0.0, 2.0}).get_state(), -4.0, 1.0)},
        {"min below the zeros", with_extremes(sketch_of({0.0, 2.0}).get_state(), -1.0, 2.0)},
        {"max above the zeros", with_extremes(sketch_of({-2.0, 0.0}).get_state(), -2.0, 1.0)},
        {"min in a lower negative bin",
         with_extremes(sketch_of({-4.0, -2.0}).get_state(), -2.0, -2.0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DDSketch s;
        s.set_state(c.state);
        EXPECT_FALSE(s.extremes_lie_in_outer_bins());
    }
}

TEST(DDSketchState, RoundTripPreservesStoreIndexes) {
    DDSketch s = sketch_of({-0.25, -8.0, 0.0, 1.0, 1e6});
    DDSketch t;
    t.set_state(s.get_state());
    const auto a = s.get_state();
    const auto b = t.get_state();
    // Compares store bounds that expect_same_contents may not cover.
    EXPECT_EQ(a.positive.min_index, b.positive.min_index);
    EXPECT_EQ(a.negative.max_index, b.negative.max_index);
    expect_same_contents(s, t);
}

}  // namespace
}  // namespace torvane
