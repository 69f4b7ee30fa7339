#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "count_min_sketch.hpp"
#include "ddsketch.hpp"
#include "frequent_events.hpp"
#include "hyperloglog.hpp"
#include "stream_log.hpp"

namespace torvane {

// The binary state of a sketch: a versioned, checksummed, little-endian layout,
// described byte by byte in docs/binary-format.md. Writing is canonical: one
// object has exactly one binary state, and a reader accepts nothing else, so
// an accepted state written back gives the same bytes.
namespace binary_state {

inline constexpr std::array<std::uint8_t, 4> kMagic = {0x89, 'T', 'V', 'B'};
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kChecksumSize = 4;
// Flag bit 0: a StreamLog saved by the Python backend in deterministic mode,
// which only that backend restores.
inline constexpr std::uint8_t kDeterministicFlag = 0x01;

enum class Kind : std::uint8_t {
    ddsketch = 1,
    hyperloglog = 2,
    count_min_sketch = 3,
    stream_log = 4,
    frequent_events = 5,
    // The command line's saved summaries: no class here reads them, but a state of
    // theirs handed to one is named as what it holds.
    summary = 6,
    keyed_summaries = 7,
    windowed_summaries = 8,
};

enum class ArrayForm : std::uint8_t {
    zero = 0,    // every value 0; nothing follows
    dense = 1,   // every value, in order
    sparse = 2,  // event rows only: the values that are not 0, as (column, value) pairs
};

// A row takes the sparse form exactly when that is shorter than the dense one:
// 8 + 16 * nonzero bytes against 8 * width, that is 2 * nonzero + 1 < width,
// written so that it cannot overflow. Readers refuse the longer form.
constexpr bool sparse_is_shorter(std::uint64_t nonzero, std::uint64_t width) noexcept {
    return nonzero < width / 2;
}

}  // namespace binary_state

// Storage for a binary state of at most `bound` bytes, given by the caller, so
// that the state can be written straight into its final buffer.
using ByteStorage = std::function<std::span<std::uint8_t>(std::size_t bound)>;

// Writes the binary state into storage(bound) and returns how many of its bytes
// the state took.
std::size_t write_bytes(const DDSketch& sketch, const ByteStorage& storage);
std::size_t write_bytes(const HyperLogLog& sketch, const ByteStorage& storage);
std::size_t write_bytes(const CountMinSketch& sketch, const ByteStorage& storage);
std::size_t write_bytes(const StreamLog& log, const ByteStorage& storage);
// In core/frequent_events_state.cpp, as is its reader.
std::size_t write_bytes(const FrequentEvents& sketch, const ByteStorage& storage);

[[nodiscard]] std::vector<std::uint8_t> to_bytes(const DDSketch& sketch);
[[nodiscard]] std::vector<std::uint8_t> to_bytes(const HyperLogLog& sketch);
[[nodiscard]] std::vector<std::uint8_t> to_bytes(const CountMinSketch& sketch);
[[nodiscard]] std::vector<std::uint8_t> to_bytes(const StreamLog& log);
[[nodiscard]] std::vector<std::uint8_t> to_bytes(const FrequentEvents& sketch);

// Rebuilds an object from its binary state. Throws std::invalid_argument naming
// the fault for anything but a state that to_bytes could have written (the
// sketches' own restore checks included), and never reads outside `bytes`.
// Before allocating, every declared size is checked against what the section
// holds and against the constructors' limits.
template <typename Sketch>
[[nodiscard]] Sketch from_bytes(std::span<const std::uint8_t> bytes);

template <>
DDSketch from_bytes<DDSketch>(std::span<const std::uint8_t> bytes);
template <>
HyperLogLog from_bytes<HyperLogLog>(std::span<const std::uint8_t> bytes);
template <>
CountMinSketch from_bytes<CountMinSketch>(std::span<const std::uint8_t> bytes);
template <>
StreamLog from_bytes<StreamLog>(std::span<const std::uint8_t> bytes);
template <>
FrequentEvents from_bytes<FrequentEvents>(std::span<const std::uint8_t> bytes);

// Replaces the settings and contents of target with the binary state in bytes,
// all or nothing: what from_bytes refuses leaves target as it was. A table of
// the dimensions target already has is restored into target's own storage.
template <typename Sketch>
void load_bytes(Sketch& target, std::span<const std::uint8_t> bytes);

template <>
void load_bytes<DDSketch>(DDSketch& target, std::span<const std::uint8_t> bytes);
template <>
void load_bytes<HyperLogLog>(HyperLogLog& target, std::span<const std::uint8_t> bytes);
template <>
void load_bytes<CountMinSketch>(CountMinSketch& target, std::span<const std::uint8_t> bytes);
template <>
void load_bytes<StreamLog>(StreamLog& target, std::span<const std::uint8_t> bytes);
template <>
void load_bytes<FrequentEvents>(FrequentEvents& target, std::span<const std::uint8_t> bytes);

}  // namespace torvane
