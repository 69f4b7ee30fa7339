#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace torvane {

// The unsigned 64-bit integer stored little-endian at `at`, which need not be
// aligned: saved states keep their counters in that order on every machine.
inline std::uint64_t load_little_endian_u64(const std::uint8_t* at) noexcept {
    std::uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, at, 8);
    } else {
        for (std::size_t k = 0; k < 8; ++k) value |= std::uint64_t{at[k]} << (8 * k);
    }
    return value;
}

}  // namespace torvane
