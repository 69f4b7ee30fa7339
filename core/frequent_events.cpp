/*
 * Keeps a bounded set of name counters for a weighted stream in a hash map, with a lazily
 * refreshed min-heap of pointers into the map's nodes that finds the smallest counter when a new
 * name arrives and every slot is taken. Every stored value is a lower bound plus the shared
 * error_, so lowering all counters at once is a single addition to error_, after which drop_empty
 * removes entries at or below it. Copying the map requires rebuilding the heap, since heap entries
 * point at a particular map's nodes. Merge and restore build a fresh sketch through insert and
 * hand it over whole, and the listing methods subtract error_ and sort, so their output never
 * depends on hash order.
 */
#include "frequent_events.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>

namespace torvane {

namespace {

// Upper limit for total_, checked before each addition so the sum never overflows.
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max();

// How many bytes the UTF-8 sequence at `at` takes, or 0 when its lead byte or
// one of the continuation bytes that lead byte announces is not one.
std::size_t sequence_length(std::string_view bytes, std::size_t at) noexcept {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t length = 0;
    if (lead < 0x80) {
        length = 1;
    } else if ((lead & 0xE0U) == 0xC0) {
        length = 2;
    } else if ((lead & 0xF0U) == 0xE0) {
        length = 3;
    } else if ((lead & 0xF8U) == 0xF0) {
        length = 4;
    } else {
        return 0;
    }
    // at is below bytes.size(), so this subtraction cannot wrap; a sequence that would run past
    // the end counts as malformed.
    if (length > bytes.size() - at) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        // Each continuation byte must have the form 10xxxxxx.
        if ((static_cast<unsigned char>(bytes[at + k]) & 0xC0U) != 0x80) return 0;
    }
    return length;
}

using Counter = FrequentEvents::Counter;

// Both lists' counters summed name by name, by name; each list is by name.
std::vector<Counter> summed(std::span<const Counter> a, std::span<const Counter> b) {
    std::vector<Counter> sum;
    sum.reserve(a.size() + b.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() || j < b.size()) {
        // Take from a while b is used up or a's name is smaller; equal names fall through to the
        // last branch and are added once.
        if (j == b.size() || (i < a.size() && a[i].name < b[j].name)) {
            sum.push_back(a[i++]);
        } else if (i == a.size() || b[j].name < a[i].name) {
            sum.push_back(b[j++]);
        } else {
            sum.push_back({a[i].name, a[i].count + b[j].count});
            ++i;
            ++j;
        }
    }
    return sum;
}

// The (rank + 1)-th largest count.
std::int64_t largest_at(std::span<const Counter> counters, std::size_t rank) {
    // The counts are copied because nth_element reorders its range; rank must be below
    // counters.size(). Example: counts 9, 7, 7, 4 with rank 2 give 7.
    std::vector<std::int64_t> counts(counters.size());
    std::transform(counters.begin(), counters.end(), counts.begin(),
                   [](const Counter& c) { return c.count; });
    const auto nth = counts.begin() + static_cast<std::ptrdiff_t>(rank);
    std::nth_element(counts.begin(), nth, counts.end(), std::greater<>());
    return *nth;
}

}  // namespace

FrequentEvents::FrequentEvents(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0 || capacity > kMaxCapacity) {
        throw std::invalid_argument("FrequentEvents: capacity must be between 1 and " +
                                    std::to_string(kMaxCapacity));
    }
}

FrequentEvents::FrequentEvents(const FrequentEvents& other)
    : capacity_(other.capacity_),
      total_(other.total_),
      error_(other.error_),
      counters_(other.counters_) {
    // The copied heap entries would point into other's map, so the heap is rebuilt over this
    // object's own nodes.
    rebuild_heap();
}

FrequentEvents& FrequentEvents::operator=(const FrequentEvents& other) {
    // The copy is made first and then move-assigned, so a throwing copy leaves *this as it was.
    if (this != &other) *this = FrequentEvents(other);
    return *this;
}

