/*
 * Checks that TopEvents, offered each name just after the StreamLog counts it, reports its k
 * heaviest names with current estimates, largest first and ties by name.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "stream_log.hpp"
#include "top_events.hpp"

namespace torvane::reader {
namespace {

struct TopCase {
    std::size_t k;
    std::vector<std::pair<std::string, std::int64_t>> ranked;
};

class Top : public testing::TestWithParam<TopCase> {};

TEST_P(Top, KeepsTheHeaviestNamesRankedByTheirCurrentEstimates) {
    const auto& [k, expected] = GetParam();
    StreamLog log;
    TopEvents top(k, log);
    for (const char* name : {"a", "b", "c", "c", "c", "b", "d"}) {
        log.add_event(name);
        top.offer(name);
    }
    EXPECT_EQ(top.ranked(), expected);
}

// The stream counts c three times, b twice, a and d once; k=2 keeps c and b, k=5 exceeds the four
// names, and k=0 keeps nothing.
INSTANTIATE_TEST_SUITE_P(Cases, Top,
                         testing::Values(TopCase{2, {{"c", 3}, {"b", 2}}},
                                         TopCase{5, {{"c", 3}, {"b", 2}, {"a", 1}, {"d", 1}}},
                                         TopCase{0, {}}));

}  // namespace
}  // namespace torvane::reader
