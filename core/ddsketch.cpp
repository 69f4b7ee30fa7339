#include "ddsketch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace torvane {
namespace {

constexpr double kMaxFinite = std::numeric_limits<double>::max();
constexpr double kMinPositive = std::numeric_limits<double>::denorm_min();
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxTotal = std::numeric_limits<std::uint64_t>::max();
// Values a bulk add indexes at a time, on the stack.
constexpr std::size_t kBatchChunk = 64;

constexpr const char* kDenseStoreFull =
    "DDSketch: value range exceeds the bounded dense-store capacity";
constexpr const char* kSparseStoreFull =
    "DDSketch: occupied bucket count exceeds bounded sparse-store capacity";

// gamma = (1 + alpha) / (1 - alpha): the ratio between the bounds of a bin.
double gamma_of(double alpha) noexcept { return (1.0 + alpha) / (1.0 - alpha); }

// The representative magnitudes of the bins of one accuracy: the two divisions
// are made once for a whole store, with the same results bit for bit.
class Representatives {
public:
    explicit Representatives(double alpha) noexcept
        : gamma_(gamma_of(alpha)), factor_(2.0 / (gamma_ + 1.0)) {}

    [[nodiscard]] double of(std::int32_t index) const {
        const double value = factor_ * std::pow(gamma_, index);
        if (value == 0.0) {
            return kMinPositive;
        }
        return std::min(value, kMaxFinite);
    }

private:
    double gamma_;
    double factor_;
};

[[noreturn]] void refuse_state(const char* message) { throw std::invalid_argument(message); }

// Validates one store snapshot and returns the sum of its counts.
std::uint64_t checked_store_total(const DDSketch::StoreSnapshot& store) {
    if (store.empty) {
        if (!store.indexes.empty() || !store.counts.empty()) {
            refuse_state("Empty DDSketch store must not contain bins");
        }
        return 0;
    }
    if (store.counts.empty() || store.counts.size() != store.indexes.size() ||
        store.counts.size() > DDSketch::kStoreCapacity) {
        refuse_state("DDSketch store has an invalid bounded size");
    }
    if (store.max_index < store.min_index) {
        refuse_state("Cannot restore state with min_index > max_index");
    }
    if (store.min_index != store.indexes.front() || store.max_index != store.indexes.back()) {
        refuse_state("DDSketch min/max indexes must reference positive bins");
    }
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < store.counts.size(); ++k) {
        if (k >= 1 && store.indexes[k - 1] >= store.indexes[k]) {
            refuse_state("DDSketch restored indexes must be strictly increasing");
        }
        if (store.counts[k] <= 0) {
            refuse_state("DDSketch restored bin counts must be positive");
        }
        const auto count = static_cast<std::uint64_t>(store.counts[k]);
        if (count > kMaxTotal - total) {
            refuse_state("DDSketch bin totals overflow");
        }
        total += count;
    }
    return total;
}

DDSketch::StoreSnapshot snapshot_of(const DDSketch::DenseStore& store) {
    DDSketch::StoreSnapshot snapshot;
    snapshot.indexes.reserve(store.size());
    snapshot.counts.reserve(store.size());
    for (const auto& bin : store.bins()) {
        snapshot.indexes.push_back(bin.index);
        snapshot.counts.push_back(bin.count);
    }
    snapshot.min_index = store.min_index();
    snapshot.max_index = store.max_index();
    snapshot.empty = store.empty();
    return snapshot;
}

}  // namespace

// ---- DenseStore ----------------------------------------------------------

DDSketch::DenseStore::Slot DDSketch::DenseStore::locate(std::int32_t index) const {
    // Streams of latencies hit the same few bins over and over; the top bin is
    // checked first because growing values append there.
    if (!bins_.empty() && bins_.back().index <= index) {
        const bool occupied = bins_.back().index == index;
        return {occupied ? bins_.size() - 1 : bins_.size(), occupied};
    }
    const auto it = std::lower_bound(bins_.begin(), bins_.end(), index,
                                     [](const Bin& bin, std::int32_t i) { return bin.index < i; });
    const auto position = static_cast<std::size_t>(it - bins_.begin());
    return {position, it != bins_.end() && it->index == index};
}

