/*
 * Tests CountMinSketch construction limits, the exact cells a key lands in, the bounds on add and
 * estimate, merging, and restoring a table from saved values. The contents helper copies a
 * sketch's cells and total into a comparable value. sketch_of_keys fills a sketch over a key
 * range, counting each key as key % 7 + 1, so two sketches built over the same range agree cell
 * for cell. Every refusal is checked for its exception message and for a sketch left unchanged.
 * The restore cases are laid out so that the first failing check decides which message is thrown.
 */
#include "count_min_sketch.hpp"

#include <gtest/gtest.h>

#include "expect_throw.hpp"

#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvane {
namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Event key of the string "a": its 64-bit FNV-1a.
constexpr std::uint64_t kKeyOfA = 0xaf63dc4c8601ec8cULL;

// Holds copies rather than a view of the sketch, so a value taken before a call can be compared
// with one taken after it.
struct Contents {
    std::vector<std::int64_t> table;
    std::int64_t total;
    bool operator==(const Contents&) const = default;
};

Contents contents(const CountMinSketch& s) {
    // The span returned by table() is copied into a vector together with the total.
    return {{s.table().begin(), s.table().end()}, s.total_count()};
}

// Rows 0 .. rows - 1 of the table.
std::vector<std::int64_t> leading_rows(const CountMinSketch& s, std::uint64_t rows) {
    // The table is stored row by row, so the first rows * width cells are the leading rows. With
    // width 128 and 64 rows, that is the first 8192 cells.
    const auto t = s.table().first(rows * s.width());
    return {t.begin(), t.end()};
}

// Covers keys first through last - 1. Each key counts key % 7 + 1, so key 17 adds 4.
CountMinSketch sketch_of_keys(std::uint64_t width, std::uint64_t depth, std::uint64_t first,
                              std::uint64_t last) {
    CountMinSketch s(width, depth);
    for (std::uint64_t key = first; key < last; ++key) {
        s.add(key, static_cast<std::int64_t>(key % 7 + 1));
    }
    return s;
}

// ---- construction --------------------------------------------------------

struct RefusedSize {
    std::uint64_t width;
    std::uint64_t depth;
    const char* message;
    // Lets gtest print a failing case as "width x depth".
    friend std::ostream& operator<<(std::ostream& os, const RefusedSize& c) {
        return os << c.width << " x " << c.depth;
    }
};

class CountMinSketchRefusedSize : public ::testing::TestWithParam<RefusedSize> {};

// A 2^32 by 2^32 table could not be allocated, so the error has to come from the size check.
TEST_P(CountMinSketchRefusedSize, ThrowsBeforeAllocating) {
    const RefusedSize& c = GetParam();
    expect_throw_message<std::invalid_argument>([&] { CountMinSketch s(c.width, c.depth); },
                                                c.message);
}

constexpr const char* kZeroSize = "CountMinSketch: width and depth must be > 0";
constexpr const char* kTooLarge = "CountMinSketch: width * depth overflows size_t";

// The zero check runs before the product check, so 0 by kMaxU64 reports zero size. The products
// that wrap give 2^63 * 2 = 0, (2^63 + 1) * 2 = 2 and kMaxU64 * kMaxU64 = 1 modulo 2^64.
INSTANTIATE_TEST_SUITE_P(Sizes, CountMinSketchRefusedSize,
                         ::testing::Values(RefusedSize{0, 5, kZeroSize},
                                           RefusedSize{2048, 0, kZeroSize},
                                           RefusedSize{0, 0, kZeroSize},
                                           RefusedSize{0, kMaxU64, kZeroSize},
                                           RefusedSize{1ULL << 32, 1ULL << 32, kTooLarge},
                                           // Products that wrap to 0 and to a small number.
                                           RefusedSize{1ULL << 63, 2, kTooLarge},
                                           RefusedSize{kMaxU64, kMaxU64, kTooLarge},
                                           RefusedSize{(1ULL << 63) + 1, 2, kTooLarge}));

TEST(CountMinSketch, NewSketchIsEmpty) {
    const CountMinSketch s;
    EXPECT_EQ(s.width(), 2048u);
    EXPECT_EQ(s.depth(), 5u);
    EXPECT_EQ(s.total_count(), 0);
    // 82032 is 72 + 8 * 2048 * 5 + 8 * 5, the formula used again in ResetKeepsDimensions. For a 1
    // by 1 sketch it gives 72 + 8 + 8 = 88.
    EXPECT_EQ(s.memory_bytes(), 82032u);
    EXPECT_EQ(contents(s).table, std::vector<std::int64_t>(10240, 0));
    EXPECT_EQ(s.estimate(0), 0);
    EXPECT_EQ(s.estimate_string("a"), 0);
    EXPECT_EQ(CountMinSketch(1, 1).memory_bytes(), 88u);
}

