/*
 * Tests FrequentEvents, a bounded counter of named events that keeps at most capacity names. When
 * another name would not fit, it subtracts the smallest candidate count from every candidate and
 * reports each kept name with lower and upper bounds one maximum error apart. A Stream helper
 * keeps exact counts beside the sketch, so expect_guarantee can check the bounds, the error limit
 * total / (capacity + 1) and that every heavy enough name is listed, over adversarial streams and
 * over chains and trees of merges. Further tests cover the 256-byte cut of names at character
 * boundaries and the binary state: round trips, all-or-nothing loads, and refusals of truncated,
 * extended, bit-flipped and hand-built faulty states.
 */
#include "frequent_events.hpp"

#include <gtest/gtest.h>

#include "binary_state.hpp"
#include "crc32c.hpp"
#include "expect_throw.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace torvane {
namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

using Exact = std::map<std::string, std::int64_t>;
using Item = FrequentEvents::Item;

// Adds (name, weight) to the sketch and to the exact counts.
struct Stream {
    Exact exact;
    // The signed sum of all weights, compared with the sketch's own total.
    std::int64_t total = 0;

    void add(FrequentEvents& sketch, const std::string& name, std::int64_t weight = 1) {
        sketch.add(name, weight);
        exact[name] += weight;
        total += weight;
    }
};

// The guarantee, against exact counts: the error within total / (capacity + 1),
// each listed name's count within its bounds, and every name counted more than
// the error listed.
void expect_guarantee(const FrequentEvents& sketch, const Exact& exact, std::int64_t total) {
    ASSERT_EQ(sketch.total(), total);
    const auto error = sketch.maximum_error();
    const auto slots = static_cast<std::int64_t>(sketch.capacity()) + 1;
    EXPECT_GE(error, 0);
    // The bound divides by capacity + 1 because each subtraction takes its amount from capacity +
    // 1 candidates at once, as the test with three candidates for capacity 2 shows.
    EXPECT_LE(error, total / slots);
    EXPECT_LE(sketch.size(), sketch.capacity());
    std::map<std::string, Item> listed;
    // Listed items are keyed by name so each can be looked up in the exact counts. A listed name
    // missing from those counts fails at once.
    for (const Item& item : sketch.items()) listed.emplace(item.name, item);
    for (const auto& [name, item] : listed) {
        const auto found = exact.find(name);
        ASSERT_NE(found, exact.end()) << name;
        EXPECT_LE(item.lower, found->second) << name;
        EXPECT_GE(item.upper, found->second) << name;
        EXPECT_EQ(item.upper - item.lower, error) << name;
    }
    // Only names counted above the error must be listed; lighter ones may have been dropped.
    for (const auto& [name, count] : exact) {
        if (count > error) {
            EXPECT_TRUE(listed.contains(name)) << name << " counted " << count;
        }
    }
}

// The serialized bytes cover the whole state, so equal bytes mean equal sketches.
std::vector<std::uint8_t> state(const FrequentEvents& sketch) { return to_bytes(sketch); }

// ---- settings and refusals -------------------------------------------------

TEST(FrequentEvents, RefusesACapacityOutOfRange) {
    // Zero and one past kMaxCapacity are refused, while kMaxCapacity itself is accepted.
    for (const std::size_t capacity : {std::size_t{0}, FrequentEvents::kMaxCapacity + 1}) {
        expect_throw_message<std::invalid_argument>(
            [&] { (void)FrequentEvents(capacity); },
            "FrequentEvents: capacity must be between 1 and 1048576");
    }
    EXPECT_EQ(FrequentEvents(FrequentEvents::kMaxCapacity).capacity(),
              FrequentEvents::kMaxCapacity);
}

TEST(FrequentEvents, ARefusedAddChangesNothing) {
    FrequentEvents sketch(2);
    // The total is kMaxI64 - 3, so a weight of 4 would pass int64 max and a weight of 3 reaches it
    // exactly.
    sketch.add("a", kMaxI64 - 5);
    sketch.add("b", 2);
    const auto before = state(sketch);
    for (const std::int64_t weight : {std::int64_t{0}, std::int64_t{-1}, -kMaxI64}) {
        expect_throw_message<std::invalid_argument>([&] { sketch.add("c", weight); },
                                                    "FrequentEvents: count must be >= 1");
    }
    expect_throw_message<std::overflow_error>([&] { sketch.add("c", 4); },
                                              "FrequentEvents: total overflow");
    // Byte-equal state after every refusal shows nothing moved.
    EXPECT_EQ(state(sketch), before);
    sketch.add("c", 3);
    EXPECT_EQ(sketch.total(), kMaxI64);
}