void DDSketch::DenseStore::check_add(Slot slot, std::int64_t count,
                                     const char* full_message) const {
    if (!slot.occupied && bins_.size() >= kStoreCapacity) {
        throw std::invalid_argument(full_message);
    }
    if (slot.occupied && bins_[slot.position].count > kMaxCount - count) {
        throw std::overflow_error("DDSketch: bin count overflow");
    }
}

void DDSketch::DenseStore::reserve_new_bin() {
    // Growing by a quarter instead of doubling keeps the slack within the
    // 40 bytes per bin that the memory figure allows.
    if (bins_.size() == bins_.capacity()) {
        const std::size_t growth = std::max<std::size_t>(bins_.size() / 4, 1);
        bins_.reserve(std::min(kStoreCapacity, bins_.size() + growth));
    }
}

void DDSketch::DenseStore::insert(std::size_t position, Bin bin) noexcept {
    bins_.insert(bins_.begin() + static_cast<std::ptrdiff_t>(position), bin);
}

void DDSketch::DenseStore::add(std::int32_t index, std::int64_t count) {
    // A bin holds at least one observation; a zero or negative count would
    // break the sketch's count identity and could wrap the bin counter.
    if (count <= 0) {
        throw std::invalid_argument("DDSketch: bin count must be positive");
    }
    const Slot slot = locate(index);
    check_add(slot, count, kSparseStoreFull);
    if (slot.occupied) {
        add_count(slot.position, count);
    } else {
        reserve_new_bin();
        insert(slot.position, {index, count, std::numeric_limits<double>::quiet_NaN()});
    }
}

std::int32_t DDSketch::DenseStore::min_index() const noexcept {
    return bins_.empty() ? 0 : bins_.front().index;
}

std::int32_t DDSketch::DenseStore::max_index() const noexcept {
    return bins_.empty() ? 0 : bins_.back().index;
}

namespace {

// Adds `theirs` to `mine` in one ascending pass. Failures are reported at the
// first bin of `theirs` that cannot be added, as a sequence of single adds would.
std::vector<DDSketch::Bin> merged_bins(std::span<const DDSketch::Bin> mine,
                                       std::span<const DDSketch::Bin> theirs) {
    std::vector<DDSketch::Bin> out;
    out.reserve(std::min(mine.size() + theirs.size(), DDSketch::kStoreCapacity));
    std::size_t i = 0;
    std::size_t new_bins = 0;
    for (const auto& bin : theirs) {
        while (i < mine.size() && mine[i].index < bin.index) {
            out.push_back(mine[i++]);
        }
        if (i < mine.size() && mine[i].index == bin.index) {
            if (mine[i].count > kMaxCount - bin.count) {
                throw std::overflow_error("DDSketch: bin count overflow");
            }
            out.push_back({bin.index, mine[i].count + bin.count, bin.representative});
            ++i;
        } else {
            if (mine.size() + new_bins >= DDSketch::kStoreCapacity) {
                throw std::invalid_argument(kSparseStoreFull);
            }
            ++new_bins;
            out.push_back(bin);
        }
    }
    out.insert(out.end(), mine.begin() + static_cast<std::ptrdiff_t>(i), mine.end());
    // Overlapping bins leave up to half the reservation unused, more slack than
    // the memory figure's 40 bytes per bin allows.
    out.shrink_to_fit();
    return out;
}

// Fibonacci hashing: consecutive bin indexes, the common case, spread evenly.
// The sign flips the top bit of the key, so the two stores never share a key.
std::size_t home_slot(bool negative, std::int32_t index, std::size_t slot_count) noexcept {
    const std::uint32_t key = static_cast<std::uint32_t>(index) ^ (negative ? 0x80000000U : 0U);
    const std::uint32_t hash = key * 0x9E3779B1U;
    return static_cast<std::size_t>((std::uint64_t{hash} * slot_count) >> 32);
}

// A table entry: 0 for a free slot, otherwise the sign flag and position + 1.
constexpr std::uint16_t kNegativeFlag = 0x8000;
constexpr std::uint16_t kPositionBits = 0x7FFF;

constexpr std::uint16_t sign_flag(bool negative) noexcept {
    return negative ? kNegativeFlag : std::uint16_t{0};
}

}  // namespace