std::string_view FrequentEvents::stored_name(std::string_view name) noexcept {
    if (name.size() <= kMaxNameBytes) return name;
    std::size_t at = 0;
    while (true) {
        const std::size_t length = sequence_length(name, at);
        if (length == 0) return name.substr(0, kMaxNameBytes);
        // Example: 255 ASCII bytes followed by a two-byte character give the first 255 bytes,
        // since that character would end at byte 257.
        if (at + length > kMaxNameBytes) return name.substr(0, at);
        at += length;
    }
}

void FrequentEvents::check_weight(std::int64_t weight) const {
    if (weight < 1) throw std::invalid_argument("FrequentEvents: count must be >= 1");
    // This is written as a subtraction so the test cannot overflow; weight is at least 1 here, so
    // kMaxCount - weight stays in range.
    if (total_ > kMaxCount - weight) throw std::overflow_error("FrequentEvents: total overflow");
}

void FrequentEvents::add(std::string_view name, std::int64_t weight) {
    check_weight(weight);
    const std::string_view key = stored_name(name);
    if (const auto found = counters_.find(key); found != counters_.end()) {
        // A kept name only raises its map value; its heap entry now lags until it reaches the top
        // and is refreshed.
        found->second += weight;
    } else if (counters_.size() < capacity_) {
        insert(key, error_ + weight);
    } else {
        // Every counter taken: take the smallest of the capacity + 1 candidates
        // from each. The new name is inserted first, as the one step that can
        // fail; its value, error_ + weight, is its remainder on the new error.
        const std::int64_t taken = std::min(current_top().value - error_, weight);
        if (weight > taken) insert(key, error_ + weight);
        error_ += taken;
        drop_empty();
    }
    // total_ changes last, after every step that can throw.
    total_ += weight;
}

namespace {

// std::push_heap and std::pop_heap keep a max-heap: this order puts the
// smallest value on top.
constexpr auto kLargerValue = [](const auto& a, const auto& b) { return a.value > b.value; };

}  // namespace

void FrequentEvents::insert(std::string_view name, std::int64_t value) {
    // Reserving before the emplace means the push_back cannot throw once the map holds the new
    // node, so the map and the heap keep one entry per counter.
    heap_.reserve(heap_.size() + 1);
    const auto at = counters_.emplace(std::string(name), value).first;
    heap_.push_back({value, &*at});
    std::push_heap(heap_.begin(), heap_.end(), kLargerValue);
}

const FrequentEvents::Entry& FrequentEvents::current_top() noexcept {
    // Each pass refreshes one stale entry and sifts it back in. Since values only rise, the first
    // top whose cached value is current is the true minimum. The heap must not be empty.
    while (heap_.front().value != heap_.front().counter->second) {
        std::pop_heap(heap_.begin(), heap_.end(), kLargerValue);
        heap_.back().value = heap_.back().counter->second;
        std::push_heap(heap_.begin(), heap_.end(), kLargerValue);
    }
    return heap_.front();
}

void FrequentEvents::drop_empty() noexcept {
    while (!heap_.empty() && current_top().value <= error_) {
        // The name is read through the pointer before the erase frees its node, and the heap entry
        // is removed first so that no entry points at a freed node.
        const Named* dropped = heap_.front().counter;
        std::pop_heap(heap_.begin(), heap_.end(), kLargerValue);
        heap_.pop_back();
        counters_.erase(counters_.find(dropped->first));
    }
}

void FrequentEvents::rebuild_heap() {
    heap_.clear();
    heap_.reserve(counters_.size());
    for (auto& counter : counters_) heap_.push_back({counter.second, &counter});
    std::make_heap(heap_.begin(), heap_.end(), kLargerValue);
}

