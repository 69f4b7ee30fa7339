#include "binary_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crc32c.hpp"

namespace torvane {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Crc32c, GivesTheStandardCheckValue) {
    EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
    EXPECT_EQ(crc32c_by_table(bytes_of("123456789")), 0xE3069283u);
    EXPECT_EQ(crc32c(std::vector<std::uint8_t>{}), 0u);
    static_assert(crc32c(std::span<const std::uint8_t>{}) == 0u);
}

TEST(Crc32c, ContinuesAcrossPiecesOfAnyLength) {
    const auto text = bytes_of("the quick brown fox jumps over the lazy dog, twice over");
    const std::uint32_t whole = crc32c(text);
    for (std::size_t split = 0; split <= text.size(); ++split) {
        const std::span<const std::uint8_t> all(text);
        EXPECT_EQ(crc32c(all.subspan(split), crc32c(all.first(split))), whole) << split;
    }
}

TEST(Crc32c, TheInstructionAgreesWithTheTable) {
#ifdef TORVANE_CRC32C_INSTRUCTION
    if (!has_crc32c_instruction()) GTEST_SKIP() << "no SSE 4.2 on this machine";
    std::vector<std::uint8_t> data(300);
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 151 + 7);
    const std::span<const std::uint8_t> all(data);
    for (std::size_t start = 0; start < 9; ++start) {
        for (std::size_t n = 0; n + start <= data.size(); n += 13) {
            const auto part = all.subspan(start, n);
            EXPECT_EQ(crc32c_by_instruction(part, 0x1234u), crc32c_by_table(part, 0x1234u));
        }
    }
#else
    GTEST_SKIP() << "no CRC-32C instruction on this architecture";
#endif
}

StreamLog busy_log() {
    StreamLog log(0.5, 4, 3, 2);
    for (const double value : {3.0, -3.0, 0.0, 40.0}) log.add_latency(value);
    log.add_event(std::uint64_t{7}, 2);
    log.add_unique("ann");
    return log;
}

template <typename Sketch>
void expect_round_trip(const Sketch& sketch) {
    const auto bytes = to_bytes(sketch);
    EXPECT_EQ(to_bytes(from_bytes<Sketch>(bytes)), bytes);
}

TEST(BinaryState, EveryClassRestoresToItself) {
    DDSketch sketch(0.02);
    for (const double value : {1.0, -2.0, 0.0, 1e300}) sketch.add(value);
    expect_round_trip(DDSketch());
    expect_round_trip(sketch);
    HyperLogLog uniques(12);
    for (std::uint64_t id = 0; id < 1000; ++id) uniques.add_int(id);
    expect_round_trip(HyperLogLog(4));
    expect_round_trip(uniques);
    CountMinSketch events(100, 3);
    events.add_string("x", 5);
    expect_round_trip(CountMinSketch(1, 1));
    expect_round_trip(events);
    expect_round_trip(StreamLog());
    expect_round_trip(busy_log());
}

TEST(BinaryState, ZeroArraysCostOneByteEach) {
    EXPECT_LT(to_bytes(StreamLog(0.01, 18, 2048, 500)).size(), 1000u);
}

template <typename Sketch>
std::string refusal(const std::vector<std::uint8_t>& bytes) {
    try {
        (void)from_bytes<Sketch>(bytes);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "accepted";
}

TEST(BinaryState, RefusesEveryTruncationAndExtension) {
    const auto bytes = to_bytes(busy_log());
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(refusal<StreamLog>(cut).rfind("Cannot load binary state: ", 0), 0u) << n;
    }
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(refusal<StreamLog>(longer).rfind("Cannot load binary state: extended", 0), 0u);
}

TEST(BinaryState, RefusesEverySingleBitFlip) {
    const auto bytes = to_bytes(busy_log());
    for (std::size_t bit = 0; bit < 8 * bytes.size(); ++bit) {
        auto flipped = bytes;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_NE(refusal<StreamLog>(flipped), "accepted") << bit;
    }
}

TEST(BinaryState, RefusesAStateOfAnotherKind) {
    EXPECT_EQ(refusal<DDSketch>(to_bytes(HyperLogLog(4))),
              "Cannot load binary state: it holds a HyperLogLog, not a DDSketch");
}

}  // namespace
}  // namespace torvane
