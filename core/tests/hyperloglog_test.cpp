/*
 * Tests a HyperLogLog sketch of precision p, which keeps 2^p one-byte registers. The tests check
 * how a 64-bit hash chooses a register and a rank, and that adding items only raises registers.
 * They check where the estimate switches between the raw formula and linear counting. They also
 * check that merge and restore refuse bad input without changing any state. Helpers build sketches
 * from integer ranges or set registers directly through restore_registers. Because registers can
 * be set directly, the estimate tests can place a sketch at an exact harmonic sum instead of
 * searching for items that reach it.
 */
#include "hyperloglog.hpp"

#include <gtest/gtest.h>

#include "expect_throw.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace torvane {
namespace {

// Copies the registers into an owned vector so that whole states compare with EXPECT_EQ and stay
// fixed while the sketch keeps changing.
std::vector<std::uint8_t> registers_of(const HyperLogLog& h) {
    return {h.registers().begin(), h.registers().end()};
}

// Adds every integer in the half-open range [first, last). Overlapping ranges feed shared items,
// which the merge test relies on.
HyperLogLog sketch_of_range(std::uint8_t precision, std::uint64_t first, std::uint64_t last) {
    HyperLogLog h(precision);
    for (std::uint64_t id = first; id < last; ++id) h.add_int(id);
    return h;
}

// Passes the same precision to the constructor and to restore_registers, because restore refuses a
// precision that differs from the sketch's own.
HyperLogLog restored(std::uint8_t precision, const std::vector<std::uint8_t>& registers) {
    HyperLogLog h(precision);
    h.restore_registers(precision, registers);
    return h;
}

// Registers of precision p whose terms 2^-r sum exactly to z: one zero register
// per unit of z, one register per set bit of its fraction, then terms split in
// halves until there are 2^p of them. No term is finer than the last bit of z,
// so every partial sum is a multiple of that bit below 2z, and exact.
std::vector<std::uint8_t> registers_summing_to(std::uint8_t p, double z) {
    // The sum is built from powers of two, one per register. For z = 3.25 at p = 4 (m = 16) this
    // gives 3 zero registers and one rank-2 term. Halving then turns that term into 2 rank-3, then
    // 4 rank-4, then 8 rank-5 terms. Five of those split into 10 rank-6 terms, which reaches 16
    // registers. The sum is 3 + 3/32 + 10/64 = 3.25.
    const std::size_t m = std::size_t{1} << p;
    // The finest rank is capped at 65 - p, the highest rank a register can reach. It is also
    // capped at the rank of z's last mantissa bit, so halving never makes a term that double
    // arithmetic cannot add exactly.
    const int finest = std::min(65 - p, std::numeric_limits<double>::digits - 1 - std::ilogb(z));
    const auto zeros = static_cast<std::size_t>(z);
    std::vector<std::size_t> terms_of_rank(static_cast<std::size_t>(finest) + 1, 0);
    // Each power 2^-r that still fits in the fraction is taken greedily, so each rank gets at most
    // one term from this pass.
    double fraction = z - static_cast<double>(zeros);
    std::size_t terms = zeros;
    for (int r = 1; r <= finest; ++r) {
        if (fraction >= std::ldexp(1.0, -r)) {
            fraction -= std::ldexp(1.0, -r);
            ++terms_of_rank[static_cast<std::size_t>(r)];
            ++terms;
        }
    }
    // A nonzero remainder would mean z had bits finer than the cap allows, and the registers would
    // not sum to z.
    EXPECT_EQ(fraction, 0.0);
    // Splitting one 2^-r term into two 2^-(r+1) terms keeps the sum and adds one register. The
    // loop never splits into a rank past the finest one, and it stops as soon as there are m
    // registers.
    for (std::size_t r = 1; r + 1 < terms_of_rank.size() && terms < m; ++r) {
        const std::size_t split = std::min(terms_of_rank[r], m - terms);
        terms_of_rank[r] -= split;
        terms_of_rank[r + 1] += 2 * split;
        terms += split;
    }
    // This fails if z needs more than m terms, or if the finest rank runs out before m is reached.
    // In either case the vector would not match the sketch size.
    EXPECT_EQ(terms, m);
    // Zero registers come first, then ranks in ascending order. Restore needs exactly m registers
    // but does not depend on their order.
    std::vector<std::uint8_t> registers(zeros, 0);
    for (std::size_t r = 1; r < terms_of_rank.size(); ++r) {
        registers.insert(registers.end(), terms_of_rank[r], static_cast<std::uint8_t>(r));
    }
    return registers;
}

// ---- where a hash lands --------------------------------------------------

struct UpdateCase {
    std::uint64_t hash;
    std::uint8_t precision;
    std::uint32_t index;
    std::uint8_t rank;
    friend std::ostream& operator<<(std::ostream& os, const UpdateCase& c) {
        return os << std::hex << c.hash << std::dec << " at p=" << int{c.precision};
    }
};

class RegisterUpdateTest : public ::testing::TestWithParam<UpdateCase> {};

// The index is the top p bits of the hash. The rank is the position, counting from 1, of the first
// set bit among the remaining 64 - p bits. For 1 << 50 at p = 14, bit 50 is the lowest index bit,
// so the index is 1, and with no remaining bit set the rank is 51.
TEST_P(RegisterUpdateTest, TopBitsIndexAndRemainingBitsRank) {
    const UpdateCase& c = GetParam();
    const RegisterUpdate update = register_update(c.hash, c.precision);
    EXPECT_EQ(update.index, c.index);
    EXPECT_EQ(update.rank, c.rank);
}

// The last case is item_hash("a") from the hashing vectors. Its top nibble 8 is the index, and the
// next bits 0010 give rank 3.
INSTANTIATE_TEST_SUITE_P(Hashes, RegisterUpdateTest,
                         ::testing::Values(
                             // Remaining bits all zero: the rank tops out at 65 - p.
                             UpdateCase{0, 4, 0, 61}, UpdateCase{0, 18, 0, 47},
                             UpdateCase{0xf000000000000000ULL, 4, 15, 61},
                             UpdateCase{1ULL << 50, 14, 1, 51},
                             // Highest remaining bit set: rank 1; lowest bit only: rank 64 - p.
                             UpdateCase{1ULL << 49, 14, 0, 1}, UpdateCase{1, 14, 0, 50},
                             UpdateCase{~0ULL, 18, 262143, 1},
                             UpdateCase{0x82a2a958a9bece5bULL, 4, 8, 3}));

// ---- construction, add, reset ---------------------------------------------

TEST(HyperLogLog, ConstructorRefusesPrecisionOutsideRange) {
    // 3 and 19 lie just outside [4, 18], and 0 and 255 are the ends of the uint8_t range.
    for (int p : {0, 3, 19, 255}) {
        expect_throw_message<std::invalid_argument>(
            [&] { HyperLogLog h(static_cast<std::uint8_t>(p)); },
            "HyperLogLog: precision must be in [4, 18]");
    }
}

TEST(HyperLogLog, RegistersStartAtZeroAndAreSizedByPrecision) {
    // m = 2^p, and memory_bytes reports one byte per register.
    for (auto [p, m] : {std::pair<std::uint8_t, std::uint32_t>{4, 16}, {14, 16384}, {18, 262144}}) {
        const HyperLogLog h(p);
        EXPECT_EQ(h.precision(), p);
        EXPECT_EQ(h.register_count(), m);
        EXPECT_EQ(h.memory_bytes(), m);
        EXPECT_EQ(registers_of(h), std::vector<std::uint8_t>(m, 0));
        EXPECT_EQ(h.estimate(), 0.0);
    }
    EXPECT_EQ(HyperLogLog().precision(), 14);
}

// The default precision is 14. The top 14 bits of item_hash("") (0xefd0...) give 15348, and the
// next bits 00000 1 give rank 6. For the integer 0 (0x7bd3...) the top bits give 7924, and the
// next bit is set, so the rank is 1.
TEST(HyperLogLog, ItemsLandInKnownRegisters) {
    HyperLogLog h;
    h.add_string("");
    std::vector<std::uint8_t> expected(16384, 0);
    expected[15348] = 6;
    EXPECT_EQ(registers_of(h), expected);
    h.add_int(0);
    expected[7924] = 1;
    EXPECT_EQ(registers_of(h), expected);
}

TEST(HyperLogLog, IntegerAndItsLittleEndianBytesAreOneItem) {
    HyperLogLog by_int(10);
    HyperLogLog by_bytes(10);
    by_int.add_int(0x0102030405060708ULL);
    by_bytes.add_string(std::string_view("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(registers_of(by_int), registers_of(by_bytes));
}

// Only one of 16384 registers is nonzero, so the estimate is linear counting, m * ln(m / empty),
// which is about 1.00003.
TEST(HyperLogLog, RepeatedItemChangesNothing) {
    HyperLogLog h;
    h.add_string("user-1");
    const auto once = registers_of(h);
    EXPECT_DOUBLE_EQ(h.estimate(), 16384.0 * std::log(16384.0 / 16383.0));
    h.add_string("user-1");
    EXPECT_EQ(registers_of(h), once);
}

// ASSERT stops at the first register that falls and reports the item id that caused it.
TEST(HyperLogLog, RegistersOnlyRise) {
    HyperLogLog h(4);
    std::vector<std::uint8_t> previous = registers_of(h);
    for (std::uint64_t id = 0; id < 2000; ++id) {
        h.add_int(id);
        const auto now = registers_of(h);
        for (std::size_t j = 0; j < now.size(); ++j) ASSERT_GE(now[j], previous[j]) << id;
        previous = now;
    }
}

TEST(HyperLogLog, ResetKeepsPrecision) {
    HyperLogLog h = sketch_of_range(12, 0, 5000);
    h.reset();
    EXPECT_EQ(h.precision(), 12);
    EXPECT_EQ(registers_of(h), registers_of(HyperLogLog(12)));
    EXPECT_EQ(h.estimate(), 0.0);
}

// ---- estimate ------------------------------------------------------------

struct AlphaCase {
    std::uint8_t precision;
    double alpha;
    friend std::ostream& operator<<(std::ostream& os, const AlphaCase& c) {
        return os << "p=" << int{c.precision};
    }
};

class AlphaTest : public ::testing::TestWithParam<AlphaCase> {};

// With every register at 1 no register is empty, so the raw estimate
// 2 * alpha * m is returned although it lies below 2.5 * m.
TEST_P(AlphaTest, RawEstimateWithoutEmptyRegisters) {
    // All registers at 1 give a harmonic sum of m/2. So the raw value alpha * m^2 / (m/2) is
    // exactly 2 * alpha * m, which exposes alpha for each precision.
    const auto [p, alpha] = GetParam();
    const double m = std::ldexp(1.0, p);
    const HyperLogLog h = restored(p, std::vector<std::uint8_t>(std::size_t{1} << p, 1));
    EXPECT_DOUBLE_EQ(h.estimate(), 2.0 * alpha * m);
}

INSTANTIATE_TEST_SUITE_P(Precisions, AlphaTest,
                         ::testing::Values(AlphaCase{4, 0.673}, AlphaCase{5, 0.697},
                                           AlphaCase{6, 0.709},
                                           AlphaCase{7, 0.7213 / (1 + 1.079 / 128)},
                                           AlphaCase{14, 0.7213 / (1 + 1.079 / 16384)}));

class LinearCountingBoundaryTest : public ::testing::TestWithParam<int> {};

TEST_P(LinearCountingBoundaryTest, RawOfExactlyTwoAndAHalfMUsesLinearCounting) {
    const auto p = static_cast<std::uint8_t>(GetParam());
    const double m = std::ldexp(1.0, p);
    // scaled_alpha is alpha * m^2. z is chosen so that the raw estimate scaled_alpha / z is
    // exactly 2.5 * m, and the ASSERT confirms that the rounding does not move it off that value.
    const double scaled_alpha = 0.7213 / (1 + 1.079 / m) * m * m;
    const double z = scaled_alpha / (2.5 * m);
    ASSERT_EQ(scaled_alpha / z, 2.5 * m);
    // z is about 0.29 * m, so about 0.29 * m registers are zero. At a raw value of exactly 2.5 * m
    // the sketch must still take the linear-counting branch.
    const auto at_bound = registers_summing_to(p, z);
    const auto empty = static_cast<double>(std::count(at_bound.begin(), at_bound.end(), 0));
    EXPECT_DOUBLE_EQ(restored(p, at_bound).estimate(), m * std::log(m / empty));

    // One step more of raw, still with empty registers: raw is returned.
    const double z_below = std::nextafter(z, 0.0);
    const HyperLogLog above = restored(p, registers_summing_to(p, z_below));
    EXPECT_GT(above.estimate(), 2.5 * m);
    // The comparison is exact rather than DOUBLE_EQ, so the raw estimate must be computed as
    // scaled_alpha divided by the register sum, bit for bit.
    EXPECT_EQ(above.estimate(), scaled_alpha / z_below);
}

// 7 is the lowest precision that uses the 0.7213 formula for alpha, and 18 is the highest
// precision allowed.
INSTANTIATE_TEST_SUITE_P(Precisions, LinearCountingBoundaryTest, ::testing::Values(7, 10, 14, 18));

// ---- merge ---------------------------------------------------------------

TEST(HyperLogLogMerge, EqualsSketchOfBothStreams) {
    // Items 2000 to 2999 are fed to both sketches. The merged registers still equal a single
    // sketch of 0 to 5999, so the overlap does not raise anything.
    HyperLogLog a = sketch_of_range(10, 0, 3000);
    a.merge(sketch_of_range(10, 2000, 6000));
    EXPECT_EQ(registers_of(a), registers_of(sketch_of_range(10, 0, 6000)));

    const auto before = registers_of(a);
    // Merging a sketch with itself, where the argument aliases the receiver, and merging an empty
    // sketch both leave the registers as they were.
    a.merge(a);
    EXPECT_EQ(registers_of(a), before);
    a.merge(HyperLogLog(10));
    EXPECT_EQ(registers_of(a), before);
}

TEST(HyperLogLogMerge, RefusesPrecisionMismatch) {
    HyperLogLog a = sketch_of_range(10, 0, 100);
    const auto before = registers_of(a);
    // The refusal must come before any register changes, which the next check verifies.
    expect_throw_message<std::invalid_argument>([&] { a.merge(sketch_of_range(12, 0, 100)); },
                                                "HyperLogLog::merge: precision mismatch");
    EXPECT_EQ(registers_of(a), before);
}

// ---- restore -------------------------------------------------------------

TEST(HyperLogLogRestore, AcceptsRanksUpToTheTopAndRoundTrips) {
    // 51 is 65 - 14, the top rank at p = 14, and it is accepted. The refusal cases show that 52 is
    // refused.
    std::vector<std::uint8_t> registers(16384, 0);
    registers[0] = 51;
    registers[16383] = 3;
    const HyperLogLog h = restored(14, registers);
    EXPECT_EQ(registers_of(h), registers);

    HyperLogLog copy = sketch_of_range(14, 0, 1000);
    const auto before = registers_of(copy);
    // The argument is the sketch's own register span, so restore must work when its source aliases
    // its destination.
    copy.restore_registers(14, copy.registers());
    EXPECT_EQ(registers_of(copy), before);
}

struct RefusedRestore {
    std::uint8_t precision;
    std::size_t size;
    std::uint8_t bad_value;
    const char* message;
    friend std::ostream& operator<<(std::ostream& os, const RefusedRestore& c) {
        return os << c.message;
    }
};

class HyperLogLogRestoreRefusal : public ::testing::TestWithParam<RefusedRestore> {};

// Each case also breaks every later check, so the first check must win.
TEST_P(HyperLogLogRestoreRefusal, LeavesRegistersAsTheyWere) {
    const RefusedRestore& c = GetParam();
    HyperLogLog h = sketch_of_range(14, 0, 1000);
    const auto before = registers_of(h);
    std::vector<std::uint8_t> registers(c.size, 0);
    // Every case has a size of at least one. The bad value goes into the last register, so the
    // value check would only see it after scanning the rest.
    registers.back() = c.bad_value;
    expect_throw_message<std::invalid_argument>(
        [&] { h.restore_registers(c.precision, registers); }, c.message);
    EXPECT_EQ(registers_of(h), before);
}

// Each case breaks every check that comes after its own. 52 is one above the top rank for p = 14,
// and 255 is above it at every precision.
INSTANTIATE_TEST_SUITE_P(
    InCheckOrder, HyperLogLogRestoreRefusal,
    ::testing::Values(
        RefusedRestore{13, 8192, 255, "Cannot restore state with mismatched precision"},
        RefusedRestore{14, 16383, 255, "Cannot restore state with mismatched register count"},
        RefusedRestore{14, 16385, 255, "Cannot restore state with mismatched register count"},
        RefusedRestore{14, 16384, 52, "Cannot restore state with invalid register values"},
        RefusedRestore{14, 16384, 255, "Cannot restore state with invalid register values"}));

}  // namespace
}  // namespace torvane