// ---- cells ---------------------------------------------------------------

TEST(CountMinSketch, KeyZeroLandsInKnownColumns) {
    CountMinSketch s;
    s.add(0, 1);
    std::vector<std::int64_t> expected(10240, 0);
    const std::uint64_t columns[] = {392, 755, 961, 501, 1441};
    // One cell per row, at row * 2048 + column for the row's listed column.
    for (std::size_t row = 0; row < 5; ++row) expected[row * 2048 + columns[row]] = 1;
    EXPECT_EQ(contents(s).table, expected);
}

// A row maps its own seed to column 0, because fmix64(0) is 0.
TEST(CountMinSketch, RowSeedsAreTheFirstSplitMix64OutputsFrom42) {
    const std::uint64_t seeds[] = {0xbdd732262feb6e95ULL, 0x28efe333b266f103ULL,
                                   0x47526757130f9f52ULL, 0x581ce1ff0e4ae394ULL,
                                   0x09bc585a244823f2ULL};
    // Depth 65 goes past 64, and the first five rows must map the same seeds to column 0 at either
    // depth.
    for (std::uint64_t depth : {5u, 65u}) {
        CountMinSketch s(1000, depth);
        for (std::size_t row = 0; row < 5; ++row) {
            s.add(seeds[row], 1);
            // row * 1000 is column 0 of that row in a sketch of width 1000.
            EXPECT_EQ(s.table()[row * 1000], 1) << "depth " << depth << " row " << row;
        }
    }
}

TEST(CountMinSketch, StringUsesItsFnvAsKey) {
    CountMinSketch by_string;
    CountMinSketch by_key;
    by_string.add_string("a", 3);
    // kKeyOfA is the key that add_string("a") uses, so both sketches must end up with equal
    // contents.
    by_key.add(kKeyOfA, 3);
    EXPECT_EQ(contents(by_string), contents(by_key));
    EXPECT_EQ(by_key.estimate_string("a"), 3);
    EXPECT_EQ(by_string.estimate(kKeyOfA), 3);
}

// ---- add and estimate ----------------------------------------------------

TEST(CountMinSketch, CountsAccumulatePerKey) {
    CountMinSketch s;
    s.add(7, 3);
    s.add(7, 2);
    EXPECT_EQ(s.estimate(7), 5);
    EXPECT_EQ(s.total_count(), 5);
}

TEST(CountMinSketch, EstimatesLieBetweenTrueCountAndTotal) {
    const CountMinSketch s = sketch_of_keys(64, 4, 0, 1000);
    // Keys 1000 to 1199 were never added, so their true count is 0. Since all counts are positive,
    // no estimate can fall below the truth or rise above the total.
    for (std::uint64_t key = 0; key < 1200; ++key) {
        const std::int64_t truth = key < 1000 ? static_cast<std::int64_t>(key % 7 + 1) : 0;
        EXPECT_GE(s.estimate(key), truth) << key;
        EXPECT_LE(s.estimate(key), s.total_count()) << key;
    }
}

TEST(CountMinSketch, WidthOneEstimatesTheTotal) {
    const CountMinSketch s = sketch_of_keys(1, 3, 0, 50);
    // With width 1, every key shares each row's single cell, which holds the whole total, so every
    // row's minimum is the total.
    for (std::uint64_t key : {std::uint64_t{0}, std::uint64_t{49}, std::uint64_t{1000}, kMaxU64}) {
        EXPECT_EQ(s.estimate(key), s.total_count());
    }
}

TEST(CountMinSketch, RefusedAddsChangeNothing) {
    CountMinSketch s = sketch_of_keys(100, 3, 0, 20);
    const Contents before = contents(s);
    // Zero, a negative count and the int64 minimum are refused through both add and add_string.
    for (std::int64_t count :
         {std::int64_t{0}, std::int64_t{-4}, std::numeric_limits<std::int64_t>::min()}) {
        expect_throw_message<std::invalid_argument>([&] { s.add(1, count); },
                                                    "Event count must be strictly positive");
        expect_throw_message<std::invalid_argument>([&] { s.add_string("x", count); },
                                                    "Event count must be strictly positive");
    }
    EXPECT_EQ(contents(s), before);

    const std::int64_t room = kMaxI64 - s.total_count();
    // One unit more than the room, and also kMaxI64 itself, both overflow the total.
    expect_throw_message<std::overflow_error>([&] { s.add(1, room + 1); },
                                              "CountMinSketch: total_count overflow");
    expect_throw_message<std::overflow_error>([&] { s.add(1, kMaxI64); },
                                              "CountMinSketch: total_count overflow");
    EXPECT_EQ(contents(s), before);
    // Exactly the room fills the total to kMaxI64.
    s.add(1, room);
    EXPECT_EQ(s.total_count(), kMaxI64);
    // Key 1 already held 2 (1 % 7 + 1) from sketch_of_keys, so its estimate is room + 2.
    EXPECT_EQ(s.estimate(1), room + 2);
}

