// Restores arbitrary DDSketch::State records into a sketch that already holds
// values. A refused record must leave the sketch exactly as it was; an accepted
// one must read back unchanged and behave like any other sketch afterwards.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"

namespace {

using torvane::DDSketch;
using namespace torvane::fuzz;

// Arbitrary values, or the value of a bin the sketch already holds, so that
// adds reach the counts of restored bins and the limits on them.
double consume_value(const DDSketch& sketch, FuzzedDataProvider& input) {
    const bool negative = input.ConsumeBool();
    const auto bins = (negative ? sketch.negative() : sketch.positive()).bins();
    if (bins.empty() || input.ConsumeBool()) {
        return consume_double(input);
    }
    const auto& bin = bins[input.ConsumeIntegralInRange<std::size_t>(0, bins.size() - 1)];
    const double value = sketch.representative(bin.index);
    return negative ? -value : value;
}

void feed(DDSketch& sketch, FuzzedDataProvider& input) {
    std::vector<double> values(input.ConsumeIntegralInRange<std::size_t>(0, 8));
    for (auto& value : values) value = consume_value(sketch, input);
    if (input.ConsumeBool()) {
        for (const double value : values) {
            if (applied(sketch, [&] { sketch.add(value); })) require_consistent(sketch);
        }
    } else if (applied(sketch, [&] { sketch.add_batch(values.data(), values.size()); })) {
        require_consistent(sketch);
    }
}

void check_answers(const DDSketch& sketch) {
    if (sketch.count() == 0) {
        require(sketch.quantile(0.5) == 0.0, "an empty sketch answers 0");
        return;
    }
    require(same_bits(sketch.quantile(0.0), sketch.min()), "quantile 0 is the minimum");
    require(same_bits(sketch.quantile(1.0), sketch.max()), "quantile 1 is the maximum");
    for (const double q : {0.001, 0.5, 0.999}) {
        require(!std::isnan(sketch.quantile(q)), "quantiles are numbers");
    }
}

void check_restored(DDSketch& sketch, const DDSketch::State& record, FuzzedDataProvider& input) {
    const DDSketch::State restored = sketch.get_state();
    require(same(restored, as_restored(record, sketch.alpha())), "an accepted record reads back");
    require_consistent(sketch);
    check_answers(sketch);

    DDSketch copy(sketch.alpha());
    require(applied(copy, [&] { copy.set_state(restored); }), "an exported record restores");
    require(same(copy.get_state(), restored), "export and restore round-trip");

    if (applied(sketch, [&] { sketch.merge(sketch); })) {
        require_consistent(sketch);
        require(sketch.count() == 2 * restored.count, "merging with itself doubles the count");
    }
    DDSketch other(sketch.alpha());
    feed(other, input);
    const std::uint64_t before = sketch.count();
    if (applied(sketch, [&] { sketch.merge(other); })) {
        require_consistent(sketch);
        require(sketch.count() == before + other.count(), "a merge adds the other count");
    }
    feed(sketch, input);
    check_answers(sketch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    DDSketch sketch(consume_alpha(input));
    feed(sketch, input);
    const DDSketch::State record = consume_state(input, sketch.alpha());
    if (applied(sketch, [&] { sketch.set_state(record); })) {
        check_restored(sketch, record, input);
    }
    return 0;
}
