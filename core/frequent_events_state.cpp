// The binary state of a FrequentEvents (kind 5), in the container of
// binary_container.hpp; docs/binary-format.md describes it byte by byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binary_container.hpp"
#include "binary_state.hpp"
#include "frequent_events.hpp"

namespace torvane {

namespace {

using binary_state::Kind;
using binary_state::open_state;
using binary_state::Opened;
using binary_state::Reader;
using binary_state::refuse;
using binary_state::Writer;
using Counter = FrequentEvents::Counter;

// Each name is its length (u16), its bytes and its counter (i64).
constexpr std::size_t kNameFields = 2 + 8;
// The header, the section's length, its four fixed fields and the checksum.
constexpr std::size_t kFixedSize =
    binary_state::kHeaderSize + 8 + std::size_t{4} * 8 + binary_state::kChecksumSize;

// Gives the exact written size: the fixed fields plus, per name, its length field, its counter and
// its bytes. One name of 3 bytes adds 13.
std::size_t state_size(std::span<const Counter> counters) {
    std::size_t size = kFixedSize;
    for (const Counter& c : counters) size += kNameFields + c.name.size();
    return size;
}

// Holds the section's fields as read. Its names point into the input bytes, so a record is usable
// only while those bytes live.
struct FrequentRecord {
    std::uint64_t capacity;
    std::int64_t total;
    std::int64_t maximum_error;
    std::vector<Counter> counters;  // views of the input
};

std::string_view text_of(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

FrequentRecord read_frequent_events(std::span<const std::uint8_t> bytes) {
    Opened state = open_state(bytes, Kind::frequent_events);
    Reader in = state.sections.section("frequent events");
    // A braced list is evaluated left to right, so capacity, total and maximum error are read in
    // that order.
    FrequentRecord record{in.u64(), in.i64(), in.i64(), {}};
    const std::uint64_t names = in.u64();
    // Each name takes at least kNameFields bytes, so a declared count that the remaining bytes
    // cannot hold is refused before reserve sizes anything from it.
    if (names > in.remaining() / kNameFields) {
        refuse("the frequent events section declares " + std::to_string(names) +
               " names, more than it holds");
    }
    record.counters.reserve(static_cast<std::size_t>(names));
    for (std::uint64_t k = 0; k < names; ++k) {
        const std::uint16_t length = in.u16();
        const std::string_view name = text_of(in.take(length));
        record.counters.push_back({name, in.i64()});
    }
    // Both ends are required, so trailing bytes inside the section or after it are refused.
    in.expect_end();
    state.sections.expect_end();
    // This is the same check that restored applies, run here so a bad state is reported through
    // refuse.
    const std::string fault =
        FrequentEvents::state_fault(static_cast<std::size_t>(record.capacity), record.total,
                                    record.maximum_error, record.counters);
    if (!fault.empty()) refuse(fault);
    return record;
}

}  // namespace

std::size_t write_bytes(const FrequentEvents& sketch, const ByteStorage& storage) {
    // counters() lists names in ascending byte order, which state_fault demands when the state is
    // read back.
    const std::vector<Counter> counters = sketch.counters();
    Writer out(Kind::frequent_events, storage(state_size(counters)));
    const std::size_t body = out.open_section();
    out.u64(sketch.capacity());
    out.i64(sketch.total());
    out.i64(sketch.maximum_error());
    out.u64(counters.size());
    for (const Counter& c : counters) {
        // Stored names are at most kMaxNameBytes long, so the length fits in 16 bits.
        out.u16(static_cast<std::uint16_t>(c.name.size()));
        out.raw({reinterpret_cast<const std::uint8_t*>(c.name.data()), c.name.size()});
        out.i64(c.count);
    }
    out.close_section(body);
    return std::move(out).finish();
}

std::vector<std::uint8_t> to_bytes(const FrequentEvents& sketch) {
    return binary_state::bytes_in_vector(sketch);
}

template <>
FrequentEvents from_bytes<FrequentEvents>(std::span<const std::uint8_t> bytes) {
    // The record's names point into bytes, which outlive the call to restored, where each name is
    // copied.
    const FrequentRecord record = read_frequent_events(bytes);
    return FrequentEvents::restored(static_cast<std::size_t>(record.capacity), record.total,
                                    record.maximum_error, record.counters);
}

template <>
void load_bytes<FrequentEvents>(FrequentEvents& target, std::span<const std::uint8_t> bytes) {
    // The new sketch is built in full before the move assignment, so a refused input leaves target
    // as it was.
    target = from_bytes<FrequentEvents>(bytes);
}

}  // namespace torvane
