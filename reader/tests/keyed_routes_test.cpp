/*
 * Tests how KeyedRoutes admits keys: adopt calls the factory given at construction for a new key,
 * know registers a key and its Sink before the run, and both count against the bound passed first.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string_view>

#include "frequent_events.hpp"
#include "keyed_routes.hpp"
#include "scan_support.hpp"
#include "sink.hpp"
#include "stream_log.hpp"

namespace torvane::reader {
namespace {

using testing_support::Keyed;

TEST(KeyedRoutes, AKeyWhoseFirstAddFailsStaysNew) {
    StreamLog other_log;
    const Sink other{.log = &other_log};
    int calls = 0;
    KeyedRoutes routes(1, [&](std::string_view, const KeyedRoutes::Add& add) -> Sink {
        ++calls;
        StreamLog log;
        add(Sink{.log = &log});
        return other;  // not reached
    });
    const auto refuse = [](const Sink&) { throw std::invalid_argument("refused"); };
    EXPECT_THROW((void)routes.adopt("a", refuse, other), std::invalid_argument);
    // The failed adopt left no entry, so the key is still new and a later record would call the
    // factory again.
    EXPECT_EQ(routes.find("a", other), nullptr);
    EXPECT_EQ(calls, 1);
}

TEST(KeyedRoutes, KeysKnownBeforeTheRunCountAgainstTheBound) {
    Keyed keyed;
    StreamLog known;
    FrequentEvents known_names(1);
    const Sink other{.log = &keyed.other};
    auto routes = keyed.routes(1);
    routes->know("a", Sink{.log = &known, .names = &known_names});
    EXPECT_THROW(routes->know("b", Sink{.log = &known}), std::invalid_argument);
    const Sink* found = routes->find("a", other);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->log, &known);
    EXPECT_EQ(found->names, &known_names);
    // With the one place taken by "a", an unknown key gets back the fallback passed to find rather
    // than null.
    EXPECT_EQ(routes->find("b", other), &other);
}

}  // namespace
}  // namespace torvane::reader
