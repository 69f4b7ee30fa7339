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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TORVANE_CRC32C_INSTRUCTION 1
// SSE 4.2 computes the same CRC-32C in one instruction per eight bytes, three to
// four times the table's speed; it checksums every saved state twice per round trip.
__attribute__((target("sse4.2"))) inline std::uint32_t crc32c_by_instruction(
    std::span<const std::uint8_t> bytes, std::uint32_t previous = 0) {
    std::uint64_t crc = ~previous;
    std::size_t k = 0;
    for (; k + 8 <= bytes.size(); k += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + k, 8);
        crc = __builtin_ia32_crc32di(crc, word);
    }
    auto crc32 = static_cast<std::uint32_t>(crc);
    for (; k < bytes.size(); ++k) crc32 = __builtin_ia32_crc32qi(crc32, bytes[k]);
    return ~crc32;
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