TEST(FrequentEvents, ARefusedMergeChangesNothing) {
    FrequentEvents sketch(3);
    // kMaxI64 - 1 + 2 passes int64 max, and a capacity of 4 against 3 is refused.
    sketch.add("a", kMaxI64 - 1);
    const auto before = state(sketch);
    FrequentEvents other(3);
    other.add("b", 2);
    expect_throw_message<std::overflow_error>([&] { sketch.merge(other); },
                                              "FrequentEvents: total overflow during merge");
    expect_throw_message<std::invalid_argument>([&] { sketch.merge(FrequentEvents(4)); },
                                                "FrequentEvents::merge: capacities must match");
    EXPECT_EQ(state(sketch), before);
}

// ---- counting -------------------------------------------------------------------

TEST(FrequentEvents, CountsExactlyWhileTheNamesFit) {
    FrequentEvents sketch(3);
    sketch.add("b", 2);
    sketch.add("a");
    sketch.add("c", 2);
    sketch.add("a", 4);
    // Three names in capacity 3 never force a subtraction, so the error is 0 and the bounds equal
    // the counts. Items rank by count, then by name, which is why b comes before c when both hold
    // 2.
    EXPECT_EQ(sketch.maximum_error(), 0);
    EXPECT_EQ(sketch.items(), (std::vector<Item>{{"a", 5, 5}, {"b", 2, 2}, {"c", 2, 2}}));
}

TEST(FrequentEvents, TakesTheSmallestCandidateFromEveryCounter) {
    FrequentEvents sketch(2);
    sketch.add("a", 5);
    sketch.add("b", 3);
    sketch.add("c", 2);  // 2 from each of the three: c is gone
    EXPECT_EQ(sketch.items(), (std::vector<Item>{{"a", 3, 5}, {"b", 1, 3}}));
    sketch.add("d", 4);  // 1 from each: b is gone, d keeps 3
    EXPECT_EQ(sketch.items(), (std::vector<Item>{{"d", 3, 6}, {"a", 2, 5}}));
    // The error is 2 + 1, the sum of the two amounts subtracted, and each upper bound is its lower
    // bound plus 3.
    EXPECT_EQ(sketch.maximum_error(), 3);
    EXPECT_EQ(sketch.total(), 14);
}

TEST(FrequentEvents, RanksTiesByName) {
    FrequentEvents sketch(4);
    // All four names tie at 2 until c gets one more; the rest then follow in name order, not in
    // insertion order.
    for (const char* name : {"d", "b", "c", "a"}) sketch.add(name, 2);
    sketch.add("c");
    std::vector<std::string> names;
    for (const Item& item : sketch.items()) names.push_back(item.name);
    EXPECT_EQ(names, (std::vector<std::string>{"c", "a", "b", "d"}));
}

TEST(FrequentEvents, TheSameStreamGivesTheSameState) {
    const auto run = [] {
        FrequentEvents sketch(5);
        // Two runs of the same 10000 adds, with weights 1 to 3, must give byte-equal states.
        for (int i = 0; i < 10000; ++i)
            sketch.add("n" + std::to_string((i * 7919) % 37), i % 3 + 1);
        return sketch;
    };
    const FrequentEvents first = run();
    EXPECT_EQ(state(run()), state(first));
    // Copy assignment over a sketch of another capacity, and copy construction, must both
    // reproduce the state exactly.
    FrequentEvents copy(1);
    copy = first;
    EXPECT_EQ(state(copy), state(first));
    copy.add("n1");  // the copy's ranking is its own
    EXPECT_EQ(state(FrequentEvents(first)), state(first));
    EXPECT_NE(state(copy), state(first));
}

// ---- the guarantee on adversarial streams ------------------------------------------

struct StreamCase {
    const char* name;
    // Where the heavy names come: before, after or among the singletons.
    std::function<void(Stream&, FrequentEvents&)> feed;
};

