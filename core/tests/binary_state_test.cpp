/*
 * Tests the CRC-32C checksum and the binary state format built on it. The checksum must give the
 * standard check value, chain across any split of its input, and give the same results from the
 * instruction and folding paths as from the table. Every sketch class must serialize back to the
 * same bytes after a round trip. Truncated, extended, bit-flipped or wrongly typed states must be
 * refused. Edited states are resealed with a fresh checksum so that they reach the checks behind
 * it. load_bytes must either replace the target's contents or leave them exactly as they were.
 */
#include "binary_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "crc32c.hpp"

namespace torvane {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Crc32c, GivesTheStandardCheckValue) {
    EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
    EXPECT_EQ(crc32c_by_table(bytes_of("123456789")), 0xE3069283u);
    // An empty input gives 0, which lets 0 serve as the starting value for chaining.
    EXPECT_EQ(crc32c(std::vector<std::uint8_t>{}), 0u);
    static_assert(crc32c(std::span<const std::uint8_t>{}) == 0u);
}

TEST(Crc32c, ContinuesAcrossPiecesOfAnyLength) {
    const auto text = bytes_of("the quick brown fox jumps over the lazy dog, twice over");
    const std::uint32_t whole = crc32c(text);
    for (std::size_t split = 0; split <= text.size(); ++split) {
        const std::span<const std::uint8_t> all(text);
        // The checksum of the prefix is passed as the previous value for the rest. At split 0 the
        // prefix is empty, and at split text.size() the rest is empty; both ends must still match
        // the whole.
        EXPECT_EQ(crc32c(all.subspan(split), crc32c(all.first(split))), whole) << split;
    }
}

TEST(Crc32c, TheInstructionAgreesWithTheTable) {
#ifdef TORVANE_CRC32C_INSTRUCTION
    if (!has_crc32c_instruction()) GTEST_SKIP() << "no SSE 4.2 on this machine";
    std::vector<std::uint8_t> data(300);
    // Each value is truncated to a byte, so the bytes vary without a generator: k = 2 gives 309,
    // stored as 53.
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 151 + 7);
    const std::span<const std::uint8_t> all(data);
    // Start offsets 0 to 8 cover every alignment within an 8-byte word. Lengths step by 13 from 0,
    // so they fall on both sides of word and block edges.
    for (std::size_t start = 0; start < 9; ++start) {
        for (std::size_t n = 0; n + start <= data.size(); n += 13) {
            const auto part = all.subspan(start, n);
            // A nonzero previous value checks that chaining is handled the same way by both paths.
            EXPECT_EQ(crc32c_by_instruction(part, 0x1234u), crc32c_by_table(part, 0x1234u));
        }
    }
#else
    GTEST_SKIP() << "no CRC-32C instruction on this architecture";
#endif
}

#ifdef TORVANE_CRC32C_INSTRUCTION
// The faster checksums, each beside the table: long enough for several rounds
// of the three interleaved streams (1,536 bytes) and of the folding (256
// bytes), at every offset within a word and at lengths on both sides of each
// round's end.
struct Crc32cPath {
    const char* name;
    bool (*available)();
    std::uint32_t (*crc)(std::span<const std::uint8_t>, std::uint32_t);
};

class FastCrc32c : public ::testing::TestWithParam<Crc32cPath> {};

