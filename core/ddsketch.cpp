#include "ddsketch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace torvane {
namespace {

constexpr double kMaxFinite = std::numeric_limits<double>::max();
constexpr double kMinPositive = std::numeric_limits<double>::denorm_min();
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxTotal = std::numeric_limits<std::uint64_t>::max();

constexpr const char* kDenseStoreFull =
    "DDSketch: value range exceeds the bounded dense-store capacity";
constexpr const char* kSparseStoreFull =
    "DDSketch: occupied bucket count exceeds bounded sparse-store capacity";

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

std::vector<DDSketch::Bin> bins_of(const DDSketch::StoreSnapshot& store) {
    std::vector<DDSketch::Bin> bins;
    bins.reserve(store.indexes.size());
    for (std::size_t k = 0; k < store.indexes.size(); ++k) {
        bins.push_back({store.indexes[k], store.counts[k]});
    }
    return bins;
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

void DDSketch::DenseStore::apply_add(Slot slot, std::int32_t index, std::int64_t count) {
    if (slot.occupied) {
        bins_[slot.position].count += count;
    } else {
        bins_.insert(bins_.begin() + static_cast<std::ptrdiff_t>(slot.position), Bin{index, count});
    }
}

void DDSketch::DenseStore::add(std::int32_t index, std::int64_t count) {
    // A bin holds at least one observation; a zero or negative count would
    // break the sketch's count identity and could wrap the bin counter.
    if (count <= 0) {
        throw std::invalid_argument("DDSketch: bin count must be positive");
    }
    const Slot slot = locate(index);
    check_add(slot, count, kSparseStoreFull);
    apply_add(slot, index, count);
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
            out.push_back({bin.index, mine[i].count + bin.count});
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
    return out;
}

}  // namespace

// ---- DDSketch ------------------------------------------------------------

DDSketch::DDSketch(double relative_accuracy) {
    if (!(std::isfinite(relative_accuracy) && relative_accuracy >= 1e-6 &&
          relative_accuracy < 1.0)) {
        throw std::invalid_argument("DDSketch: relative_accuracy must be in [1e-6, 1.0)");
    }
    alpha_ = relative_accuracy;
    gamma_ = (1.0 + alpha_) / (1.0 - alpha_);
    multiplier_ = 1.0 / std::log(gamma_);
    representative_factor_ = 2.0 / (gamma_ + 1.0);
}

std::int32_t DDSketch::bin_index(double magnitude) const {
    // For every finite positive double and every alpha in range the index lies
    // within +-4e8, so the conversion is always in range.
    return static_cast<std::int32_t>(std::ceil(std::log(magnitude) * multiplier_));
}

double DDSketch::representative(std::int32_t index) const {
    const double value = representative_factor_ * std::pow(gamma_, index);
    if (value == 0.0) {
        return kMinPositive;
    }
    return std::min(value, kMaxFinite);
}

void DDSketch::check_nonzero_add(double magnitude, std::int32_t index, std::uint64_t weight,
                                 const DenseStore& store, DenseStore::Slot slot) const {
    if (std::abs(representative(index) - magnitude) / magnitude > alpha_) {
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
    DenseStore& store = value > 0.0 ? positive_ : negative_;
    const DenseStore::Slot slot = store.locate(index);
    check_nonzero_add(magnitude, index, weight, store, slot);
    // The only step that can still fail is the insertion of a new bin (memory);
    // it runs before the counters change so that a failure changes nothing.
    store.apply_add(slot, index, static_cast<std::int64_t>(weight));
    widen_extremes(value, value, weight);
}

void DDSketch::add(double value) { add(value, 1); }

void DDSketch::add_batch(const double* values, std::size_t n) {
    DDSketch work(*this);
    for (std::size_t k = 0; k < n; ++k) {
        work.add(values[k]);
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
            return -representative(it->index);
        }
    }
    rank -= static_cast<double>(zero_count_);
    if (rank <= 0.0) {
        return 0.0;
    }
    for (const auto& bin : positive_.bins()) {
        rank -= static_cast<double>(bin.count);
        if (rank <= 0.0) {
            return representative(bin.index);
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
    // Nothing below can fail. `other` may be this sketch, so its fields are
    // read before they are overwritten.
    const std::int64_t other_zeros = other.zero_count_;
    widen_extremes(other.min_, other.max_, other.count_);
    zero_count_ += other_zeros;
    positive_.assign(std::move(positive));
    negative_.assign(std::move(negative));
}

DDSketch::State DDSketch::get_state() const {
    return State{alpha_, zero_count_, count_, min_, max_, snapshot_of(positive_),
                 snapshot_of(negative_)};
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
    positive_.assign(std::move(positive));
    negative_.assign(std::move(negative));
    zero_count_ = state.zero_count;
    count_ = state.count;
    min_ = state.min;
    max_ = state.max;
}

}  // namespace torvane
