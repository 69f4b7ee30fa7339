#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Item hashing shared by the sketches. Register and counter positions depend on
// these functions bit for bit, so saved states only load back if they never change.
namespace torvane {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// 64-bit FNV-1a over the bytes as they are: no terminator, no length prefix.
constexpr std::uint64_t fnv1a64(std::string_view bytes) noexcept {
    std::uint64_t h = kFnvOffsetBasis;
    for (const char c : bytes) {
        h ^= static_cast<std::uint8_t>(c);
        h *= kFnvPrime;
    }
    return h;
}

// fnv1a64 of several items at once, in lockstep over their common length: one
// item's bytes form a chain of dependent multiplications, and interleaving
// independent chains lets them overlap.
template <std::size_t N>
constexpr std::array<std::uint64_t, N> fnv1a64_each(
    const std::array<std::string_view, N>& items) noexcept {
    std::array<std::uint64_t, N> h;
    h.fill(kFnvOffsetBasis);
    std::size_t common = items[0].size();
    for (const auto item : items) common = item.size() < common ? item.size() : common;
    for (std::size_t k = 0; k < common; ++k) {
        for (std::size_t j = 0; j < N; ++j) {
            h[j] = (h[j] ^ static_cast<std::uint8_t>(items[j][k])) * kFnvPrime;
        }
    }
    for (std::size_t j = 0; j < N; ++j) {
        for (std::size_t k = common; k < items[j].size(); ++k) {
            h[j] = (h[j] ^ static_cast<std::uint8_t>(items[j][k])) * kFnvPrime;
        }
    }
    return h;
}

// The MurmurHash3 finalizer: FNV-1a alone leaves the high bits poorly mixed for
// short inputs, and the sketches index by high bits and by remainders.
constexpr std::uint64_t fmix64(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

constexpr std::uint64_t item_hash(std::string_view item) noexcept { return fmix64(fnv1a64(item)); }

// An integer is hashed over its 8 little-endian bytes, whatever the host order,
// so it counts as the same item as the 8-byte string holding those bytes.
constexpr std::uint64_t item_hash(std::uint64_t id) noexcept {
    std::array<char, 8> bytes{};
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        bytes[k] = static_cast<char>(static_cast<std::uint8_t>(id >> (8 * k)));
    }
    return item_hash(std::string_view(bytes.data(), bytes.size()));
}

// No finalizer here: the count-min rows mix the key with their seeds through
// fmix64. An integer event key is the integer itself.
constexpr std::uint64_t event_key(std::string_view item) noexcept { return fnv1a64(item); }

}  // namespace torvane
