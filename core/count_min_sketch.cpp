#include "count_min_sketch.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

#include "byte_order.hpp"
#include "hashing.hpp"
#include "remainder.hpp"

namespace torvane {
namespace {

constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();
// Rows up to this depth remember their cells on the stack during an add.
constexpr std::size_t kStackRows = 64;

// Checked before the member initialisers allocate anything; the product test
// divides so that it cannot overflow itself.
std::size_t checked_cell_count(std::uint64_t width, std::uint64_t depth) {
    if (width == 0 || depth == 0) {
        throw std::invalid_argument("CountMinSketch: width and depth must be > 0");
    }
    if (width > std::numeric_limits<std::uint64_t>::max() / depth) {
        throw std::invalid_argument("CountMinSketch: width * depth overflows size_t");
    }
    return width * depth;
}

// SplitMix64 from a fixed start: the seeds depend on depth alone, which is
// what lets equal-sized sketches merge and saved tables load back.
std::vector<std::uint64_t> row_seeds(std::uint64_t depth) {
    std::vector<std::uint64_t> seeds(depth);
    std::uint64_t state = 42;
    for (auto& seed : seeds) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        seed = z ^ (z >> 31);
    }
    return seeds;
}

[[noreturn]] void refuse_state(const char* message) { throw std::invalid_argument(message); }

}  // namespace

CountMinSketch::CountMinSketch(std::uint64_t width, std::uint64_t depth)
    : width_(width),
      depth_(depth),
      table_(checked_cell_count(width, depth), 0),
      seeds_(row_seeds(depth)) {}

std::size_t CountMinSketch::cell(std::uint64_t key, std::size_t row) const noexcept {
    return row * width_ + fmix64(key ^ seeds_[row]) % width_;
}

void CountMinSketch::add(std::uint64_t key, std::int64_t count) {
    if (count <= 0) {
        throw std::invalid_argument("Event count must be strictly positive");
    }
    if (total_count_ > kMaxCount - count) {
        throw std::overflow_error("CountMinSketch: total_count overflow");
    }
    // The cells are remembered between the check pass and the update pass so
    // that each row is hashed once.
    if (depth_ <= kStackRows) {
        std::array<std::size_t, kStackRows> cells;
        add_at(std::span(cells).first(depth_), key, count);
    } else {
        std::vector<std::size_t> cells(depth_);
        add_at(cells, key, count);
    }
}

void CountMinSketch::add_at(std::span<std::size_t> cells, std::uint64_t key, std::int64_t count) {
    for (std::size_t row = 0; row < cells.size(); ++row) {
        cells[row] = cell(key, row);
        // Cannot fire while every row sums to total_count; it guards the table
        // should that ever break.
        if (table_[cells[row]] > kMaxCount - count) {
            throw std::overflow_error("CountMinSketch: bucket counter overflow");
        }
    }
    for (const std::size_t c : cells) {
        table_[c] += count;
    }
    total_count_ += count;
}

std::int64_t CountMinSketch::checked_batch_total(std::span<const std::int64_t> counts,
                                                 std::size_t n) const {
    if (!counts.empty() && counts.size() != n) {
        throw std::invalid_argument("CountMinSketch: counts must match the keys in length");
    }
    // Every counter is at most its row's sum, which is total_count, so a total
    // that fits proves that every counter the batch touches fits too.
    if (counts.empty()) {
        // Unit counts: the first to fail is the one that passes the limit.
        if (n > static_cast<std::uint64_t>(kMaxCount - total_count_)) {
            throw std::overflow_error("CountMinSketch: total_count overflow");
        }
        return static_cast<std::int64_t>(n);
    }
    std::int64_t total = total_count_;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t count = counts[i];
        if (count <= 0) {
            throw std::invalid_argument("Event count must be strictly positive");
        }
        if (total > kMaxCount - count) {
            throw std::overflow_error("CountMinSketch: total_count overflow");
        }
        total += count;
    }
    return total - total_count_;
}

