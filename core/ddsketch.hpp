#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
        // The bin's representative magnitude, kept so that an add to an occupied
        // bin costs no pow. A store used on its own has no accuracy to compute it
        // from and leaves it NaN; every bin of a sketch carries it.
        double representative;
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
        // The one step of an add that can fail for lack of memory, so it runs
        // before anything changes; after it, insert() cannot fail.
        void reserve_new_bin();
        void insert(std::size_t position, Bin bin) noexcept;
        void add_count(std::size_t position, std::int64_t count) noexcept {
            bins_[position].count += count;
        }

        [[nodiscard]] std::span<const Bin> bins() const noexcept { return bins_; }
        [[nodiscard]] std::size_t size() const noexcept { return bins_.size(); }
        [[nodiscard]] bool empty() const noexcept { return bins_.empty(); }
        [[nodiscard]] std::int32_t min_index() const noexcept;
        [[nodiscard]] std::int32_t max_index() const noexcept;

        // Releases the bins' memory, so that an emptied sketch costs what its
        // memory figure says.
        void clear() noexcept { bins_ = std::vector<Bin>(); }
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
    // Equal to add(values[i], weights[i]) for each i in order, all or nothing.
    void add_weighted_batch(std::span<const double> values, std::span<const std::uint64_t> weights);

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
    // Whether min() lies in the lowest bin and max() in the highest, as in every
    // sketch built by adds and merges: the zeros count as a bin holding 0 alone,
    // and a value lies in a bin when an add would have put it there. set_state()
    // does not ask, so restorers that hold states to it ask themselves.
    [[nodiscard]] bool extremes_lie_in_outer_bins() const noexcept;

private:
    // Open-addressing hash table from (sign, bin index) to the bin's position
    // in its store, so that an add finds an occupied bin in one or two probes
    // instead of a binary search among up to 1024 bins. Every entry found is
    // checked against the bin it points to. Below kMinBins bins the stores are
    // searched and no table is kept: its smallest allocation would not fit the
    // memory figure of a sketch that small.
    class BinTable {
    public:
        static constexpr std::size_t kMinBins = 8;

        [[nodiscard]] static BinTable of(std::span<const Bin> positive,
                                         std::span<const Bin> negative);

        [[nodiscard]] bool built() const noexcept { return !slots_.empty(); }
        // The position of `index` among `bins`, the bins of the store of that sign.
        [[nodiscard]] std::optional<std::size_t> find(bool negative, std::int32_t index,
                                                      std::span<const Bin> bins) const noexcept;
        // Makes room for `total_bins` entries; may allocate, changes no lookup.
        void reserve(std::size_t total_bins, std::span<const Bin> positive,
                     std::span<const Bin> negative);
        // Records a bin inserted at `position` of its store, above which every
        // bin of that store has moved up by one. Needs a prior reserve().
        void insert(bool negative, std::int32_t index, std::size_t position) noexcept;
        void clear() noexcept { slots_ = std::vector<std::uint16_t>(); }

    private:
        [[nodiscard]] static BinTable sized_for(std::size_t total_bins,
                                                std::span<const Bin> positive,
                                                std::span<const Bin> negative);
        void place(bool negative, std::int32_t index, std::size_t position) noexcept;

        std::vector<std::uint16_t> slots_;
    };

    [[nodiscard]] DenseStore::Slot locate(bool negative, std::int32_t index) const;
    [[nodiscard]] bool within_accuracy(double magnitude, double representative) const noexcept;
    // True when n more adds of weight 1 cannot take any counter past its limit.
    [[nodiscard]] bool counters_have_room(std::size_t n) const noexcept;
    // add(value, 1) for its common case, once counters_have_room() has ruled
    // out every overflow: a value whose bin (`index`) is occupied and in the
    // table. Any other value is left to add(): false, and nothing changed.
    bool add_to_known_bin(double value, std::int32_t index) noexcept;
    void add_chunk(std::span<const double> values, bool counters_fit);
    void check_nonzero_add(double magnitude, double representative, std::uint64_t weight,
                           const DenseStore& store, DenseStore::Slot slot) const;
    void check_zero_add(std::uint64_t weight) const;
    void insert_bin(bool negative, std::size_t position, Bin bin);
    void widen_extremes(double low, double high, std::uint64_t added) noexcept;
    // `sign` is -1 for a bin of the negative store, 1 for one of the positive.
    [[nodiscard]] bool lies_in(const Bin& bin, double sign, double value) const noexcept;
    [[nodiscard]] std::vector<Bin> bins_of(const StoreSnapshot& store) const;

    // gamma and 2 / (gamma + 1) are not kept: representative() recomputes them
    // (bit for bit) only when a bin opens, and the object stays small enough
    // that an empty sketch's heap fits its 184-byte memory figure.
    double alpha_;
    double multiplier_;
    DenseStore positive_;
    DenseStore negative_;
    BinTable table_;
    std::int64_t zero_count_ = 0;
    std::uint64_t count_ = 0;
    double min_ = 0.0;
    double max_ = 0.0;
};

}  // namespace torvane
