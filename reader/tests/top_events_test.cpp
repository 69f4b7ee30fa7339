#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "stream_log.hpp"
#include "top_events.hpp"

namespace torvane::reader {
namespace {

TEST(TopEvents, KeepsTheHeaviestNamesRankedByTheirCurrentEstimates) {
    StreamLog log;
    TopEvents top(2, log);
    for (const char* name : {"a", "b", "c", "c", "c", "b", "d"}) {
        log.add_event(name);
        top.offer(name);
    }
    const std::vector<std::pair<std::string, std::int64_t>> expected{{"c", 3}, {"b", 2}};
    EXPECT_EQ(top.ranked(), expected);
}

}  // namespace
}  // namespace torvane::reader
