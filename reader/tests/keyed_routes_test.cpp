#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string_view>

#include "keyed_routes.hpp"
#include "scan_support.hpp"
#include "stream_log.hpp"

namespace torvane::reader {
namespace {

using testing_support::Keyed;

TEST(KeyedRoutes, AKeyWhoseFirstAddFailsStaysNew) {
    StreamLog other;
    int calls = 0;
    KeyedRoutes routes(
        1, [&](std::string_view, const std::function<void(StreamLog&)>& add) -> StreamLog& {
            ++calls;
            StreamLog log;
            add(log);
            return other;  // not reached
        });
    const auto refuse = [](StreamLog&) { throw std::invalid_argument("refused"); };
    EXPECT_THROW((void)routes.adopt("a", refuse, other), std::invalid_argument);
    EXPECT_EQ(routes.find("a", other), nullptr);
    EXPECT_EQ(calls, 1);
}

TEST(KeyedRoutes, KeysKnownBeforeTheRunCountAgainstTheBound) {
    Keyed keyed;
    StreamLog known;
    auto routes = keyed.routes(1);
    routes->know("a", known);
    EXPECT_THROW(routes->know("b", known), std::invalid_argument);
    EXPECT_EQ(routes->find("a", keyed.other), &known);
    EXPECT_EQ(routes->find("b", keyed.other), &keyed.other);
}

}  // namespace
}  // namespace torvane::reader
