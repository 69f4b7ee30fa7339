#pragma once

#include <cstdint>

namespace torvane {

// n % divisor by two multiplications instead of a 64-bit division, which costs
// tens of cycles: with c = ceil(2^128 / divisor), n % divisor is the top 64 bits
// of (c * n mod 2^128) * divisor, exactly, for every 64-bit n and divisor
// (Lemire, Kaser and Kurz, "Faster remainder by direct computation", 2019).
// For a divisor of 1, c wraps to 0 and the answer, 0, is still exact.
class Remainder {
public:
    explicit constexpr Remainder(std::uint64_t divisor) noexcept
        : divisor_(divisor), multiplier_(~Wide{0} / divisor + 1) {}

    [[nodiscard]] constexpr std::uint64_t of(std::uint64_t n) const noexcept {
        const Wide low = multiplier_ * n;
        const Wide bottom = ((low & kLow64) * divisor_) >> 64;
        const Wide top = (low >> 64) * divisor_;
        return static_cast<std::uint64_t>((bottom + top) >> 64);
    }

private:
    __extension__ using Wide = unsigned __int128;
    static constexpr Wide kLow64 = 0xffffffffffffffffULL;

    std::uint64_t divisor_;
    Wide multiplier_;
};

}  // namespace torvane
