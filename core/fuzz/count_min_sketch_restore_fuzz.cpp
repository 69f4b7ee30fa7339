// Restores arbitrary tables, of any shape and total, into a CountMinSketch that
// already holds events. A refused table must leave the sketch as it was; an
// accepted one must read back unchanged and keep every row summing to the total.

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using torvane::CountMinSketch;
using namespace torvane::fuzz;

// The record handed to restore_table, kept whole so that an accepted restore can be compared with
// what the sketch reads back.
struct Restore {
    std::uint64_t width;
    std::uint64_t depth;
    std::int64_t total;
    std::vector<std::int64_t> table;
};

// Reads the flat table as depth rows of width cells, in the row-major order consume_restore builds
// it, and aborts unless each row's sum equals total_count.
void require_rows_sum_to_total(const CountMinSketch& sketch) {
    const auto table = sketch.table();
    const auto width = static_cast<std::size_t>(sketch.width());
    for (std::size_t row = 0; row < sketch.depth(); ++row) {
        const auto cells = table.subspan(row * width, width);
        const std::int64_t sum = std::accumulate(cells.begin(), cells.end(), std::int64_t{0});
        require(sum == sketch.total_count(), "every row sums to the total");
    }
}

// Up to eight adds, by key or by name, with counts from consume_count, which include zero,
// negatives and the 64-bit extremes; rows are checked only after an accepted add, since applied
// already aborts if a refused add changed anything.
void feed(CountMinSketch& sketch, FuzzedDataProvider& input) {
    const int events = input.ConsumeIntegralInRange(0, 8);
    for (int k = 0; k < events; ++k) {
        const std::int64_t count = consume_count(input);
        const bool by_name = input.ConsumeBool();
        const auto key = input.ConsumeIntegral<std::uint64_t>();
        const std::string name = input.ConsumeRandomLengthString(16);
        const auto add = [&] { by_name ? sketch.add_string(name, count) : sketch.add(key, count); };
        if (applied(sketch, add)) {
            require_rows_sum_to_total(sketch);
        }
    }
}

// Rows that each share out the total between their counters, unless the input
// bends the shape, the total or one counter.
Restore consume_restore(FuzzedDataProvider& input, const CountMinSketch& sketch) {
    // Starts from the sketch's own width and depth, so that an unbent record has the shape the
    // sketch holds.
    Restore restore{sketch.width(), sketch.depth(), consume_count(input), {}};
    const auto width = static_cast<std::size_t>(restore.width);
    for (std::size_t row = 0; row < restore.depth; ++row) {
        // Every cell but the last takes a random part of what is left and the last takes the
        // remainder, so each row sums to the total exactly; with total 10 and width 3, shares 4
        // and 6 leave 0 for the last cell, and a total of 0 or less puts all of it in the last
        // cell.
        std::int64_t left = restore.total;
        for (std::size_t column = 0; column + 1 < width; ++column) {
            const std::int64_t share =
                left > 0 ? input.ConsumeIntegralInRange<std::int64_t>(0, left) : 0;
            restore.table.push_back(share);
            left -= share;
        }
        restore.table.push_back(left);
    }
    // Cases 0 and 8 keep the record valid; the others each bend one thing: the width, the depth,
    // the table's length, one cell raised by one, a negative first cell or a largest last cell.
    switch (input.ConsumeIntegralInRange(0, 8)) {
        case 1: ++restore.width; break;
        case 2: --restore.depth; break;
        case 3: restore.table.pop_back(); break;
        case 4: restore.table.push_back(0); break;
        case 5: {
            // The table holds width * depth cells, at least one, since no other case has removed a
            // cell.
            const auto at = input.ConsumeIntegralInRange<std::size_t>(0, restore.table.size() - 1);
            auto& cell = restore.table[at];
            // Raising kMaxCount by one would overflow, so that cell becomes 0 instead.
            cell = cell < kMaxCount ? cell + 1 : 0;
            break;
        }
        case 6: restore.table.front() = -1; break;
        case 7: restore.table.back() = kMaxCount; break;
        default: break;
    }
    return restore;
}

void check_restored(CountMinSketch& sketch, const Restore& restore, FuzzedDataProvider& input) {
    require(snapshot_of(sketch) == TableSnapshot{restore.table, restore.total},
            "an accepted table reads back unchanged");
    require_rows_sum_to_total(sketch);
    for (int k = 0; k < 4; ++k) {
        const std::int64_t estimate = sketch.estimate(input.ConsumeIntegral<std::uint64_t>());
        require(estimate >= 0 && estimate <= sketch.total_count(),
                "estimates lie within the total");
    }
    // A self-merge may be refused; when it is accepted, the total and every row must double.
    if (applied(sketch, [&] { sketch.merge(sketch); })) {
        require(sketch.total_count() == 2 * restore.total, "merging with itself doubles the total");
        require_rows_sum_to_total(sketch);
    }
    // Later adds meet the restored counters, including those near kMaxCount.
    feed(sketch, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto width = input.ConsumeIntegralInRange<std::uint64_t>(1, 64);
    // Past 64 rows an add keeps its cells on the heap instead of the stack.
    const auto depth = input.ConsumeIntegralInRange<std::uint64_t>(1, 70);
    CountMinSketch sketch(width, depth);
    feed(sketch, input);

    // A sketch's own table, shape and total must always restore, and must leave it unchanged.
    if (input.ConsumeBool()) {
        const auto before = snapshot_of(sketch);
        const auto restore_own = [&] {
            sketch.restore_table(width, depth, sketch.total_count(), sketch.table());
        };
        require(applied(sketch, restore_own), "a sketch restores from its own table");
        require(snapshot_of(sketch) == before, "restoring its own table changes nothing");
    }

    const Restore restore = consume_restore(input, sketch);
    const auto restore_table = [&] {
        sketch.restore_table(restore.width, restore.depth, restore.total, restore.table);
    };
    if (applied(sketch, restore_table)) {
        check_restored(sketch, restore, input);
    }
    return 0;
}