// ---- BinTable ------------------------------------------------------------

DDSketch::BinTable DDSketch::BinTable::of(std::span<const Bin> positive,
                                          std::span<const Bin> negative) {
    const std::size_t total = positive.size() + negative.size();
    return total < kMinBins ? BinTable{} : sized_for(total, positive, negative);
}

DDSketch::BinTable DDSketch::BinTable::sized_for(std::size_t total_bins,
                                                 std::span<const Bin> positive,
                                                 std::span<const Bin> negative) {
    // At most half full, so that a probe sequence ends after a slot or two.
    std::size_t slot_count = 16;
    while (slot_count < 2 * total_bins) {
        slot_count *= 2;
    }
    BinTable table;
    table.slots_.assign(slot_count, 0);
    for (std::size_t k = 0; k < positive.size(); ++k) {
        table.place(false, positive[k].index, k);
    }
    for (std::size_t k = 0; k < negative.size(); ++k) {
        table.place(true, negative[k].index, k);
    }
    return table;
}

std::optional<std::size_t> DDSketch::BinTable::find(bool negative, std::int32_t index,
                                                    std::span<const Bin> bins) const noexcept {
    const std::uint16_t flag = sign_flag(negative);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = home_slot(negative, index, slots_.size());; slot = (slot + 1) & mask) {
        const std::uint16_t entry = slots_[slot];
        if (entry == 0) {
            return std::nullopt;
        }
        if ((entry & kNegativeFlag) == flag) {
            const std::size_t position = (entry & kPositionBits) - 1U;
            if (bins[position].index == index) {
                return position;
            }
        }
    }
}

void DDSketch::BinTable::reserve(std::size_t total_bins, std::span<const Bin> positive,
                                 std::span<const Bin> negative) {
    if (total_bins >= kMinBins && 2 * total_bins > slots_.size()) {
        *this = sized_for(total_bins, positive, negative);
    }
}

void DDSketch::BinTable::insert(bool negative, std::int32_t index, std::size_t position) noexcept {
    if (!built()) {
        return;
    }
    // The entries of this sign at or above `position` form one range of
    // values; a branch-free pass over it vectorises.
    const auto first = static_cast<std::uint16_t>(sign_flag(negative) | (position + 1));
    const auto last = static_cast<std::uint16_t>(sign_flag(negative) | kPositionBits);
    for (std::uint16_t& entry : slots_) {
        entry = static_cast<std::uint16_t>(entry + (entry >= first && entry <= last ? 1U : 0U));
    }
    place(negative, index, position);
}

void DDSketch::BinTable::place(bool negative, std::int32_t index, std::size_t position) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = home_slot(negative, index, slots_.size());
    while (slots_[slot] != 0) {
        slot = (slot + 1) & mask;
    }
    slots_[slot] = static_cast<std::uint16_t>(sign_flag(negative) | (position + 1));
}

// ---- DDSketch ------------------------------------------------------------

DDSketch::DDSketch(double relative_accuracy) {
    if (!(std::isfinite(relative_accuracy) && relative_accuracy >= 1e-6 &&
          relative_accuracy < 1.0)) {
        throw std::invalid_argument("DDSketch: relative_accuracy must be in [1e-6, 1.0)");
    }
    alpha_ = relative_accuracy;
    multiplier_ = 1.0 / std::log(gamma_of(alpha_));
}

std::int32_t DDSketch::bin_index(double magnitude) const {
    // For every finite positive double and every alpha in range the index lies
    // within +-4e8, so the conversion is always in range.
    return static_cast<std::int32_t>(std::ceil(std::log(magnitude) * multiplier_));
}

double DDSketch::representative(std::int32_t index) const {
    return Representatives(alpha_).of(index);
}

