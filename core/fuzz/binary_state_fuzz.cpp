// Reads arbitrary bytes as the binary state of each class. The first byte picks
// the class (bits 0-1, or a FrequentEvents when bit 4 is set), whether the length field and
// checksum are made right first (bit 2), so that mutations reach the checks behind the checksum as
// often as the checksum itself, and whether the state is loaded into the
// existing object instead of a new one (bit 3). A refused state must leave the object it was
// meant to replace unchanged; an accepted one must write back to the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "binary_state.hpp"
#include "crc32c.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace torvane;
using namespace torvane::fuzz;
namespace layout = torvane::binary_state;

// Tables the harness lets the reader allocate: a zero form may declare any table
// the constructor accepts, far beyond libFuzzer's memory limit.
constexpr std::uint64_t kMaxCells = std::uint64_t{1} << 20;

std::uint64_t u64_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < 8; ++k) value |= std::uint64_t{bytes[at + k]} << (8 * k);
    return value;
}

// The width * depth of the events section `skipped` sections after the header,
// saturating; 0 when the state ends first.
std::uint64_t declared_cells(std::span<const std::uint8_t> bytes, int skipped) {
    std::size_t at = layout::kHeaderSize;
    for (int k = 0; k < skipped; ++k) {
        if (bytes.size() < at + 8) return 0;
        const std::uint64_t length = u64_at(bytes, at);
        if (length > bytes.size() - at - 8) return 0;
        at += 8 + static_cast<std::size_t>(length);
    }
    if (bytes.size() < at + 8 + 16) return 0;
    const std::uint64_t width = u64_at(bytes, at + 8);
    const std::uint64_t depth = u64_at(bytes, at + 16);
    if (depth != 0 && width > std::numeric_limits<std::uint64_t>::max() / depth) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return width * depth;
}

void reseal(std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < layout::kHeaderSize + layout::kChecksumSize) return;
    const std::uint64_t length = bytes.size();
    for (std::size_t k = 0; k < 8; ++k) bytes[8 + k] = static_cast<std::uint8_t>(length >> (8 * k));
    const std::size_t covered = bytes.size() - layout::kChecksumSize;
    const std::uint32_t crc = crc32c(std::span(bytes).first(covered));
    for (std::size_t k = 0; k < 4; ++k)
        bytes[covered + k] = static_cast<std::uint8_t>(crc >> (8 * k));
}

// An object that is not empty, so that a change made by a refused read shows.
template <typename Sketch>
Sketch occupied();

template <>
DDSketch occupied<DDSketch>() {
    DDSketch sketch(0.02);
    for (const double value : {1.0, -2.0, 0.0, 300.0}) sketch.add(value);
    return sketch;
}

template <>
HyperLogLog occupied<HyperLogLog>() {
    HyperLogLog sketch(6);
    for (std::uint64_t id = 0; id < 20; ++id) sketch.add_int(id);
    return sketch;
}

template <>
CountMinSketch occupied<CountMinSketch>() {
    CountMinSketch sketch(7, 3);
    sketch.add_string("x", 4);
    return sketch;
}

template <>
StreamLog occupied<StreamLog>() {
    StreamLog log(0.05, 5, 9, 2);
    log.add_latency(3.0);
    log.add_event("x", 2);
    log.add_unique("u");
    return log;
}

template <>
FrequentEvents occupied<FrequentEvents>() {
    FrequentEvents sketch(2);
    for (const char* name : {"a", "b", "a", "c"}) sketch.add(name);
    return sketch;
}

void check_accepted(const DDSketch& sketch) {
    require_consistent(sketch);
    require(sketch.extremes_lie_in_outer_bins(), "the extremes lie in the outer bins");
}
void check_accepted(const HyperLogLog& /*sketch*/) {}
void check_accepted(const CountMinSketch& /*sketch*/) {}
void check_accepted(const FrequentEvents& sketch) {
    require(sketch.size() <= sketch.capacity(), "no more names than counters");
    require(
        sketch.maximum_error() <= sketch.total() / static_cast<std::int64_t>(sketch.capacity() + 1),
        "the error within the total's bound");
}
void check_accepted(const StreamLog& log) {
    check_accepted(log.latency());
    require(log.total_events() ==
                log.latency_count() + static_cast<std::uint64_t>(log.events().total_count()),
            "the running total counts latencies and events");
}

// Either a new object, or a load into the occupied one: in place when the
// dimensions match, so that a late refusal there must undo nothing.
template <typename Sketch>
void read_as(std::span<const std::uint8_t> bytes, bool in_place) {
    Sketch target = occupied<Sketch>();
    const auto read = [&] {
        if (in_place) {
            load_bytes(target, bytes);
        } else {
            target = from_bytes<Sketch>(bytes);
        }
    };
    if (applied(target, read)) {
        const auto written = to_bytes(target);
        require(std::equal(written.begin(), written.end(), bytes.begin(), bytes.end()),
                "an accepted state writes back to the same bytes");
        check_accepted(target);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    if ((selector & 4) != 0) reseal(bytes);
    const bool in_place = (selector & 8) != 0;

    if ((selector & 16) != 0) {
        read_as<FrequentEvents>(bytes, in_place);
        return 0;
    }
    switch (selector & 3) {
        case 0: read_as<DDSketch>(bytes, in_place); break;
        case 1: read_as<HyperLogLog>(bytes, in_place); break;
        case 2:
            if (declared_cells(bytes, 0) <= kMaxCells) read_as<CountMinSketch>(bytes, in_place);
            break;
        default:
            if (declared_cells(bytes, 3) <= kMaxCells) read_as<StreamLog>(bytes, in_place);
            break;
    }
    return 0;
}