// Depths above 64 keep their cells in a heap buffer during an add; the rows
// they share with a smaller sketch must fill the same way.
TEST(CountMinSketch, DeepSketchesShareLeadingRowsWithShallowOnes) {
    const CountMinSketch shallow = sketch_of_keys(128, 64, 0, 3000);
    for (std::uint64_t depth : {65u, 130u}) {
        CountMinSketch deep = sketch_of_keys(128, depth, 0, 3000);
        EXPECT_EQ(leading_rows(deep, 64), contents(shallow).table) << depth;
        // Key 17 was added with 17 % 7 + 1 = 4, so the estimate cannot be lower.
        EXPECT_GE(deep.estimate(17), 17 % 7 + 1);
        // The deep sketch's first 64 rows equal the shallow table, and a minimum over more rows is
        // at most the minimum over those 64.
        EXPECT_LE(deep.estimate(17), shallow.estimate(17));

        const Contents before = contents(deep);
        // Refusals on a deep sketch must also leave every cell untouched.
        expect_throw_message<std::overflow_error>([&] { deep.add(1, kMaxI64); },
                                                  "CountMinSketch: total_count overflow");
        expect_throw_message<std::invalid_argument>([&] { deep.add(1, 0); },
                                                    "Event count must be strictly positive");
        EXPECT_EQ(contents(deep), before);
    }
}

TEST(CountMinSketch, ResetKeepsDimensions) {
    CountMinSketch s = sketch_of_keys(300, 7, 0, 500);
    s.reset();
    EXPECT_EQ(s.width(), 300u);
    EXPECT_EQ(s.depth(), 7u);
    // The same formula as the default sketch: 72 + 16800 + 56 = 16928 bytes. Reset keeps the
    // allocation size.
    EXPECT_EQ(s.memory_bytes(), 72u + 8u * 300u * 7u + 8u * 7u);
    EXPECT_EQ(contents(s), contents(CountMinSketch(300, 7)));
    s.add(5, 2);
    EXPECT_EQ(s.estimate(5), 2);
}

// ---- merge ---------------------------------------------------------------

TEST(CountMinSketchMerge, AddsTablesCellByCell) {
    // The ranges overlap on keys 300 to 499, so shared keys are summed in the same cells.
    CountMinSketch a = sketch_of_keys(64, 4, 0, 500);
    const CountMinSketch b = sketch_of_keys(64, 4, 300, 900);
    const Contents before = contents(a);
    a.merge(b);
    const Contents after = contents(a);
    EXPECT_EQ(after.total, before.total + b.total_count());
    for (std::size_t j = 0; j < after.table.size(); ++j) {
        ASSERT_EQ(after.table[j], before.table[j] + b.table()[j]) << j;
    }
    // The same as one sketch fed both streams.
    CountMinSketch both = sketch_of_keys(64, 4, 0, 500);
    for (std::uint64_t key = 300; key < 900; ++key) {
        both.add(key, static_cast<std::int64_t>(key % 7 + 1));
    }
    EXPECT_EQ(after, contents(both));
}

TEST(CountMinSketchMerge, WithItselfDoublesAndWithEmptyChangesNothing) {
    CountMinSketch s = sketch_of_keys(64, 3, 0, 100);
    const Contents before = contents(s);
    // Merging an empty sketch of the same size changes nothing.
    s.merge(CountMinSketch(64, 3));
    EXPECT_EQ(contents(s), before);
    // The sketch is passed as its own argument. Every cell and the total must come out exactly
    // doubled.
    s.merge(s);
    const Contents doubled = contents(s);
    EXPECT_EQ(doubled.total, 2 * before.total);
    for (std::size_t j = 0; j < before.table.size(); ++j) {
        ASSERT_EQ(doubled.table[j], 2 * before.table[j]);
    }
}

TEST(CountMinSketchMerge, RefusalsChangeNothing) {
    CountMinSketch s = sketch_of_keys(2048, 5, 0, 10);
    const Contents before = contents(s);
    for (auto [width, depth] :
         {std::pair<std::uint64_t, std::uint64_t>{1024, 5}, {2048, 4}, {2048, 6}}) {
        const CountMinSketch other(width, depth);
        expect_throw_message<std::invalid_argument>(
            [&] { s.merge(other); }, "CountMinSketch::merge: width and depth must match");
    }
    CountMinSketch big;
    // big's total is one unit more than s has room for.
    big.add(12345, kMaxI64 - s.total_count() + 1);
    expect_throw_message<std::overflow_error>([&] { s.merge(big); },
                                              "CountMinSketch: total_count overflow during merge");
    EXPECT_EQ(contents(s), before);

    CountMinSketch fits;
    // Exactly the room, so the merged total reaches kMaxI64.
    fits.add(12345, kMaxI64 - s.total_count());
    s.merge(fits);
    EXPECT_EQ(s.total_count(), kMaxI64);
}