DDSketch::DenseStore::Slot DDSketch::locate(bool negative, std::int32_t index) const {
    const DenseStore& store = negative ? negative_ : positive_;
    if (table_.built()) {
        if (const auto position = table_.find(negative, index, store.bins())) {
            return {*position, true};
        }
    }
    return store.locate(index);
}

// A value on a bin boundary lies exactly alpha from its representative, and
// rounding alone can take the computed error past alpha: by a few eps through
// gamma, the representative and the quotient (under 12 eps), and by up to
// 8 eps * |ln m| when the rounding of ln(m) * multiplier (4 eps * |ln m| at
// most) puts a value next to a boundary into the neighbouring bin. The slack
// covers both and stays below 3e-12; representatives that truly miss alpha
// (the coarse subnormals) are still refused.
bool DDSketch::within_accuracy(double magnitude, double representative) const noexcept {
    const double error = std::abs(representative - magnitude) / magnitude;
    if (error <= alpha_) {
        return true;
    }
    constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
    return error <= alpha_ + 16.0 * kEpsilon * (1.0 + std::abs(std::log(magnitude)));
}

void DDSketch::check_nonzero_add(double magnitude, double representative, std::uint64_t weight,
                                 const DenseStore& store, DenseStore::Slot slot) const {
    if (!within_accuracy(magnitude, representative)) {
        throw std::invalid_argument(
            "DDSketch: value magnitude too small to satisfy relative accuracy");
    }
    if (weight > kMaxTotal - count_) {
        throw std::overflow_error("DDSketch: total count overflow");
    }
    if (weight > static_cast<std::uint64_t>(kMaxCount)) {
        throw std::overflow_error("DDSketch: count exceeds int64_t capacity");
    }
    store.check_add(slot, static_cast<std::int64_t>(weight), kDenseStoreFull);
}

void DDSketch::check_zero_add(std::uint64_t weight) const {
    if (weight > kMaxTotal - count_) {
        throw std::overflow_error("DDSketch: total count overflow");
    }
    if (weight > static_cast<std::uint64_t>(kMaxCount)) {
        throw std::overflow_error("DDSketch: count exceeds int64_t capacity");
    }
    if (static_cast<std::int64_t>(weight) > kMaxCount - zero_count_) {
        throw std::overflow_error("DDSketch: zero count overflow");
    }
}

void DDSketch::insert_bin(bool negative, std::size_t position, Bin bin) {
    DenseStore& store = negative ? negative_ : positive_;
    store.reserve_new_bin();
    table_.reserve(positive_.size() + negative_.size() + 1, positive_.bins(), negative_.bins());
    store.insert(position, bin);
    table_.insert(negative, bin.index, position);
}

void DDSketch::widen_extremes(double low, double high, std::uint64_t added) noexcept {
    if (count_ == 0) {
        min_ = low;
        max_ = high;
    } else {
        min_ = low < min_ ? low : min_;
        max_ = high > max_ ? high : max_;
    }
    count_ += added;
}

void DDSketch::add(double value, std::uint64_t weight) {
    if (std::isnan(value) || std::abs(value) > kMaxFinite || weight == 0) {
        return;
    }
    if (value == 0.0) {
        check_zero_add(weight);
        widen_extremes(value, value, weight);
        zero_count_ += static_cast<std::int64_t>(weight);
        return;
    }
    const double magnitude = std::abs(value);
    const std::int32_t index = bin_index(magnitude);
    const bool negative = value < 0.0;
    DenseStore& store = negative ? negative_ : positive_;
    const DenseStore::Slot slot = locate(negative, index);
    const double representative_value =
        slot.occupied ? store.bins()[slot.position].representative : representative(index);
    check_nonzero_add(magnitude, representative_value, weight, store, slot);
    const auto count = static_cast<std::int64_t>(weight);
    if (slot.occupied) {
        store.add_count(slot.position, count);
    } else {
        // Allocation, the only step that can still fail, comes before the
        // counters change, so that a failure changes nothing.
        insert_bin(negative, slot.position, {index, count, representative_value});
    }
    widen_extremes(value, value, weight);
}

