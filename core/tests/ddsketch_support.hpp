/*
 * Shared helpers for the DDSketch tests: limit and non-finite constants, a check that two sketches
 * hold the same counts, extremes and bins on both signs by comparing their get_state snapshots,
 * and a builder that adds a list of values one at a time to a new sketch of the given accuracy.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>

#include "ddsketch.hpp"

namespace torvane {

// The int64 maximum held as unsigned, so a test can pass one past it as a weight without signed
// overflow.
inline constexpr std::uint64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline void expect_same_contents(const DDSketch& a, const DDSketch& b) {
    const auto sa = a.get_state();
    const auto sb = b.get_state();
    EXPECT_EQ(sa.count, sb.count);
    EXPECT_EQ(sa.zero_count, sb.zero_count);
    EXPECT_EQ(sa.min, sb.min);
    EXPECT_EQ(sa.max, sb.max);
    EXPECT_EQ(sa.positive.indexes, sb.positive.indexes);
    EXPECT_EQ(sa.positive.counts, sb.positive.counts);
    EXPECT_EQ(sa.negative.indexes, sb.negative.indexes);
    EXPECT_EQ(sa.negative.counts, sb.negative.counts);
}

inline DDSketch sketch_of(std::initializer_list<double> values, double alpha = 0.01) {
    DDSketch s(alpha);
    for (double v : values) s.add(v);
    return s;
}

}  // namespace torvane
