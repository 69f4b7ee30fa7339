#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace torvane {

// Quantile sketch with relative-error guarantee: every quantile answer other
// than the exact extremes lies within alpha of a value of the stream.
// Memory is bounded: each sign keeps at most kStoreCapacity occupied bins, and a
// value that would need one more bin is refused instead of being folded in.
class DDSketch {
public:
    static constexpr std::size_t kStoreCapacity = 1024;
    static constexpr std::uint64_t kMemoryBase = 184;
    static constexpr std::uint64_t kMemoryPerBin = 40;

    struct Bin {
        std::int32_t index;
        std::int64_t count;
    };

    // The occupied bins of one sign, ascending by index. Bins are never
    // removed except by clear(), so the smallest and largest index added since
    // the store was last emptied are always its first and last bin.
    class DenseStore {
    public:
        // Where an index lives: the bin at `position` if `occupied`, otherwise
        // the position a new bin for it would take.
        struct Slot {
            std::size_t position;
            bool occupied;
        };

        void add(std::int32_t index, std::int64_t count);

        [[nodiscard]] Slot locate(std::int32_t index) const;
        // Throws the store's refusals for adding `count` at `slot`; changes nothing.
        void check_add(Slot slot, std::int64_t count, const char* full_message) const;
        void apply_add(Slot slot, std::int32_t index, std::int64_t count);

        [[nodiscard]] std::span<const Bin> bins() const noexcept { return bins_; }
        [[nodiscard]] std::size_t size() const noexcept { return bins_.size(); }
        [[nodiscard]] bool empty() const noexcept { return bins_.empty(); }
        [[nodiscard]] std::int32_t min_index() const noexcept;
        [[nodiscard]] std::int32_t max_index() const noexcept;

        void clear() noexcept { bins_.clear(); }
        void assign(std::vector<Bin> bins) noexcept { bins_ = std::move(bins); }

    private:
        std::vector<Bin> bins_;
    };

    struct StoreSnapshot {
        std::vector<std::int32_t> indexes;
        std::vector<std::int64_t> counts;
        std::int32_t min_index = 0;
        std::int32_t max_index = 0;
        bool empty = true;
    };

    // Everything needed to rebuild the contents of a sketch.
    struct State {
        double alpha = 0.0;
        std::int64_t zero_count = 0;
        std::uint64_t count = 0;
        double min = 0.0;
        double max = 0.0;
        StoreSnapshot positive;
        StoreSnapshot negative;
    };

    explicit DDSketch(double relative_accuracy = 0.01);

    // NaN and infinite values, and a weight of 0, are ignored without error.
    void add(double value, std::uint64_t weight);
    void add(double value);
    // All or nothing: a refused value leaves the sketch as it was before the call.
    void add_batch(const double* values, std::size_t n);

    [[nodiscard]] double quantile(double q) const;
    [[nodiscard]] double min() const noexcept { return min_; }
    [[nodiscard]] double max() const noexcept { return max_; }
    [[nodiscard]] std::uint64_t count() const noexcept { return count_; }
    [[nodiscard]] std::int64_t zero_count() const noexcept { return zero_count_; }
    [[nodiscard]] double alpha() const noexcept { return alpha_; }
    [[nodiscard]] std::uint64_t memory_bytes() const noexcept;
    [[nodiscard]] const DenseStore& positive() const noexcept { return positive_; }
    [[nodiscard]] const DenseStore& negative() const noexcept { return negative_; }

    // Bin of a finite magnitude > 0: ceil(ln(magnitude) * multiplier).
    [[nodiscard]] std::int32_t bin_index(double magnitude) const;
    // Representative magnitude of a bin, clamped to the positive finite doubles.
    [[nodiscard]] double representative(std::int32_t index) const;

    void reset() noexcept;
    void merge(const DDSketch& other);

    [[nodiscard]] State get_state() const;
    void set_state(const State& state);

private:
    void check_nonzero_add(double magnitude, std::int32_t index, std::uint64_t weight,
                           const DenseStore& store, DenseStore::Slot slot) const;
    void check_zero_add(std::uint64_t weight) const;
    void widen_extremes(double low, double high, std::uint64_t added) noexcept;

    double alpha_;
    double gamma_;
    double multiplier_;
    double representative_factor_;
    DenseStore positive_;
    DenseStore negative_;
    std::int64_t zero_count_ = 0;
    std::uint64_t count_ = 0;
    double min_ = 0.0;
    double max_ = 0.0;
};

}  // namespace torvane
