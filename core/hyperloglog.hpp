#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace torvane {

// Where an item hash lands in a HyperLogLog of precision p: the register named
// by its top p bits, and the rank of the remaining 64 - p bits (leading zeros + 1).
struct RegisterUpdate {
    std::uint32_t index;
    std::uint8_t rank;
};

constexpr RegisterUpdate register_update(std::uint64_t hash, std::uint8_t precision) noexcept {
    const std::uint64_t rest = hash << precision;
    // All remaining bits zero would give 64 leading zeros; the rank is capped
    // at the number of bits the index left over.
    const int rank = rest == 0 ? 65 - precision : std::countl_zero(rest) + 1;
    return {static_cast<std::uint32_t>(hash >> (64 - precision)), static_cast<std::uint8_t>(rank)};
}

// Distinct-count estimator in 2^p one-byte registers, allocated once.
// Adding an item twice, or merging a sketch into itself, changes nothing.
class HyperLogLog {
public:
    static constexpr std::uint8_t kMinPrecision = 4;
    static constexpr std::uint8_t kMaxPrecision = 18;

    explicit HyperLogLog(std::uint8_t precision = 14);

    void add_int(std::uint64_t id) noexcept;
    void add_string(std::string_view item) noexcept;
    // Item hashes as item_hash() gives them, e.g. hashed ahead in bulk.
    void add_hashes(std::span<const std::uint64_t> hashes) noexcept;

    [[nodiscard]] double estimate() const;
    void merge(const HyperLogLog& other);
    void reset() noexcept;

    [[nodiscard]] std::uint64_t memory_bytes() const noexcept { return registers_.size(); }
    [[nodiscard]] std::uint8_t precision() const noexcept { return precision_; }
    [[nodiscard]] std::uint32_t register_count() const noexcept;
    [[nodiscard]] std::span<const std::uint8_t> registers() const noexcept { return registers_; }

    // All or nothing: a refused state leaves the registers as they were.
    void restore_registers(std::uint8_t precision, std::span<const std::uint8_t> registers);

private:
    void add_hash(std::uint64_t hash) noexcept;

    std::uint8_t precision_;
    std::vector<std::uint8_t> registers_;
};

}  // namespace torvane