void DDSketch::add(double value) { add(value, 1); }

void DDSketch::add_weighted_batch(std::span<const double> values,
                                  std::span<const std::uint64_t> weights) {
    if (values.size() != weights.size()) {
        throw std::invalid_argument("DDSketch: weights must match the values in length");
    }
    // A sketch is a few kilobytes at most: the adds go to a copy, which
    // replaces this one only once every add has succeeded.
    DDSketch work = *this;
    for (std::size_t i = 0; i < values.size(); ++i) {
        work.add(values[i], weights[i]);
    }
    *this = std::move(work);
}

bool DDSketch::counters_have_room(std::size_t n) const noexcept {
    const auto room = static_cast<std::uint64_t>(n);
    const auto bin_has_room = [room](const Bin& bin) {
        return static_cast<std::uint64_t>(kMaxCount - bin.count) >= room;
    };
    return room <= kMaxTotal - count_ &&
           room <= static_cast<std::uint64_t>(kMaxCount - zero_count_) &&
           std::ranges::all_of(positive_.bins(), bin_has_room) &&
           std::ranges::all_of(negative_.bins(), bin_has_room);
}

inline bool DDSketch::add_to_known_bin(double value, std::int32_t index) noexcept {
    const double magnitude = std::abs(value);
    if (!(magnitude > 0.0 && magnitude <= kMaxFinite) || !table_.built()) {
        return false;
    }
    const bool negative = value < 0.0;
    DenseStore& store = negative ? negative_ : positive_;
    const auto position = table_.find(negative, index, store.bins());
    if (!position || !within_accuracy(magnitude, store.bins()[*position].representative)) {
        return false;
    }
    store.add_count(*position, 1);
    widen_extremes(value, value, 1);
    return true;
}

void DDSketch::add_chunk(std::span<const double> values, bool counters_fit) {
    // The logarithms of the whole chunk first, then the lookups: with no call
    // between them, the lookups of consecutive values overlap in the CPU.
    std::array<std::int32_t, kBatchChunk> indexes{};
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double magnitude = std::abs(values[k]);
        if (magnitude > 0.0 && magnitude <= kMaxFinite) {
            indexes[k] = bin_index(magnitude);
        }
    }
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (!(counters_fit && add_to_known_bin(values[k], indexes[k]))) {
            add(values[k]);
        }
    }
}

void DDSketch::add_batch(const double* values, std::size_t n) {
    DDSketch work(*this);
    const bool counters_fit = work.counters_have_room(n);
    for (std::size_t start = 0; start < n; start += kBatchChunk) {
        work.add_chunk({values + start, std::min(kBatchChunk, n - start)}, counters_fit);
    }
    *this = std::move(work);
}

double DDSketch::quantile(double q) const {
    if (!std::isfinite(q)) {
        throw std::invalid_argument("Quantile must be in [0, 1]");
    }
    if (count_ == 0) {
        return 0.0;
    }
    if (q <= 0.0) {
        return min_;
    }
    if (q >= 1.0) {
        return max_;
    }
    double rank = static_cast<double>(count_) * q;
    const auto negative_bins = negative_.bins();
    for (auto it = negative_bins.rbegin(); it != negative_bins.rend(); ++it) {
        rank -= static_cast<double>(it->count);
        if (rank <= 0.0) {
            return -it->representative;
        }
    }
    rank -= static_cast<double>(zero_count_);
    if (rank <= 0.0) {
        return 0.0;
    }
    for (const auto& bin : positive_.bins()) {
        rank -= static_cast<double>(bin.count);
        if (rank <= 0.0) {
            return bin.representative;
        }
    }
    return max_;
}

std::uint64_t DDSketch::memory_bytes() const noexcept {
    return kMemoryBase + kMemoryPerBin * (positive_.size() + negative_.size());
}

void DDSketch::reset() noexcept {
    positive_.clear();
    negative_.clear();
    table_.clear();
    zero_count_ = 0;
    count_ = 0;
    min_ = 0.0;
    max_ = 0.0;
}

