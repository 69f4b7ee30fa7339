#include "hyperloglog.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "hashing.hpp"

namespace torvane {
namespace {

// Checked before the member initialisers allocate anything.
std::uint8_t checked_precision(std::uint8_t precision) {
    if (precision < HyperLogLog::kMinPrecision || precision > HyperLogLog::kMaxPrecision) {
        throw std::invalid_argument("HyperLogLog: precision must be in [4, 18]");
    }
    return precision;
}

// The bias correction for m registers; the three smallest sizes have their
// own constants because the asymptotic formula is poor there.
double alpha(std::uint32_t m) noexcept {
    switch (m) {
        case 16: return 0.673;
        case 32: return 0.697;
        case 64: return 0.709;
        default: return 0.7213 / (1.0 + 1.079 / static_cast<double>(m));
    }
}

// 2^-r for every value a register byte can hold: one lookup per register
// instead of a scaling call, with the same exact powers of two.
const std::array<double, 256>& inverse_powers_of_two() {
    static const std::array<double, 256> table = [] {
        std::array<double, 256> powers{};
        for (std::size_t r = 0; r < powers.size(); ++r) {
            powers[r] = std::ldexp(1.0, -static_cast<int>(r));
        }
        return powers;
    }();
    return table;
}

}  // namespace

HyperLogLog::HyperLogLog(std::uint8_t precision)
    : precision_(checked_precision(precision)), registers_(std::size_t{1} << precision_, 0) {}

std::uint32_t HyperLogLog::register_count() const noexcept {
    return static_cast<std::uint32_t>(registers_.size());
}

void HyperLogLog::add_hashes(std::span<const std::uint64_t> hashes) noexcept {
    for (const std::uint64_t hash : hashes) {
        add_hash(hash);
    }
}

void HyperLogLog::add_hash(std::uint64_t hash) noexcept {
    const RegisterUpdate update = register_update(hash, precision_);
    std::uint8_t& slot = registers_[update.index];
    // Stored only when it grows, which soon becomes rare: an unconditional
    // store would chain every update of a register to the one before.
    if (update.rank > slot) {
        slot = update.rank;
    }
}

void HyperLogLog::add_int(std::uint64_t id) noexcept { add_hash(item_hash(id)); }

void HyperLogLog::add_string(std::string_view item) noexcept { add_hash(item_hash(item)); }

double HyperLogLog::estimate() const {
    const std::uint32_t m = register_count();
    const auto md = static_cast<double>(m);
    const auto& inverse_powers = inverse_powers_of_two();
    // Every term is an exact power of two, so the sum only depends on the
    // summation order through rounding; index order keeps it reproducible.
    double z = 0.0;
    std::uint32_t zeros = 0;
    for (const std::uint8_t r : registers_) {
        z += inverse_powers[r];
        zeros += r == 0 ? 1U : 0U;
    }
    const double raw = alpha(m) * md * md / z;
    // Small cardinalities leave empty registers, and linear counting on those
    // is far more accurate than the raw estimate there.
    if (raw <= 2.5 * md && zeros > 0) {
        return md * std::log(md / static_cast<double>(zeros));
    }
    return raw;
}

void HyperLogLog::merge(const HyperLogLog& other) {
    if (other.precision_ != precision_) {
        throw std::invalid_argument("HyperLogLog::merge: precision mismatch");
    }
    std::transform(registers_.begin(), registers_.end(), other.registers_.begin(),
                   registers_.begin(),
                   [](std::uint8_t a, std::uint8_t b) { return std::max(a, b); });
}

void HyperLogLog::reset() noexcept { std::fill(registers_.begin(), registers_.end(), 0); }

void HyperLogLog::restore_registers(std::uint8_t precision,
                                    std::span<const std::uint8_t> registers) {
    if (precision != precision_) {
        throw std::invalid_argument("Cannot restore state with mismatched precision");
    }
    if (registers.size() != registers_.size()) {
        throw std::invalid_argument("Cannot restore state with mismatched register count");
    }
    const int max_rank = 65 - precision_;
    if (std::any_of(registers.begin(), registers.end(),
                    [max_rank](std::uint8_t r) { return r > max_rank; })) {
        throw std::invalid_argument("Cannot restore state with invalid register values");
    }
    // Restoring a sketch from its own registers is a no-op; std::copy forbids
    // a destination inside its source.
    if (registers.data() != registers_.data()) {
        std::copy(registers.begin(), registers.end(), registers_.begin());
    }
}

}  // namespace torvane
