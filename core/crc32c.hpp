#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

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
        const std::uint32_t low =
            crc ^ (std::uint32_t{bytes[k]} | std::uint32_t{bytes[k + 1]} << 8 |
                   std::uint32_t{bytes[k + 2]} << 16 | std::uint32_t{bytes[k + 3]} << 24);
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

namespace crc32c_detail {

// x^n modulo the polynomial, in the usual (unreflected) order.
constexpr std::uint32_t x_power_mod(unsigned n) {
    std::uint64_t remainder = 1;
    for (unsigned k = 0; k < n; ++k) {
        remainder <<= 1;
        if ((remainder >> 32) != 0) remainder ^= 0x11EDC6F41ULL;
    }
    return static_cast<std::uint32_t>(remainder);
}

constexpr std::uint64_t reflected(std::uint32_t value) {
    std::uint64_t mirror = 0;
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (((value >> bit) & 1u) != 0) mirror |= std::uint64_t{1} << (31 - bit);
    }
    return mirror;
}

// Carry-less multiplication moves a 128-bit piece of the message `bits`
// further on, its low half by x^(bits + 31) and its high half by x^(bits - 33)
// in the bit-reflected order of this CRC; the pieces are added (XORed) there.
template <unsigned Bits>
__attribute__((target("avx512f"))) inline __m512i fold_constants_512() {
    constexpr auto low = static_cast<long long>(reflected(x_power_mod(Bits + 31)));
    constexpr auto high = static_cast<long long>(reflected(x_power_mod(Bits - 33)));
    return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

template <unsigned Bits>
inline __m128i fold_constants_128() {
    constexpr auto low = static_cast<long long>(reflected(x_power_mod(Bits + 31)));
    constexpr auto high = static_cast<long long>(reflected(x_power_mod(Bits - 33)));
    return _mm_set_epi64x(high, low);
}

__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i fold(__m512i piece,
                                                                  __m512i constants) {
    return _mm512_xor_si512(_mm512_clmulepi64_epi128(piece, constants, 0x00),
                            _mm512_clmulepi64_epi128(piece, constants, 0x11));
}

__attribute__((target("pclmul"))) inline __m128i fold(__m128i piece, __m128i constants) {
    return _mm_xor_si128(_mm_clmulepi64_si128(piece, constants, 0x00),
                         _mm_clmulepi64_si128(piece, constants, 0x11));
}

}  // namespace crc32c_detail

// With AVX-512's carry-less multiplication, the message is folded 256 bytes at
// a time (four registers of four 128-bit pieces) down to 16 bytes, whose CRC
// the instruction then takes with the rest: about twice the speed of three
// streams of the instruction alone, the same CRC-32C bit for bit.
__attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.2"))) inline std::uint32_t crc32c_by_folding(
    std::span<const std::uint8_t> bytes, std::uint32_t previous = 0) {
    using crc32c_detail::fold;
    using crc32c_detail::fold_constants_128;
    using crc32c_detail::fold_constants_512;
    constexpr std::size_t kRound = 256;
    if (bytes.size() < kRound) return crc32c_by_instruction(bytes, previous);
    const std::uint8_t* at = bytes.data();
    std::size_t left = bytes.size();
    __m512i pieces[4];  // a std::array would drop the vector type's alignment attribute
    for (std::size_t k = 0; k < 4; ++k) pieces[k] = _mm512_loadu_si512(at + 64 * k);
    pieces[0] = _mm512_xor_si512(pieces[0], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, ~previous));
    const __m512i over_round = fold_constants_512<8 * kRound>();
    for (at += kRound, left -= kRound; left >= kRound; at += kRound, left -= kRound) {
        for (std::size_t k = 0; k < 4; ++k) {
            pieces[k] =
                _mm512_xor_si512(fold(pieces[k], over_round), _mm512_loadu_si512(at + 64 * k));
        }
    }
    const __m512i four =
        _mm512_xor_si512(_mm512_xor_si512(fold(pieces[0], fold_constants_512<1536>()),
                                          fold(pieces[1], fold_constants_512<1024>())),
                         _mm512_xor_si512(fold(pieces[2], fold_constants_512<512>()), pieces[3]));
    // Through memory: g++ 12 reports the extract intrinsics' undefined source
    // as uninitialised.
    alignas(64) std::uint8_t lanes[64];
    _mm512_store_si512(lanes, four);
    const auto lane = [&](std::size_t k) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 16 * k));
    };
    __m128i one = _mm_xor_si128(_mm_xor_si128(fold(lane(0), fold_constants_128<384>()),
                                              fold(lane(1), fold_constants_128<256>())),
                                _mm_xor_si128(fold(lane(2), fold_constants_128<128>()), lane(3)));
    for (; left >= 16; at += 16, left -= 16) {
        one = _mm_xor_si128(fold(one, fold_constants_128<128>()),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    }
    std::uint64_t crc =
        __builtin_ia32_crc32di(0, static_cast<std::uint64_t>(_mm_cvtsi128_si64(one)));
    crc = __builtin_ia32_crc32di(crc, static_cast<std::uint64_t>(_mm_extract_epi64(one, 1)));
    return crc32c_by_instruction(std::span(at, left), ~static_cast<std::uint32_t>(crc));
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

inline bool has_crc32c_folding() noexcept {
#ifdef TORVANE_CRC32C_INSTRUCTION
    static const bool has = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul") &&
                            __builtin_cpu_supports("avx512f") &&
                            __builtin_cpu_supports("vpclmulqdq");
    return has;
#else
    return false;
#endif
}

// Continues a CRC over more bytes: crc32c(b, crc32c(a)) == crc32c(a followed by b).
constexpr std::uint32_t crc32c(std::span<const std::uint8_t> bytes, std::uint32_t previous = 0) {
#ifdef TORVANE_CRC32C_INSTRUCTION
    if (!std::is_constant_evaluated()) {
        if (has_crc32c_folding()) return crc32c_by_folding(bytes, previous);
        if (has_crc32c_instruction()) return crc32c_by_instruction(bytes, previous);
    }
#endif
    return crc32c_by_table(bytes, previous);
}

}  // namespace torvane