// ---- restore -------------------------------------------------------------

TEST(CountMinSketchRestore, ReplacesTableAndTotal) {
    CountMinSketch s(2, 2);
    // Both rows, {2, 3} and {0, 5}, sum to the total of 5.
    const std::vector<std::int64_t> table = {2, 3, 0, 5};
    s.restore_table(2, 2, 5, table);
    EXPECT_EQ(contents(s), (Contents{table, 5}));
    // Later adds continue from the restored total: 5 + 1 = 6.
    s.add(9, 1);
    EXPECT_EQ(s.total_count(), 6);

    CountMinSketch own = sketch_of_keys(64, 3, 0, 100);
    const Contents before = contents(own);
    // The sketch's own table span is the source while it is being restored, and the contents must
    // still come out unchanged.
    own.restore_table(64, 3, own.total_count(), own.table());
    EXPECT_EQ(contents(own), before);

    // A full row of the largest counters is accepted.
    CountMinSketch one(1, 2);
    // Each one-cell row holds kMaxI64, equal to the total, so each row's sum matches.
    one.restore_table(1, 2, kMaxI64, std::vector<std::int64_t>{kMaxI64, kMaxI64});
    EXPECT_EQ(one.estimate(0), kMaxI64);
}

struct RefusedTable {
    std::uint64_t width;
    std::uint64_t depth;
    std::int64_t total;
    std::vector<std::int64_t> table;
    const char* message;
    // Failing cases are labelled by their expected message.
    friend std::ostream& operator<<(std::ostream& os, const RefusedTable& c) {
        return os << c.message;
    }
};

class CountMinSketchRestoreRefusal : public ::testing::TestWithParam<RefusedTable> {};

// Each case also breaks a later check, so the first check must win.
TEST_P(CountMinSketchRestoreRefusal, LeavesSketchAsItWas) {
    const RefusedTable& c = GetParam();
    // The starting state is a 2 by 2 sketch with key 4 counted 3.
    CountMinSketch s(2, 2);
    s.add(4, 3);
    const Contents before = contents(s);
    expect_throw_message<std::invalid_argument>(
        [&] { s.restore_table(c.width, c.depth, c.total, c.table); }, c.message);
    EXPECT_EQ(contents(s), before);
}

constexpr const char* kDimensions =
    "Cannot restore state into CountMinSketch with different dimensions";
constexpr const char* kSize = "Cannot restore state: table size mismatch";
constexpr const char* kNegativeTotal = "Cannot restore state with negative total_count";
constexpr const char* kNegativeCount = "Cannot restore state with negative counts in CMS table";
constexpr const char* kOverflowingRow = "Cannot restore state with overflowing CMS row";
constexpr const char* kRowSum = "Cannot restore state whose CMS row sums differ from total_count";

// The cases trace the check order. A dimension mismatch (width 3, then depth 1) is caught before a
// table of 3 or 5 cells, which is caught before the total of -1. In {kMaxI64, 1, -1, 0}, row 0
// overflows before row 1's -1 is reached, and swapping the first two cells gives the same result.
// {2, 2, -1, 6} fails on row 0's sum of 4. {2, 3, 1, -1} passes row 0 with 5 and then meets the
// -1. {2, 3, 1, 1} fails on row 1's sum of 2.
INSTANTIATE_TEST_SUITE_P(
    InCheckOrder, CountMinSketchRestoreRefusal,
    ::testing::Values(RefusedTable{3, 2, -1, {1}, kDimensions},
                      RefusedTable{2, 1, -1, {1}, kDimensions},
                      RefusedTable{2, 2, -1, {1, 2, 3}, kSize},
                      RefusedTable{2, 2, -1, {1, 2, 3, 4, 5}, kSize},
                      RefusedTable{2, 2, -1, {-1, 0, 0, 0}, kNegativeTotal},
                      // Within a row, counters are checked in order before the row sum.
                      RefusedTable{2, 2, 5, {6, -1, 7, 7}, kNegativeCount},
                      RefusedTable{2, 2, 5, {kMaxI64, 1, -1, 0}, kOverflowingRow},
                      RefusedTable{2, 2, 5, {1, kMaxI64, -1, 0}, kOverflowingRow},
                      // Row 0 is checked completely, sum included, before row 1.
                      RefusedTable{2, 2, 5, {2, 2, -1, 6}, kRowSum},
                      RefusedTable{2, 2, 5, {2, 3, 1, -1}, kNegativeCount},
                      RefusedTable{2, 2, 5, {2, 3, 1, 1}, kRowSum}));

}  // namespace
}  // namespace torvane
