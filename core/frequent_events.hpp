#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace torvane {

// The most frequent names of a weighted stream, in at most capacity() counters:
// a Misra-Gries summary with weights, mergeable.
//
// Each counter holds a lower bound of its name's count. Whenever a new name
// finds every counter taken, the smallest amount d among the capacity() + 1
// candidates (the counters and the new weight) is taken from each of them, and
// those left at 0 are dropped; a merge adds the counters name by name and then
// takes the (capacity() + 1)-th largest from each. Every such step removes at
// least (capacity() + 1) * d of the total, so that, with N = total():
//   - maximum_error() (the sum of every d taken) <= N / (capacity() + 1);
//   - a listed name's true count lies in [lower, lower + maximum_error()];
//   - a name not listed was counted at most maximum_error() times, so every
//     name counted more than N / (capacity() + 1) times is listed;
// and the same after any tree of merges, with N their summed totals.
//
// Names are bytes. One longer than kMaxNameBytes is stored, and counted, as its
// first kMaxNameBytes bytes cut back to the start of the character that
// straddles the cut, so that a UTF-8 sequence is never split; if a byte that
// does not begin a well-formed sequence comes first, at kMaxNameBytes exactly.
// Two names equal in those bytes share a counter.
//
// Deterministic: which names are kept and what they hold depend on the counts
// alone, never on hashing or on the order of ties. A refused call changes
// nothing. An add of a kept name is one hash lookup; of a new name, O(log
// capacity) amortised.
class FrequentEvents {
public:
    static constexpr std::size_t kMaxCapacity = std::size_t{1} << 20;
    static constexpr std::size_t kMaxNameBytes = 256;

    struct Item {
        std::string name;
        std::int64_t lower;
        std::int64_t upper;
        bool operator==(const Item&) const = default;
    };

    // A stored name and its counter (its lower bound), as a saved state holds them.
    struct Counter {
        std::string_view name;
        std::int64_t count;
    };

    // capacity: 1 .. kMaxCapacity counters.
    explicit FrequentEvents(std::size_t capacity);
    FrequentEvents(const FrequentEvents& other);
    FrequentEvents& operator=(const FrequentEvents& other);
    FrequentEvents(FrequentEvents&&) noexcept = default;
    FrequentEvents& operator=(FrequentEvents&&) noexcept = default;
    ~FrequentEvents() = default;

    // weight >= 1; the total may not pass the largest int64.
    void add(std::string_view name, std::int64_t weight = 1);
    // Throws what add() would throw for `weight`, whatever the name, so that
    // a caller can find a refusal before it changes anything else.
    void check_weight(std::int64_t weight) const;
    // Capacities must be equal; the totals' sum may not pass the largest int64.
    void merge(const FrequentEvents& other);

    // (name, lower, upper) of every stored name, the largest lower bound first,
    // ties by name (bytewise).
    [[nodiscard]] std::vector<Item> items() const;
    // Every stored name and its lower bound, by name (bytewise).
    [[nodiscard]] std::vector<Counter> counters() const;
    [[nodiscard]] std::int64_t total() const noexcept { return total_; }
    [[nodiscard]] std::int64_t maximum_error() const noexcept { return error_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] std::size_t size() const noexcept { return counters_.size(); }

    // What add() stores of a name: a prefix of it.
    [[nodiscard]] static std::string_view stored_name(std::string_view name) noexcept;

    // The first fault of a saved state, or "" for one that a sketch could hold:
    // capacity in range, at most capacity counters, names of at most
    // kMaxNameBytes in strictly ascending order, counters >= 1, total and
    // error >= 0, and the counters plus (capacity + 1) * error within the total.
    [[nodiscard]] static std::string state_fault(std::size_t capacity, std::int64_t total,
                                                 std::int64_t maximum_error,
                                                 std::span<const Counter> counters);
    // A sketch holding that state; throws std::invalid_argument naming its fault.
    [[nodiscard]] static FrequentEvents restored(std::size_t capacity, std::int64_t total,
                                                 std::int64_t maximum_error,
                                                 std::span<const Counter> counters);

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept {
            return std::hash<std::string_view>{}(name);
        }
    };
    // A counter is kept as its lower bound plus error_, so that taking d from
    // every counter is error_ += d. Such a value never passes total_.
    using Values = std::unordered_map<std::string, std::int64_t, NameHash, std::equal_to<>>;
    using Named = Values::value_type;
    // A min-heap with one entry per counter, whose value may lag behind the
    // counter's (an add only raises the counter): the smallest is found by
    // bringing the top up to date until it is. Which names are kept never
    // depends on the order of either container.
    struct Entry {
        std::int64_t value;
        Named* counter;
    };

    void insert(std::string_view name, std::int64_t value);
    // The heap's top, brought up to date.
    [[nodiscard]] const Entry& current_top() noexcept;
    void drop_empty() noexcept;
    void rebuild_heap();

    std::size_t capacity_;
    std::int64_t total_ = 0;
    std::int64_t error_ = 0;
    Values counters_;
    std::vector<Entry> heap_;
};

}  // namespace torvane
