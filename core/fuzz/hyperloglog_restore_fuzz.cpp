// Restores arbitrary register arrays, of any length and claimed precision, into
// a HyperLogLog that already holds items. A refused array must leave the
// registers as they were; an accepted one must read back unchanged and give a
// usable estimate.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using torvane::HyperLogLog;
using namespace torvane::fuzz;

void feed(HyperLogLog& sketch, FuzzedDataProvider& input) {
    const int items = input.ConsumeIntegralInRange(0, 16);
    for (int k = 0; k < items; ++k) {
        if (input.ConsumeBool()) {
            sketch.add_int(input.ConsumeIntegral<std::uint64_t>());
        } else {
            sketch.add_string(input.ConsumeRandomLengthString(16));
        }
    }
}

// A short pattern repeated over the whole array, since fuzzer inputs are far
// smaller than the 2^18 registers of the highest precision. Lengths and values
// stray one step past their bounds as often as the input asks.
std::vector<std::uint8_t> consume_registers(FuzzedDataProvider& input, std::uint8_t precision) {
    std::size_t count = std::size_t{1} << precision;
    switch (input.ConsumeIntegralInRange(0, 3)) {
        case 1: --count; break;
        case 2: ++count; break;
        case 3: count = input.ConsumeIntegralInRange<std::size_t>(0, 64); break;
        default: break;
    }
    const auto past_highest = static_cast<std::uint8_t>(66 - precision);
    std::vector<std::uint8_t> pattern(input.ConsumeIntegralInRange<std::size_t>(1, 64));
    for (auto& value : pattern) {
        value = input.ConsumeBool() ? input.ConsumeIntegral<std::uint8_t>()
                                    : input.ConsumeIntegralInRange<std::uint8_t>(0, past_highest);
    }
    std::vector<std::uint8_t> registers(count);
    for (std::size_t k = 0; k < count; ++k) {
        registers[k] = pattern[k % pattern.size()];
    }
    return registers;
}

void check_restored(HyperLogLog& sketch, const std::vector<std::uint8_t>& registers,
                    FuzzedDataProvider& input) {
    require(snapshot_of(sketch) == registers, "accepted registers read back unchanged");
    const double estimate = sketch.estimate();
    require(estimate >= 0.0 && !std::isinf(estimate), "the estimate is finite and not negative");

    HyperLogLog copy(sketch.precision());
    copy.merge(sketch);
    require(snapshot_of(copy) == registers, "merging into an empty sketch copies the registers");

    feed(sketch, input);
    const auto raised = snapshot_of(sketch);
    require(std::equal(raised.begin(), raised.end(), registers.begin(),
                       [](std::uint8_t now, std::uint8_t then) { return now >= then; }),
            "adds only raise registers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto precision = input.ConsumeIntegralInRange<std::uint8_t>(4, 18);
    HyperLogLog sketch(precision);
    feed(sketch, input);

    if (input.ConsumeBool()) {
        const auto before = snapshot_of(sketch);
        require(applied(sketch, [&] { sketch.restore_registers(precision, sketch.registers()); }),
                "a sketch restores from its own registers");
        require(snapshot_of(sketch) == before, "restoring its own registers changes nothing");
    }

    const auto registers = consume_registers(input, precision);
    const std::uint8_t claimed =
        input.ConsumeBool() ? precision : input.ConsumeIntegral<std::uint8_t>();
    if (applied(sketch, [&] { sketch.restore_registers(claimed, registers); })) {
        check_restored(sketch, registers, input);
    }
    return 0;
}
