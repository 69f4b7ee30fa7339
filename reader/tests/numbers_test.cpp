/*
 * Table tests for read_number, which either returns the value of a decimal text or returns nothing
 * so that the caller decides what the text means.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "numbers.hpp"

namespace torvane::reader {
namespace {

struct NumberCase {
    const char* text;
    std::optional<double> value;  // nothing: left to the caller
};

class ReadNumber : public testing::TestWithParam<NumberCase> {};

// Presence must match before the values are compared, and the comparison is exact, with no
// tolerance.
TEST_P(ReadNumber, ReadsWhatFloatReadsOrLeavesItToTheCaller) {
    const auto [text, value] = GetParam();
    const auto got = read_number(text);
    ASSERT_EQ(got.has_value(), value.has_value()) << text;
    if (value) {
        EXPECT_EQ(*got, *value) << text;
    }
}

// Signs, bare leading or trailing dots, exponents, leading zeros and infinity in any case are
// read; digit separators, hex, an unfinished exponent, doubled signs, inner spaces, a NaN payload
// and a partial infinity word are not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadNumber,
    testing::Values(NumberCase{"12", 12.0}, NumberCase{"+1", 1.0}, NumberCase{"-.5", -0.5},
                    NumberCase{"5.", 5.0}, NumberCase{"1E3", 1000.0}, NumberCase{"2.5e-3", 0.0025},
                    NumberCase{"007", 7.0}, NumberCase{"-Infinity", -HUGE_VAL},
                    NumberCase{"iNf", HUGE_VAL}, NumberCase{"1_000", std::nullopt},
                    NumberCase{"0x10", std::nullopt}, NumberCase{"1e", std::nullopt},
                    NumberCase{".", std::nullopt}, NumberCase{"--1", std::nullopt},
                    NumberCase{"1 2", std::nullopt}, NumberCase{"nan(1)", std::nullopt},
                    NumberCase{"infinit", std::nullopt},
                    // Out of range: float() gives infinity or zero, the caller says which.
                    NumberCase{"1e999", std::nullopt}, NumberCase{"1e-400", std::nullopt}));

}  // namespace
}  // namespace torvane::reader