void DDSketch::merge(const DDSketch& other) {
    if (alpha_ != other.alpha_) {
        throw std::invalid_argument("DDSketch::merge: relative_accuracy mismatch");
    }
    if (other.count_ == 0) {
        return;
    }
    if (other.count_ > kMaxTotal - count_) {
        throw std::overflow_error("DDSketch: total count overflow");
    }
    if (other.zero_count_ > kMaxCount - zero_count_) {
        throw std::overflow_error("DDSketch: zero count overflow");
    }
    auto positive = merged_bins(positive_.bins(), other.positive_.bins());
    auto negative = merged_bins(negative_.bins(), other.negative_.bins());
    auto table = BinTable::of(positive, negative);
    // Nothing below can fail. `other` may be this sketch, so its fields are
    // read before they are overwritten.
    const std::int64_t other_zeros = other.zero_count_;
    widen_extremes(other.min_, other.max_, other.count_);
    zero_count_ += other_zeros;
    positive_.assign(std::move(positive));
    negative_.assign(std::move(negative));
    table_ = std::move(table);
}

std::vector<DDSketch::Bin> DDSketch::bins_of(const StoreSnapshot& store) const {
    const Representatives representatives(alpha_);
    std::vector<Bin> bins;
    bins.reserve(store.indexes.size());
    for (std::size_t k = 0; k < store.indexes.size(); ++k) {
        bins.push_back({store.indexes[k], store.counts[k], representatives.of(store.indexes[k])});
    }
    return bins;
}

DDSketch::State DDSketch::get_state() const {
    return State{
        alpha_, zero_count_, count_, min_, max_, snapshot_of(positive_), snapshot_of(negative_)};
}

void DDSketch::set_state(const State& state) {
    if (std::abs(alpha_ - state.alpha) > 1e-9) {
        refuse_state("Cannot restore state with mismatched alpha");
    }
    if (state.zero_count < 0) {
        refuse_state("Cannot restore state with negative zero_count");
    }
    const std::uint64_t positive_total = checked_store_total(state.positive);
    const std::uint64_t negative_total = checked_store_total(state.negative);
    const auto zeros = static_cast<std::uint64_t>(state.zero_count);
    if (positive_total > kMaxTotal - zeros || negative_total > kMaxTotal - zeros - positive_total) {
        refuse_state("DDSketch restored count overflows");
    }
    if (zeros + positive_total + negative_total != state.count) {
        refuse_state("DDSketch restored bins do not sum to count");
    }
    if (!std::isfinite(state.min) || !std::isfinite(state.max) ||
        (state.count > 0 && state.min > state.max)) {
        refuse_state("DDSketch restored extrema are invalid");
    }
    auto positive = bins_of(state.positive);
    auto negative = bins_of(state.negative);
    auto table = BinTable::of(positive, negative);
    positive_.assign(std::move(positive));
    negative_.assign(std::move(negative));
    table_ = std::move(table);
    zero_count_ = state.zero_count;
    count_ = state.count;
    min_ = state.min;
    max_ = state.max;
}

bool DDSketch::lies_in(const Bin& bin, double sign, double value) const noexcept {
    const double magnitude = sign * value;
    return magnitude > 0.0 && within_accuracy(magnitude, bin.representative);
}

bool DDSketch::extremes_lie_in_outer_bins() const noexcept {
    if (count_ == 0) {
        return true;
    }
    // Each extreme lies in the outermost bin on its side, or failing that among
    // the zeros, or failing both in the innermost bin on the other side.
    const bool min_fits = !negative_.empty() ? lies_in(negative_.bins().back(), -1.0, min_)
                          : zero_count_ > 0  ? min_ == 0.0
                                             : lies_in(positive_.bins().front(), 1.0, min_);
    const bool max_fits = !positive_.empty() ? lies_in(positive_.bins().back(), 1.0, max_)
                          : zero_count_ > 0  ? max_ == 0.0
                                             : lies_in(negative_.bins().front(), -1.0, max_);
    return min_fits && max_fits;
}

}  // namespace torvane