TEST_P(FastCrc32c, AgreesWithTheTable) {
    if (!GetParam().available()) GTEST_SKIP() << "not supported by this machine";
    constexpr std::size_t round = 256;
    // Rounds of 256 bytes divide three stream blocks evenly, so lengths near each multiple of
    // `round` also sit near the ends of stream rounds.
    static_assert(3 * crc32c_detail::kStreamBlock % round == 0);
    std::mt19937_64 random(20261215);
    std::vector<std::uint8_t> data(24 * round + 64);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    const std::span<const std::uint8_t> all(data);
    std::vector<std::size_t> lengths;
    for (std::size_t rounds = 1; rounds <= 24; ++rounds) {
        // Lengths straddle each round end: for rounds = 1 they are 247, 255, 256, 257, 264 and
        // 273.
        for (const std::size_t n : {rounds * round - 9, rounds * round - 1, rounds * round,
                                    rounds * round + 1, rounds * round + 8, rounds * round + 17}) {
            lengths.push_back(n);
        }
    }
    // The bound keeps every part inside the data: start is at most 7 and n at most size - 9.
    for (int k = 0; k < 200; ++k) lengths.push_back(random() % (data.size() - 8));
    for (const std::size_t n : lengths) {
        const std::size_t start = random() % 8;
        const auto part = all.subspan(start, n);
        const auto previous = static_cast<std::uint32_t>(random());
        EXPECT_EQ(GetParam().crc(part, previous), crc32c_by_table(part, previous))
            << "start " << start << ", " << n << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FastCrc32c,
    ::testing::Values(Crc32cPath{"interleaved_instructions", has_crc32c_instruction,
                                 [](std::span<const std::uint8_t> bytes, std::uint32_t previous) {
                                     return crc32c_by_instruction(bytes, previous);
                                 }},
                      Crc32cPath{"folding", has_crc32c_folding,
                                 [](std::span<const std::uint8_t> bytes, std::uint32_t previous) {
                                     return crc32c_by_folding(bytes, previous);
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

StreamLog busy_log() {
    // Small settings (accuracy 0.5, precision 4, a 3 x 2 table) keep the state short enough for
    // the byte-by-byte tests below. The latencies fill the positive, negative and zero counts, so
    // total_events is 4 + 2 = 6.
    StreamLog log(0.5, 4, 3, 2);
    for (const double value : {3.0, -3.0, 0.0, 40.0}) log.add_latency(value);
    log.add_event(std::uint64_t{7}, 2);
    log.add_unique("ann");
    return log;
}

template <typename Sketch>
void expect_round_trip(const Sketch& sketch) {
    const auto bytes = to_bytes(sketch);
    // Re-serializing and comparing bytes checks every field without needing an equality operator
    // on the sketches.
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
    // The raw contents would be 262,144 registers and 2048 x 500 eight-byte counters, yet the
    // state must stay under 1000 bytes.
    EXPECT_LT(to_bytes(StreamLog(0.01, 18, 2048, 500)).size(), 1000u);
}

template <typename Sketch>
std::string refusal(const std::vector<std::uint8_t>& bytes) {
    // Only invalid_argument is turned into its message. Any other exception escapes and fails the
    // calling test.
    try {
        (void)from_bytes<Sketch>(bytes);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "accepted";
}

TEST(BinaryState, RefusesEveryTruncationAndExtension) {
    const auto bytes = to_bytes(busy_log());
    // Every proper prefix, including the empty one, must be refused with the common message
    // prefix. rfind(..., 0) == 0 tests for that prefix.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const std::vector<std::uint8_t> cut(bytes.begin(),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(refusal<StreamLog>(cut).rfind("Cannot load binary state: ", 0), 0u) << n;
    }
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_EQ(refusal<StreamLog>(longer).rfind("Cannot load binary state: extended", 0), 0u);
}

TEST(BinaryState, RefusesEverySingleBitFlip) {
    const auto bytes = to_bytes(busy_log());
    // Every bit of every byte is flipped in turn, including bits of the checksum itself.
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

// The checksum of a state edited on purpose, so that the edit reaches the
// checks behind it.
std::vector<std::uint8_t> resealed(std::vector<std::uint8_t> bytes) {
    // The checksum covers everything except its own last 4 bytes. It is stored low byte first.
    const std::uint32_t crc = crc32c(std::span(bytes).first(bytes.size() - 4));
    for (std::size_t k = 0; k < 4; ++k)
        bytes[bytes.size() - 4 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
    return bytes;
}

// The last counters of the last row, which end where the checksum begins, in
// the dense and in the sparse form alike.
std::vector<std::uint8_t> with_last_counters(std::vector<std::uint8_t> bytes,
                                             std::initializer_list<std::int64_t> counters) {
    // Each counter takes 8 bytes just before the checksum: two counters start 20 bytes from the
    // end. They are written low byte first, so -1 becomes eight 0xff bytes.
    std::size_t at = bytes.size() - 4 - 8 * counters.size();
    for (const std::int64_t counter : counters) {
        for (std::size_t k = 0; k < 8; ++k) {
            bytes[at++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(counter) >> (8 * k));
        }
    }
    return resealed(std::move(bytes));
}

struct LoadCase {
    const char* name;
    std::vector<std::uint8_t> (*edit)(std::vector<std::uint8_t>);
    const char* refusal;  // nullptr: accepted
};

const LoadCase kLoadCases[] = {
    {"as written", [](std::vector<std::uint8_t> bytes) { return bytes; }, nullptr},
    {"negative counter",
     [](std::vector<std::uint8_t> bytes) { return with_last_counters(std::move(bytes), {-1}); },
     "Cannot restore state with negative counts in CMS table"},
    {"row sum other than the total",
     [](std::vector<std::uint8_t> bytes) { return with_last_counters(std::move(bytes), {3}); },
     "Cannot restore state whose CMS row sums differ from total_count"},
    {"overflowing row",
     [](std::vector<std::uint8_t> bytes) {
         // Each counter alone is valid, but two of them summed in one row exceed the int64 range.
         constexpr auto most = std::numeric_limits<std::int64_t>::max();
         return with_last_counters(std::move(bytes), {most, most});
     },
     "Cannot restore state with overflowing CMS row"},
};

// A state loaded into an object that holds other contents: restored in place
// when the table has the same dimensions, rebuilt when not, and left exactly as
// it was by a refusal, whichever check refuses.
class LoadBytes : public ::testing::TestWithParam<std::tuple<LoadCase, bool>> {};

template <typename Sketch>
void expect_loaded(Sketch target, const Sketch& source, const LoadCase& edit) {
    const auto bytes = edit.edit(to_bytes(source));
    const auto before = to_bytes(target);
    if (edit.refusal == nullptr) {
        load_bytes(target, bytes);
        // An accepted load must reproduce the source's bytes exactly, so the target's differing
        // settings are replaced as well.
        EXPECT_EQ(to_bytes(target), bytes);
        return;
    }
    try {
        load_bytes(target, bytes);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), edit.refusal);
    }
    EXPECT_EQ(to_bytes(target), before);
}

TEST_P(LoadBytes, StreamLog) {
    const auto& [edit, same_dimensions] = GetParam();
    // Depth 2 matches the source's 3 x 2 table and takes the in-place path, while depth 4 forces a
    // rebuild. The accuracy and precision differ from the source either way.
    StreamLog target(0.25, 6, 3, same_dimensions ? 2 : 4);
    for (const double value : {7.0, 8.0}) target.add_latency(value);
    target.add_event("other", 5);
    target.add_unique("bob");
    // busy_log() holds one event of count 2 in a table of 3 x 2: the last
    // counter of each row is 0 or 2.
    expect_loaded(target, busy_log(), edit);
}

TEST_P(LoadBytes, CountMinSketch) {
    const auto& [edit, same_dimensions] = GetParam();
    CountMinSketch target(3, same_dimensions ? 2 : 5);
    target.add_string("other", 5);
    CountMinSketch source(3, 2);
    source.add(7, 2);
    expect_loaded(target, source, edit);
}

INSTANTIATE_TEST_SUITE_P(Edits, LoadBytes,
                         ::testing::Combine(::testing::ValuesIn(kLoadCases), ::testing::Bool()),
                         [](const auto& info) {
                             std::string name =
                                 std::string(std::get<0>(info.param).name) +
                                 (std::get<1>(info.param) ? " in place" : " rebuilt");
                             // Spaces are replaced because gtest parameter names may hold only
                             // letters, digits and underscores.
                             for (char& c : name) c = (c == ' ') ? '_' : c;
                             return name;
                         });

TEST(LoadBytes, RefusesATotalThatDisagreesAfterTheTableHasPassed) {
    auto bytes = to_bytes(busy_log());
    // After resealing, the checksum and the event table pass. Only the total now disagrees, by 1,
    // with the latency count plus the event total.
    bytes[24] = static_cast<std::uint8_t>(bytes[24] + 1);  // the total section's value
    StreamLog target(0.5, 4, 3, 2);
    target.add_event("other", 5);
    const auto before = to_bytes(target);
    EXPECT_THROW(load_bytes(target, resealed(bytes)), std::invalid_argument);
    // The refusal comes after the table check has passed, yet the target must still be unchanged.
    EXPECT_EQ(to_bytes(target), before);
}

}  // namespace
}  // namespace torvane