constexpr int kSingletons = 1'000'000;
const std::vector<std::string> kHeavy = {"heavy-a", "heavy-b", "heavy-c"};

void singletons(Stream& stream, FrequentEvents& sketch, int first, int last) {
    for (int i = first; i < last; ++i) stream.add(sketch, "single-" + std::to_string(i));
}

void heavy(Stream& stream, FrequentEvents& sketch, int repeats) {
    for (int r = 0; r < repeats; ++r) {
        for (const auto& name : kHeavy) stream.add(sketch, name);
    }
}

class FrequentEventsStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FrequentEventsStream, KeepsTheGuaranteeAndListsTheHeavyNames) {
    // Capacity 16 gives 17 candidates. A name counted more than total / 17 exceeds the error
    // bound, so the guarantee alone forces it to be listed, and the check below confirms each
    // heavy name is that heavy.
    FrequentEvents sketch(16);
    Stream stream;
    GetParam().feed(stream, sketch);
    expect_guarantee(sketch, stream.exact, stream.total);
    for (const auto& name : kHeavy) {
        ASSERT_GT(stream.exact[name] * 17, stream.total) << "not heavy enough: " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Adversarial, FrequentEventsStream,
    ::testing::Values(StreamCase{"heavy_first",
                                 [](Stream& s, FrequentEvents& f) {
                                     // 300,000 heavy events followed by 1,000,000 singletons give
                                     // a total of 1.3 million. Each heavy name has 100,000, and
                                     // 100,000 * 17 = 1.7 million is above that total.
                                     heavy(s, f, 100'000);
                                     singletons(s, f, 0, kSingletons);
                                 }},
                      StreamCase{"heavy_last",
                                 [](Stream& s, FrequentEvents& f) {
                                     singletons(s, f, 0, kSingletons);
                                     heavy(s, f, 100'000);
                                 }},
                      StreamCase{"interleaved",
                                 [](Stream& s, FrequentEvents& f) {
                                     // Ten singletons, then one of each heavy name, repeated for
                                     // 100,000 blocks.
                                     for (int block = 0; block < kSingletons; block += 10) {
                                         singletons(s, f, block, block + 10);
                                         heavy(s, f, 1);
                                     }
                                 }},
                      StreamCase{"weighted",
                                 [](Stream& s, FrequentEvents& f) {
                                     // Weights 1..5 go to 997 recurring names, and every 50th step
                                     // adds weight 100 to a heavy name. That makes 4000 such adds
                                     // rotating over the three names and a total of 600,000 +
                                     // 400,000.
                                     for (int i = 0; i < 200'000; ++i) {
                                         s.add(f, "w" + std::to_string(i % 997), i % 5 + 1);
                                         if (i % 50 == 0)
                                             s.add(f, kHeavy[static_cast<std::size_t>(i) % 3], 100);
                                     }
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// The parts of one stream: part p gets every item i with i % parts == p.
std::vector<FrequentEvents> parts_of_a_stream(std::size_t parts, Stream& stream) {
    // Part p gets the items with i % parts == p. With 37 parts, which is coprime to 4, every part
    // sees heavy, warm and single names. With 64 parts, each part sees only the one kind fixed by
    // its i % 4.
    std::vector<FrequentEvents> sketches(parts, FrequentEvents(8));
    for (int i = 0; i < 400'000; ++i) {
        // Every fourth item is a heavy name in turn, the next one of 23 warm names, and the other
        // half are unique singletons; weights run from 1 to 3.
        const std::string name = i % 4 == 0   ? kHeavy[static_cast<std::size_t>(i / 4) % 3]
                                 : i % 4 == 1 ? "warm-" + std::to_string(i % 23)
                                              : "single-" + std::to_string(i);
        stream.add(sketches[static_cast<std::size_t>(i) % parts], name, i % 3 + 1);
    }
    return sketches;
}

TEST(FrequentEventsMerge, KeepsTheGuaranteeThroughAChain) {
    Stream stream;
    auto parts = parts_of_a_stream(37, stream);
    FrequentEvents chain(8);
    // The 37 capacity-8 parts are merged one after another into an empty sketch. The error must
    // end above zero, which shows that subtraction really happened.
    for (const auto& part : parts) chain.merge(part);
    expect_guarantee(chain, stream.exact, stream.total);
    EXPECT_GT(chain.maximum_error(), 0);
}

TEST(FrequentEventsMerge, KeepsTheGuaranteeThroughATree) {
    Stream stream;
    auto level = parts_of_a_stream(64, stream);
    while (level.size() > 1) {
        std::vector<FrequentEvents> next;
        // 64 halves evenly down to one, so no sketch is left unpaired at any level.
        for (std::size_t k = 0; k + 1 < level.size(); k += 2) {
            next.push_back(level[k]);
            next.back().merge(level[k + 1]);
        }
        level = std::move(next);
    }
    expect_guarantee(level.front(), stream.exact, stream.total);
}

TEST(FrequentEventsMerge, MergesWithItself) {
    FrequentEvents sketch(2);
    Stream stream;
    for (const char* name : {"a", "b", "c", "a"}) stream.add(sketch, name);
    // A self-merge must double every count, exact counts and bounds alike, which is checked
    // against the doubled stream.
    sketch.merge(sketch);
    for (auto& [name, count] : stream.exact) count *= 2;
    expect_guarantee(sketch, stream.exact, 2 * stream.total);
}

// ---- the name cut -----------------------------------------------------------------

struct CutCase {
    const char* name;
    std::string input;
    std::size_t kept;
};

class FrequentEventsCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(FrequentEventsCut, KeepsWholeCharacters) {
    const auto& c = GetParam();
    // stored_name and the name kept by add must agree on the cut.
    EXPECT_EQ(FrequentEvents::stored_name(c.input), c.input.substr(0, c.kept));
    FrequentEvents sketch(2);
    sketch.add(c.input);
    EXPECT_EQ(sketch.items().front().name, c.input.substr(0, c.kept));
}

const std::string k255(255, 'a');

// Names are cut to 256 bytes, backing off only to keep a whole multi-byte character. A character
// straddling byte 256 drops entirely, leaving 255, 254 or 253 bytes, while one ending exactly at
// 256 stays. A lone lead byte, an invalid byte or a stray continuation byte does not move the cut.
INSTANTIATE_TEST_SUITE_P(
    Names, FrequentEventsCut,
    ::testing::Values(CutCase{"short", "GET /", 5},
                      CutCase{"exactly_256", std::string(256, 'a'), 256},
                      CutCase{"ascii", std::string(300, 'a'), 256},
                      CutCase{"two_bytes_across", k255 + "\xc3\xa9" + "b", 255},
                      CutCase{"two_bytes_inside", std::string(254, 'a') + "\xc3\xa9" + "b", 256},
                      CutCase{"three_bytes_across", std::string(254, 'a') + "\xe2\x82\xac", 254},
                      CutCase{"four_bytes_across", std::string(253, 'a') + "\xf0\x9f\x98\x80", 253},
                      CutCase{"lone_lead_byte", k255 + "\xc3" + "bc", 256},
                      CutCase{"invalid_early", "\xff" + std::string(300, 'a'), 256},
                      CutCase{"stray_continuation", "\x80" + std::string(300, 'a'), 256}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrequentEvents, NamesEqualInTheirFirst256BytesShareACounter) {
    FrequentEvents sketch(4);
    // Only the first 256 bytes are stored, so both names go to one counter of 3.
    sketch.add(std::string(256, 'x') + "one");
    sketch.add(std::string(256, 'x') + "two", 2);
    EXPECT_EQ(sketch.items(), (std::vector<Item>{{std::string(256, 'x'), 3, 3}}));
}

// ---- binary state -------------------------------------------------------------------

std::string refusal(const std::vector<std::uint8_t>& bytes) {
    // Returns the message of an invalid_argument raised by the load, or "accepted" when from_bytes
    // returns.
    try {
        (void)from_bytes<FrequentEvents>(bytes);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "accepted";
}

FrequentEvents busy_sketch() {
    FrequentEvents sketch(3);
    for (int i = 0; i < 50; ++i) sketch.add("n" + std::to_string(i % 7), i % 4 + 1);
    // A 400-byte name puts a cut name into the state, and the 50 adds over seven names at capacity
    // 3 force subtractions.
    sketch.add(std::string(400, 'z'));
    return sketch;
}

TEST(FrequentEventsState, RestoresToItself) {
    // Both an untouched capacity-1 sketch and a busy one must restore to a byte-equal state with
    // equal answers.
    for (const FrequentEvents& sketch : {FrequentEvents(1), busy_sketch()}) {
        const auto bytes = state(sketch);
        const auto restored = from_bytes<FrequentEvents>(bytes);
        EXPECT_EQ(state(restored), bytes);
        EXPECT_EQ(restored.items(), sketch.items());
        EXPECT_EQ(restored.maximum_error(), sketch.maximum_error());
        EXPECT_EQ(restored.total(), sketch.total());
    }
}

TEST(FrequentEventsState, ALoadIsAllOrNothing) {
    FrequentEvents target = busy_sketch();
    auto bytes = state(FrequentEvents(5));
    // Flips a bit in the last byte, which in the layout that written reproduces belongs to the
    // CRC-32C.
    bytes.back() ^= 1;
    const auto before = state(target);
    EXPECT_THROW(load_bytes(target, bytes), std::invalid_argument);
    // The failed load leaves the target's old state, and a good load then replaces even its
    // capacity.
    EXPECT_EQ(state(target), before);
    load_bytes(target, state(FrequentEvents(5)));
    EXPECT_EQ(target.capacity(), 5u);
}

TEST(FrequentEventsState, RefusesEveryTruncationExtensionAndBitFlip) {
    const auto bytes = state(busy_sketch());
    // Every proper prefix, down to no bytes at all, must be refused with the common message
    // prefix; rfind at position 0 tests that the message starts with it.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        const std::vector<std::uint8_t> cut(bytes.begin(),
                                            bytes.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(refusal(cut).rfind("Cannot load binary state: ", 0), 0u) << n;
    }
    auto longer = bytes;
    longer.push_back(0);
    // One extra byte gets its own refusal.
    EXPECT_EQ(refusal(longer).rfind("Cannot load binary state: extended", 0), 0u);
    // Every single-bit flip, wherever it falls, must be refused in some way.
    for (std::size_t bit = 0; bit < 8 * bytes.size(); ++bit) {
        auto flipped = bytes;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        EXPECT_NE(refusal(flipped), "accepted") << bit;
    }
}

TEST(FrequentEventsState, RefusesAStateOfAnotherKind) {
    // The kind recorded in a state is checked against the type asked for, in both directions.
    EXPECT_EQ(refusal(to_bytes(HyperLogLog(4))),
              "Cannot load binary state: it holds a HyperLogLog, not a FrequentEvents");
    EXPECT_THROW((void)from_bytes<DDSketch>(state(busy_sketch())), std::invalid_argument);
}

// A state written field by field, so that each fault can be put in on its own.
struct Fields {
    // The defaults make a valid state: capacity 3, total 10, error 1, and names a:4 and b:2 in
    // byte order.
    std::uint64_t capacity = 3;
    std::int64_t total = 10;
    std::int64_t error = 1;
    std::vector<std::pair<std::string, std::int64_t>> names = {{"a", 4}, {"b", 2}};
    // SIZE_MAX means the written count is names.size(); any other value is written as the declared
    // count instead.
    std::uint64_t declared = SIZE_MAX;  // the count of names, when not their number
};

// Writes the low `bytes` bytes of value, least significant first.
void put(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t k = 0; k < bytes; ++k)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * k)));
}

std::vector<std::uint8_t> written(const Fields& f) {
    // The body holds capacity, total, error and name count at 8 bytes each, then each name as a
    // 2-byte length, its bytes and an 8-byte count.
    std::vector<std::uint8_t> body;
    put(body, f.capacity, 8);
    put(body, static_cast<std::uint64_t>(f.total), 8);
    put(body, static_cast<std::uint64_t>(f.error), 8);
    put(body, f.declared == SIZE_MAX ? f.names.size() : f.declared, 8);
    for (const auto& [name, count] : f.names) {
        put(body, name.size(), 2);
        body.insert(body.end(), name.begin(), name.end());
        put(body, static_cast<std::uint64_t>(count), 8);
    }
    // A fixed eight-byte header, then the length of the whole state: 8 header bytes, 8 for this
    // field, 8 for the body length, the body and 4 checksum bytes, written as 16 + 8 + body + 4.
    std::vector<std::uint8_t> bytes = {0x89, 'T', 'V', 'B', 1, 0, 5, 0};
    put(bytes, 16 + 8 + body.size() + 4, 8);
    put(bytes, body.size(), 8);
    bytes.insert(bytes.end(), body.begin(), body.end());
    // The CRC-32C covers every byte before it.
    put(bytes, crc32c(bytes), 4);
    return bytes;
}

TEST(FrequentEventsState, TheFieldsWrittenByHandAreTheWriters) {
    // a5, b3 and c1 fit. d1 makes four candidates and subtracts 1 from each, leaving a4 and b2
    // with error 1 and total 10, exactly the default Fields.
    FrequentEvents sketch(3);
    sketch.add("a", 5);
    sketch.add("b", 3);
    sketch.add("c", 1);
    sketch.add("d", 1);
    EXPECT_EQ(written(Fields{3, 10, 1, {{"a", 4}, {"b", 2}}}), state(sketch));
}

struct FieldCase {
    const char* name;
    std::function<void(Fields&)> edit;
    const char* refusal;
};

class FrequentEventsFields : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FrequentEventsFields, AreRefusedByName) {
    Fields fields;
    GetParam().edit(fields);
    EXPECT_EQ(refusal(written(fields)),
              std::string("Cannot load binary state: ") + GetParam().refusal);
}

// Each case breaks one field of the valid default state and expects its own message. Declaring 1
// name leaves b's bytes unread, so the section is longer than its contents, while 3 or SIZE_MAX -
// 1 ask for more than the bytes hold. A swapped or repeated name breaks the strict byte order. A
// count of kMaxI64 passes the total of 10, and error 2 would need 4 + 2 + (3 + 1) * 2 = 14, more
// than 10.
INSTANTIATE_TEST_SUITE_P(
    Faults, FrequentEventsFields,
    ::testing::Values(
        FieldCase{"capacity_zero", [](Fields& f) { f.capacity = 0; },
                  "capacity 0 is out of range 1 .. 1048576"},
        FieldCase{"capacity_too_large", [](Fields& f) { f.capacity = 1048577; },
                  "capacity 1048577 is out of range 1 .. 1048576"},
        FieldCase{"more_names_than_capacity", [](Fields& f) { f.capacity = 1; },
                  "2 names, more than the capacity 1"},
        FieldCase{"more_names_declared_than_held", [](Fields& f) { f.declared = 3; },
                  "the frequent events section declares 3 names, more than it holds"},
        FieldCase{"huge_name_count", [](Fields& f) { f.declared = SIZE_MAX - 1; },
                  "the frequent events section declares 18446744073709551614 names, more than "
                  "it holds"},
        FieldCase{"fewer_names_declared", [](Fields& f) { f.declared = 1; },
                  "the frequent events section is longer than its contents"},
        FieldCase{"negative_total", [](Fields& f) { f.total = -1; }, "the total is negative"},
        FieldCase{"negative_error", [](Fields& f) { f.error = -1; },
                  "the maximum error is negative"},
        FieldCase{"name_too_long",
                  [](Fields& f) { f.names[1].first = "b" + std::string(256, 'x'); },
                  "name 1 is longer than 256 bytes"},
        FieldCase{"names_out_of_order", [](Fields& f) { std::swap(f.names[0], f.names[1]); },
                  "name 1 does not follow name 0 in byte order"},
        FieldCase{"name_repeated", [](Fields& f) { f.names[1].first = "a"; },
                  "name 1 does not follow name 0 in byte order"},
        FieldCase{"count_zero", [](Fields& f) { f.names[1].second = 0; },
                  "name 1 has a count below 1"},
        FieldCase{"counts_past_the_total", [](Fields& f) { f.names[0].second = kMaxI64; },
                  "the counts exceed the total"},
        FieldCase{"error_past_the_total", [](Fields& f) { f.error = 2; },
                  "the maximum error exceeds what the total allows"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrequentEventsState, AcceptsTheLargestErrorTheTotalAllows) {
    // 4 + 2 of the total 10 leave 4 = (3 + 1) * 1.
    EXPECT_EQ(refusal(written(Fields{})), "accepted");
    // Total 14 with error 2 meets 4 + 2 + (3 + 1) * 2 = 14 exactly, the same edge the default
    // state sits on with 10.
    EXPECT_EQ(refusal(written(Fields{3, 14, 2, {{"a", 4}, {"b", 2}}})), "accepted");
}

}  // namespace
}  // namespace torvane
