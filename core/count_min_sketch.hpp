#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

namespace torvane {

// Frequency estimator in depth rows of width counters, allocated once.
// An estimate never falls below the true total of its key and never exceeds
// total_count(). Sketches of equal depth share their row seeds, so their
// tables can be added cell by cell.
class CountMinSketch {
public:
    // memory_bytes(): this, then 8 bytes per counter and per row seed.
    static constexpr std::uint64_t kFixedMemory = 72;

    CountMinSketch(std::uint64_t width = 2048, std::uint64_t depth = 5);

    // All or nothing: a refused add or merge leaves the sketch as it was.
    void add(std::uint64_t key, std::int64_t count);
    void add_string(std::string_view item, std::int64_t count);
    // Equal to add(keys[i], counts[i]) for each i in order, all or nothing; no
    // counts means a count of 1 each.
    void add_batch(std::span<const std::uint64_t> keys, std::span<const std::int64_t> counts);
    // Throws what add_batch would for the first of n items that fails (counts
    // as add_batch takes them), changes nothing; returns their total.
    [[nodiscard]] std::int64_t checked_batch_total(std::span<const std::int64_t> counts,
                                                   std::size_t n) const;

    [[nodiscard]] std::int64_t estimate(std::uint64_t key) const noexcept;
    [[nodiscard]] std::int64_t estimate_string(std::string_view item) const noexcept;

    void merge(const CountMinSketch& other);
    void reset() noexcept;

    [[nodiscard]] std::int64_t total_count() const noexcept { return total_count_; }
    [[nodiscard]] std::uint64_t width() const noexcept { return width_; }
    [[nodiscard]] std::uint64_t depth() const noexcept { return depth_; }
    [[nodiscard]] std::uint64_t memory_bytes() const noexcept;
    // Row-major: row r is table()[r * width() .. r * width() + width() - 1].
    [[nodiscard]] std::span<const std::int64_t> table() const noexcept { return table_; }

    // All or nothing; the seeds stay, since they depend on depth alone.
    void restore_table(std::uint64_t width, std::uint64_t depth, std::int64_t total,
                       std::span<const std::int64_t> table);

    // The sum of one restored row, refusing what restore_table refuses of a
    // counter: below 0, or taking the sum past the largest count.
    class RowSum {
    public:
        void add(std::int64_t counter) {
            if (counter < 0 || counter > std::numeric_limits<std::int64_t>::max() - sum_) {
                refuse(counter);
            }
            sum_ += counter;
        }
        // add() for each counter of a run stored as 8-byte little-endian
        // values: summed in bulk when every one is accepted, else one at a
        // time, so that the refusal is the one add() gives.
        void add_little_endian(std::span<const std::uint8_t> counters);
        [[nodiscard]] std::int64_t value() const noexcept { return sum_; }

    private:
        [[noreturn]] static void refuse(std::int64_t counter);
        std::int64_t sum_ = 0;
    };

    // A table held in another form (a reader's rows), so that it is checked
    // where it lies and then written once, straight into the sketch's own
    // table: row(r, sum) adds every counter of row r to `sum`; write(table)
    // sets every counter of a table of these dimensions, and must not fail.
    struct TableSource {
        std::uint64_t width;
        std::uint64_t depth;
        std::int64_t total;
        std::function<void(std::size_t, RowSum&)> row;
        std::function<void(std::span<std::int64_t>)> write;
    };

    // A TableSource that has passed every check of restore_table against this
    // sketch, and that only this sketch may then restore.
    class CheckedTable {
        friend class CountMinSketch;
        CheckedTable(const TableSource& source, const CountMinSketch& checker) noexcept
            : source_(source), checker_(checker) {}
        const TableSource& source_;
        const CountMinSketch& checker_;
    };

    // restore_table in two steps, so that a caller can make checks of its own
    // between them: the first refuses what restore_table refuses and changes
    // nothing, the second cannot fail.
    [[nodiscard]] CheckedTable check_table(const TableSource& source) const;
    void restore_table(const CheckedTable& checked) noexcept;

private:
    [[nodiscard]] std::size_t cell(std::uint64_t key, std::size_t row) const noexcept;
    void add_at(std::span<std::size_t> cells, std::uint64_t key, std::int64_t count);

    std::uint64_t width_;
    std::uint64_t depth_;
    std::int64_t total_count_ = 0;
    std::vector<std::int64_t> table_;
    std::vector<std::uint64_t> seeds_;
};

}  // namespace torvane
