#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace torvane {

// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value and
// final XOR 0xFFFFFFFF. It detects every single-bit error and every burst of
// up to 32 bits. crc32c of the ASCII text "123456789" is 0xE3069283.
namespace crc32c_detail {

inline constexpr std::uint32_t kPolynomial = 0x82F63B78u;

// Slicing by eight: table k holds the CRC of a byte followed by k zero bytes,
// so eight input bytes cost eight lookups and no per-bit work.
consteval std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1u) != 0 ? kPolynomial : 0u);
        }
        tables[0][byte] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t byte = 0; byte < 256; ++byte) {
            const std::uint32_t previous = tables[k - 1][byte];
            tables[k][byte] = (previous >> 8) ^ tables[0][previous & 0xFFu];
        }
    }
    return tables;
}

inline constexpr auto kTables = make_tables();

}  // namespace crc32c_detail

// The definition: slicing by eight over the tables above.
constexpr std::uint32_t crc32c_by_table(std::span<const std::uint8_t> bytes,
                                        std::uint32_t previous = 0) {
    const auto& t = crc32c_detail::kTables;
    std::uint32_t crc = ~previous;
    std::size_t k = 0;
    for (; k + 8 <= bytes.size(); k += 8) {
        const std::uint32_t low = crc ^ (std::uint32_t{bytes[k]} | std::uint32_t{bytes[k + 1]} << 8 |
                                         std::uint32_t{bytes[k + 2]} << 16 |
                                         std::uint32_t{bytes[k + 3]} << 24);
        crc = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^
              t[4][low >> 24] ^ t[3][bytes[k + 4]] ^ t[2][bytes[k + 5]] ^ t[1][bytes[k + 6]] ^
              t[0][bytes[k + 7]];
    }
    for (; k < bytes.size(); ++k) {
        crc = (crc >> 8) ^ t[0][(crc ^ bytes[k]) & 0xFFu];
    }
    return ~crc;
}

namespace crc32c_detail {

// Appending n zero bytes to a message maps its CRC register through a linear
// operator over GF(2): a 32 x 32 bit matrix, kept as the images of the 32 bits.
using ZeroOperator = std::array<std::uint32_t, 32>;

constexpr std::uint32_t image_under(const ZeroOperator& op, std::uint32_t crc) {
    std::uint32_t image = 0;
    for (std::size_t bit = 0; bit < 32; ++bit) {
        if (((crc >> bit) & 1u) != 0) image ^= op[bit];
    }
    return image;
}

// op applied twice: the operator of twice as many zeros.
constexpr ZeroOperator squared(const ZeroOperator& op) {
    ZeroOperator twice{};
    for (std::size_t bit = 0; bit < 32; ++bit) twice[bit] = image_under(op, op[bit]);
    return twice;
}

// The operator of 2^doublings zero bits, as byte-indexed tables: entry b of
// table k is the image of b shifted left by 8k bits, so one application costs
// four lookups.
consteval std::array<std::array<std::uint32_t, 256>, 4> zero_tables(std::size_t doublings) {
    ZeroOperator op{};
    op[0] = kPolynomial;  // one zero bit: the register shifts right, folding bit 0 back in
    for (std::size_t bit = 1; bit < 32; ++bit) op[bit] = 1u << (bit - 1);
    for (std::size_t k = 0; k < doublings; ++k) op = squared(op);
    std::array<std::array<std::uint32_t, 256>, 4> tables{};
    for (std::size_t k = 0; k < 4; ++k) {
        for (std::uint32_t byte = 0; byte < 256; ++byte) {
            tables[k][byte] = image_under(op, byte << (8 * k));
        }
    }
    return tables;
}

// The instruction has a latency of three cycles and a throughput of one per
// cycle, so three independent streams over consecutive blocks keep it busy;
// their registers are then joined by shifting over the blocks that follow.
inline constexpr std::size_t kStreamBlockLog2 = 9;
inline constexpr std::size_t kStreamBlock = std::size_t{1} << kStreamBlockLog2;
inline constexpr auto kBlockOfZeros = zero_tables(kStreamBlockLog2 + 3);

constexpr std::uint32_t after_block_of_zeros(std::uint32_t crc) {
    const auto& t = kBlockOfZeros;
    return t[0][crc & 0xFFu] ^ t[1][(crc >> 8) & 0xFFu] ^ t[2][(crc >> 16) & 0xFFu] ^
           t[3][crc >> 24];
}

}  // namespace crc32c_detail

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TORVANE_CRC32C_INSTRUCTION 1
namespace crc32c_detail {

inline std::uint64_t word_at(const std::uint8_t* at) noexcept {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
}

}  // namespace crc32c_detail

// SSE 4.2 computes the same CRC-32C in one instruction per eight bytes, several
// times the table's speed; it checksums every saved state twice per round trip.
__attribute__((target("sse4.2"))) inline std::uint32_t crc32c_by_instruction(
    std::span<const std::uint8_t> bytes, std::uint32_t previous = 0) {
    using crc32c_detail::kStreamBlock;
    using crc32c_detail::word_at;
    const std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    std::uint32_t crc = ~previous;
    for (; left >= 3 * kStreamBlock; left -= 3 * kStreamBlock, at += 3 * kStreamBlock) {
        std::uint64_t first = crc;
        std::uint64_t second = 0;
        std::uint64_t third = 0;
        for (std::size_t k = 0; k < kStreamBlock; k += 8) {
            first = __builtin_ia32_crc32di(first, word_at(at + k));
            second = __builtin_ia32_crc32di(second, word_at(at + kStreamBlock + k));
            third = __builtin_ia32_crc32di(third, word_at(at + 2 * kStreamBlock + k));
        }
        const auto joined = crc32c_detail::after_block_of_zeros(static_cast<std::uint32_t>(first)) ^
                            static_cast<std::uint32_t>(second);
        crc = crc32c_detail::after_block_of_zeros(joined) ^ static_cast<std::uint32_t>(third);
    }
    std::uint64_t wide = crc;
    for (; left >= 8; left -= 8, at += 8) wide = __builtin_ia32_crc32di(wide, word_at(at));
    crc = static_cast<std::uint32_t>(wide);
    for (; left > 0; --left, ++at) crc = __builtin_ia32_crc32qi(crc, *at);
    return ~crc;
}
#endif

inline bool has_crc32c_instruction() noexcept {
#ifdef TORVANE_CRC32C_INSTRUCTION
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
#else
    return false;
#endif
}

// Continues a CRC over more bytes: crc32c(b, crc32c(a)) == crc32c(a followed by b).
constexpr std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t previous = 0) {
#ifdef TORVANE_CRC32C_INSTRUCTION
    if (!std::is_constant_evaluated() && has_crc32c_instruction()) {
        return crc32c_by_instruction(bytes, previous);
    }
#endif
    return crc32c_by_table(bytes, previous);
}

}  // namespace torvane