void FrequentEvents::merge(const FrequentEvents& other) {
    if (other.capacity_ != capacity_) {
        throw std::invalid_argument("FrequentEvents::merge: capacities must match");
    }
    if (total_ > kMaxCount - other.total_) {
        throw std::overflow_error("FrequentEvents: total overflow during merge");
    }
    // Both lists are sorted by name, as summed requires. Their views point into this and other,
    // which stay unchanged until the loop below has copied every name.
    std::vector<Counter> both = summed(counters(), other.counters());
    std::int64_t taken = 0;
    if (both.size() > capacity_) {
        // Every count at or below the (capacity + 1)-th largest is removed, so ties may leave
        // fewer than capacity names. Example: counts 9, 7, 7, 4 with capacity 2 give taken 7 and
        // keep only the 9, reduced to 2.
        taken = largest_at(both, capacity_);
        std::erase_if(both, [taken](const Counter& c) { return c.count <= taken; });
    }
    // The result is built apart and moved in at the end, so a throw while inserting leaves *this
    // unchanged.
    FrequentEvents merged(capacity_);
    merged.total_ = total_ + other.total_;
    merged.error_ = error_ + other.error_ + taken;
    for (const Counter& c : both) merged.insert(c.name, c.count - taken + merged.error_);
    *this = std::move(merged);
}

std::vector<FrequentEvents::Counter> FrequentEvents::counters() const {
    std::vector<Counter> listed;
    listed.reserve(counters_.size());
    // The names are views of the map's keys and stay valid only until the sketch next changes.
    // Sorting makes the order independent of hashing.
    for (const auto& [name, value] : counters_) listed.push_back({name, value - error_});
    std::sort(listed.begin(), listed.end(),
              [](const Counter& a, const Counter& b) { return a.name < b.name; });
    return listed;
}

std::vector<FrequentEvents::Item> FrequentEvents::items() const {
    std::vector<Item> listed;
    listed.reserve(counters_.size());
    // upper is the stored value itself, which is lower + error_.
    for (const auto& [name, value] : counters_) listed.push_back({name, value - error_, value});
    std::sort(listed.begin(), listed.end(), [](const Item& a, const Item& b) {
        return a.lower != b.lower ? a.lower > b.lower : a.name < b.name;
    });
    return listed;
}

std::string FrequentEvents::state_fault(std::size_t capacity, std::int64_t total,
                                        std::int64_t maximum_error,
                                        std::span<const Counter> counters) {
    if (capacity == 0 || capacity > kMaxCapacity) {
        return "capacity " + std::to_string(capacity) + " is out of range 1 .. " +
               std::to_string(kMaxCapacity);
    }
    if (counters.size() > capacity) {
        return std::to_string(counters.size()) + " names, more than the capacity " +
               std::to_string(capacity);
    }
    if (total < 0) return "the total is negative";
    if (maximum_error < 0) return "the maximum error is negative";
    // budget is the total minus the counts seen so far. Testing each count against it before
    // subtracting keeps budget non-negative and avoids forming a sum that could overflow.
    std::int64_t budget = total;
    for (std::size_t i = 0; i < counters.size(); ++i) {
        const Counter& c = counters[i];
        const std::string name = "name " + std::to_string(i);
        if (c.name.size() > kMaxNameBytes) {
            return name + " is longer than " + std::to_string(kMaxNameBytes) + " bytes";
        }
        if (i > 0 && !(counters[i - 1].name < c.name)) {
            return name + " does not follow name " + std::to_string(i - 1) + " in byte order";
        }
        if (c.count < 1) return name + " has a count below 1";
        if (c.count > budget) return "the counts exceed the total";
        budget -= c.count;
    }
    // Integer division tests (capacity + 1) * error <= budget without forming the product.
    // Example: total 100, counts 40 and 30, capacity 2 give budget 30, so an error of 10 passes
    // and 11 fails.
    if (maximum_error > budget / static_cast<std::int64_t>(capacity + 1)) {
        return "the maximum error exceeds what the total allows";
    }
    return {};
}

FrequentEvents FrequentEvents::restored(std::size_t capacity, std::int64_t total,
                                        std::int64_t maximum_error,
                                        std::span<const Counter> counters) {
    const std::string fault = state_fault(capacity, total, maximum_error, counters);
    if (!fault.empty()) throw std::invalid_argument("Cannot restore FrequentEvents: " + fault);
    FrequentEvents sketch(capacity);
    sketch.total_ = total;
    sketch.error_ = maximum_error;
    // state_fault has ensured distinct names, at most capacity of them, and count + error within
    // the total, so the insert cannot overflow.
    for (const Counter& c : counters) sketch.insert(c.name, c.count + maximum_error);
    return sketch;
}

}  // namespace torvane
