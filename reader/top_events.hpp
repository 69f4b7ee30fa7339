#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "name_hash.hpp"
#include "stream_log.hpp"

namespace torvane::reader {

// The k names that look most frequent, ranked by their count-min estimates in
// the log: a bounded set of candidates, each kept with the estimate it had when
// last looked at. Estimates only grow, so the smallest stored one is refreshed
// until it is current before it is compared and evicted.
class TopEvents {
public:
    TopEvents(std::size_t k, const StreamLog& log);
    void offer(std::string_view name);
    // (name, current estimate), the largest first, ties by name.
    [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> ranked() const;

private:
    [[nodiscard]] std::int64_t smallest();

    std::size_t k_;
    const StreamLog* log_;
    std::set<std::pair<std::int64_t, std::string>> heap_;
    std::unordered_set<std::string, NameHash, std::equal_to<>> names_;
};

}  // namespace torvane::reader