namespace {

// Unit counts gathered per key before the rows are hashed: event names repeat
// (a few hundred endpoints in a million requests), and a key seen k times
// costs its rows once, with a count of k; the sums in the table are the same.
// A small direct-mapped table holds the counts so far; a key that finds its
// slot taken hands the other key's count on. Where keys seldom repeat (a block
// with under a quarter of hits), the keys go straight on, and every 16th block
// tries gathering again.
class UnitCounts {
public:
    template <typename AddKey>
    void add(std::span<const std::uint64_t> keys, AddKey&& add_key) {
        bool gathering = true;
        for (std::size_t start = 0, block = 0; start < keys.size(); start += kBlock, ++block) {
            const auto part = keys.subspan(start, std::min(kBlock, keys.size() - start));
            if (!gathering && block % kRetry != 0) {
                for (const std::uint64_t key : part) add_key(key, 1);
                continue;
            }
            std::size_t hits = 0;
            for (const std::uint64_t key : part) {
                Slot& slot = slots_[(key * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits)];
                if (slot.count != 0 && slot.key == key) {
                    ++slot.count;
                    ++hits;
                    continue;
                }
                if (slot.count != 0) add_key(slot.key, slot.count);
                slot = {key, 1};
            }
            gathering = 4 * hits >= part.size();
        }
        for (const Slot& slot : slots_) {
            if (slot.count != 0) add_key(slot.key, slot.count);
        }
    }

    // Below this many keys the table would cost more than it saves.
    static constexpr std::size_t kBlock = 4096;

private:
    static constexpr std::size_t kSlotBits = 10;
    static constexpr std::size_t kRetry = 16;
    struct Slot {
        std::uint64_t key;
        std::int64_t count;
    };
    std::array<Slot, std::size_t{1} << kSlotBits> slots_{};
};

}  // namespace

void CountMinSketch::add_batch(std::span<const std::uint64_t> keys,
                               std::span<const std::int64_t> counts) {
    const std::int64_t added = checked_batch_total(counts, keys.size());
    // The same cells as cell(), with the column found without a division: by a
    // mask for a power-of-two width (the default), else by multiplication.
    const auto add_all = [&](auto column_of) {
        const auto add_key = [&](std::uint64_t key, std::int64_t count) {
            for (std::size_t row = 0; row < depth_; ++row) {
                table_[row * width_ + column_of(fmix64(key ^ seeds_[row]))] += count;
            }
        };
        if (!counts.empty()) {
            for (std::size_t i = 0; i < keys.size(); ++i) add_key(keys[i], counts[i]);
        } else if (keys.size() < UnitCounts::kBlock) {
            for (const std::uint64_t key : keys) add_key(key, 1);
        } else {
            UnitCounts().add(keys, add_key);
        }
    };
    if (std::has_single_bit(width_)) {
        add_all([mask = width_ - 1](std::uint64_t h) { return h & mask; });
    } else {
        add_all([remainder = Remainder(width_)](std::uint64_t h) { return remainder.of(h); });
    }
    total_count_ += added;
}

void CountMinSketch::add_string(std::string_view item, std::int64_t count) {
    add(event_key(item), count);
}

std::int64_t CountMinSketch::estimate(std::uint64_t key) const noexcept {
    std::int64_t smallest = kMaxCount;
    for (std::size_t row = 0; row < depth_; ++row) {
        smallest = std::min(smallest, table_[cell(key, row)]);
    }
    return smallest;
}

std::int64_t CountMinSketch::estimate_string(std::string_view item) const noexcept {
    return estimate(event_key(item));
}

void CountMinSketch::merge(const CountMinSketch& other) {
    // Seeds are not compared: equal depth implies equal seeds.
    if (other.width_ != width_ || other.depth_ != depth_) {
        throw std::invalid_argument("CountMinSketch::merge: width and depth must match");
    }
    if (total_count_ > kMaxCount - other.total_count_) {
        throw std::overflow_error("CountMinSketch: total_count overflow during merge");
    }
    for (std::size_t j = 0; j < table_.size(); ++j) {
        if (table_[j] > kMaxCount - other.table_[j]) {
            throw std::overflow_error("CountMinSketch: bucket counter overflow during merge");
        }
    }
    // `other` may be this sketch: each cell reads its addend before writing it.
    for (std::size_t j = 0; j < table_.size(); ++j) {
        table_[j] += other.table_[j];
    }
    total_count_ += other.total_count_;
}

