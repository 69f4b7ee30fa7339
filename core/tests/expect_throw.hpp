#pragma once

#include <gtest/gtest.h>

#include <string>

namespace torvane {

// Runs `f` and expects it to throw `Exception` with exactly `message`.
template <typename Exception, typename F>
void expect_throw_message(F&& f, const std::string& message) {
    try {
        f();
        FAIL() << "expected an exception with message: " << message;
    } catch (const Exception& e) {
        EXPECT_EQ(e.what(), message);
    }
}

}  // namespace torvane
