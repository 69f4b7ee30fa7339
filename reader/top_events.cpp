/*
 * Keeps up to k candidate names in two containers kept in step: names_ answers membership, and
 * heap_, ordered by stored estimate then name, has its smallest at begin(). offer admits a
 * newcomer when there is room, or when its log estimate beats the refreshed smallest, evicting
 * that root.
 */
#include "top_events.hpp"

#include <algorithm>

namespace torvane::reader {

TopEvents::TopEvents(std::size_t k, const StreamLog& log) : k_(k), log_(&log) {}

void TopEvents::offer(std::string_view name) {
    // With no room there is no smallest candidate to compare against.
    if (k_ == 0 || names_.contains(name)) return;
    const std::int64_t estimate = log_->event_count(name);
    if (heap_.size() < k_) {
        names_.emplace(name);
        heap_.emplace(estimate, std::string(name));
    } else if (estimate > smallest()) {
        auto root = heap_.begin();
        names_.erase(root->second);
        heap_.erase(root);
        names_.emplace(name);
        heap_.emplace(estimate, std::string(name));
    }
}

std::int64_t TopEvents::smallest() {
    for (;;) {
        auto root = heap_.begin();
        const std::int64_t current = log_->event_count(root->second);
        if (current == root->first) return current;
        // A stale root is reinserted with its current estimate, moving it up; the loop stops at
        // the first root whose stored value is current.
        auto node = heap_.extract(root);
        node.value().first = current;
        heap_.insert(std::move(node));
    }
}

std::vector<std::pair<std::string, std::int64_t>> TopEvents::ranked() const {
    std::vector<std::pair<std::string, std::int64_t>> counts;
    counts.reserve(names_.size());
    for (const auto& name : names_) counts.emplace_back(name, log_->event_count(name));
    std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return counts;
}

}  // namespace torvane::reader