void CountMinSketch::reset() noexcept {
    std::fill(table_.begin(), table_.end(), 0);
    total_count_ = 0;
}

std::uint64_t CountMinSketch::memory_bytes() const noexcept {
    return kFixedMemory + sizeof(std::int64_t) * table_.size() +
           sizeof(std::uint64_t) * seeds_.size();
}

void CountMinSketch::RowSum::refuse(std::int64_t counter) {
    if (counter < 0) refuse_state("Cannot restore state with negative counts in CMS table");
    refuse_state("Cannot restore state with overflowing CMS row");
}

void CountMinSketch::RowSum::add_little_endian(std::span<const std::uint8_t> counters) {
    // Halves summed apart cannot wrap: a run of under 2^32 counters adds up
    // fewer than 2^64 in each. Branch-free, so that the loop vectorises.
    constexpr std::size_t kRun = std::size_t{8} << 31;
    for (std::size_t start = 0; start < counters.size(); start += kRun) {
        const auto run = counters.subspan(start, std::min(kRun, counters.size() - start));
        std::uint64_t signs = 0;
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        for (std::size_t at = 0; at + 8 <= run.size(); at += 8) {
            const std::uint64_t counter = load_little_endian_u64(run.data() + at);
            signs |= counter;
            high += counter >> 32;
            low += counter & 0xFFFFFFFFu;
        }
        __extension__ using Wide = unsigned __int128;
        const Wide total = (Wide{high} << 32) + low + static_cast<std::uint64_t>(sum_);
        if ((signs >> 63) == 0 &&
            total <= static_cast<Wide>(std::numeric_limits<std::int64_t>::max())) {
            sum_ = static_cast<std::int64_t>(total);
            continue;
        }
        for (std::size_t at = 0; at + 8 <= run.size(); at += 8) {
            add(static_cast<std::int64_t>(load_little_endian_u64(run.data() + at)));
        }
    }
}

CountMinSketch::CheckedTable CountMinSketch::check_table(const TableSource& source) const {
    if (source.width != width_ || source.depth != depth_) {
        refuse_state("Cannot restore state into CountMinSketch with different dimensions");
    }
    if (source.total < 0) {
        refuse_state("Cannot restore state with negative total_count");
    }
    for (std::size_t row = 0; row < depth_; ++row) {
        RowSum sum;
        source.row(row, sum);
        if (sum.value() != source.total) {
            refuse_state("Cannot restore state whose CMS row sums differ from total_count");
        }
    }
    return {source, *this};
}

void CountMinSketch::restore_table(const CheckedTable& checked) noexcept {
    // Only the sketch that checked the table knows it fits.
    if (&checked.checker_ != this) std::terminate();
    total_count_ = checked.source_.total;
    checked.source_.write(table_);
}

void CountMinSketch::restore_table(std::uint64_t width, std::uint64_t depth, std::int64_t total,
                                   std::span<const std::int64_t> table) {
    if (width == width_ && depth == depth_ && table.size() != table_.size()) {
        refuse_state("Cannot restore state: table size mismatch");
    }
    const TableSource source{
        width, depth, total,
        [&](std::size_t row, RowSum& sum) {
            for (const std::int64_t counter : table.subspan(row * width_, width_)) sum.add(counter);
        },
        [&](std::span<std::int64_t> target) {
            // Restoring a sketch from its own table is a no-op; std::copy
            // forbids a destination inside its source.
            if (table.data() != target.data())
                std::copy(table.begin(), table.end(), target.begin());
        }};
    restore_table(check_table(source));
}

}  // namespace torvane
