#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "ddsketch.hpp"
#include "registration.hpp"
#include "stream_log.hpp"

namespace py = pybind11;

namespace torvane::native {

namespace {

using Bin = DDSketch::Bin;

// Below 2^53 every count and running total is an exact double, so the
// quantile walk's running subtraction from count * q is exact until it
// reaches zero, and "total so far >= count * q" stops at the same bin.
constexpr std::uint64_t kExactCounts = std::uint64_t{1} << 53;

void check_quantile(double q) {
    if (!std::isfinite(q)) {
        throw std::invalid_argument("Quantile must be in [0, 1]");
    }
}

void check_value(double value) {
    if (std::isnan(value)) {
        throw std::invalid_argument("Latency value must not be NaN");
    }
}

std::uint64_t total_of(std::span<const Bin> bins) {
    return std::accumulate(bins.begin(), bins.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const Bin& bin) {
                               return sum + static_cast<std::uint64_t>(bin.count);
                           });
}

// The bins of one sign whose index is below (or, with `inclusive`, at most) `index`.
std::uint64_t total_below(std::span<const Bin> bins, std::int32_t index, bool inclusive) {
    std::uint64_t total = 0;
    for (const auto& bin : bins) {
        if (bin.index > index || (bin.index == index && !inclusive)) break;
        total += static_cast<std::uint64_t>(bin.count);
    }
    return total;
}

// The values in the cells (negative bins, the zeros, positive bins, ascending by
// value) before the cell holding `value`, and with `inclusive` that cell too.
// Bin indexes grow with the magnitude, so a cell before another holds only
// smaller values: the cell holding `value` is the only one that can straddle it.
std::uint64_t cells_up_to(const DDSketch& sketch, double value, bool inclusive) {
    const auto negative = sketch.negative().bins();
    if (value < 0.0) {
        const std::int32_t index = sketch.bin_index(-value);
        // Negative bins are ascending by magnitude, so descending by value.
        return total_of(negative) - total_below(negative, index, !inclusive);
    }
    const std::uint64_t through_zeros =
        total_of(negative) + static_cast<std::uint64_t>(sketch.zero_count());
    if (value == 0.0) {
        return through_zeros;
    }
    return through_zeros +
           total_below(sketch.positive().bins(), sketch.bin_index(value), inclusive);
}

std::uint64_t rank_of(const DDSketch& sketch, double value) {
    if (sketch.count() == 0 || value < sketch.min()) return 0;
    if (value >= sketch.max()) return sketch.count();
    return cells_up_to(sketch, value, false);
}

std::uint64_t rank(const DDSketch& sketch, double value) {
    check_value(value);
    return rank_of(sketch, value);
}

std::vector<double> cdf(const DDSketch& sketch, const std::vector<double>& values) {
    std::ranges::for_each(values, check_value);
    const auto count = static_cast<double>(sketch.count());
    std::vector<double> fractions(values.size());
    std::ranges::transform(values, fractions.begin(), [&](double value) {
        return static_cast<double>(rank_of(sketch, value)) / count;
    });
    return fractions;
}

std::uint64_t count_between(const DDSketch& sketch, double low, double high) {
    check_value(low);
    check_value(high);
    if (sketch.count() == 0 || !(low < high) || high < sketch.min()) return 0;
    const std::uint64_t upper =
        high >= sketch.max() ? sketch.count() : cells_up_to(sketch, high, true);
    return upper - rank_of(sketch, low);
}

// Answers for the q strictly inside (0, 1), in one ascending walk: each q is
// answered by the first cell where the running total reaches count * q.
void walk_quantiles(const DDSketch& sketch, const std::vector<double>& qs,
                    std::vector<std::size_t> pending, std::vector<double>& answers) {
    const auto count = static_cast<double>(sketch.count());
    std::ranges::sort(pending, {}, [&](std::size_t k) { return qs[k] * count; });
    auto next = pending.begin();
    std::uint64_t total = 0;
    const auto reach = [&](std::uint64_t cell_count, double answer) {
        total += cell_count;
        for (; next != pending.end() && static_cast<double>(total) >= qs[*next] * count; ++next) {
            answers[*next] = answer;
        }
    };
    const auto negative = sketch.negative().bins();
    for (auto it = negative.rbegin(); it != negative.rend(); ++it) {
        reach(static_cast<std::uint64_t>(it->count), -it->representative);
    }
    reach(static_cast<std::uint64_t>(sketch.zero_count()), 0.0);
    for (const auto& bin : sketch.positive().bins()) {
        reach(static_cast<std::uint64_t>(bin.count), bin.representative);
    }
    for (; next != pending.end(); ++next) {
        answers[*next] = sketch.max();
    }
}

std::vector<double> quantiles(const DDSketch& sketch, const std::vector<double>& qs) {
    std::ranges::for_each(qs, check_quantile);
    std::vector<double> answers(qs.size());
    // Past 2^53 the core's subtractions round; only its own walk gives its answers.
    if (sketch.count() == 0 || sketch.count() >= kExactCounts) {
        std::ranges::transform(qs, answers.begin(), [&](double q) { return sketch.quantile(q); });
        return answers;
    }
    std::vector<std::size_t> pending;
    for (std::size_t k = 0; k < qs.size(); ++k) {
        if (qs[k] <= 0.0) {
            answers[k] = sketch.min();
        } else if (qs[k] >= 1.0) {
            answers[k] = sketch.max();
        } else {
            pending.push_back(k);
        }
    }
    walk_quantiles(sketch, qs, std::move(pending), answers);
    return answers;
}

// Ascending by value, so the error bound holds for data of one sign; the
// estimate is kept within the exact extremes, as the true mean is.
double mean(const DDSketch& sketch) {
    if (sketch.count() == 0) {
        return std::nan("");
    }
    double sum = 0.0;
    const auto negative = sketch.negative().bins();
    for (auto it = negative.rbegin(); it != negative.rend(); ++it) {
        sum -= static_cast<double>(it->count) * it->representative;
    }
    for (const auto& bin : sketch.positive().bins()) {
        sum += static_cast<double>(bin.count) * bin.representative;
    }
    const double estimate = sum / static_cast<double>(sketch.count());
    if (estimate < sketch.min()) return sketch.min();
    if (estimate > sketch.max()) return sketch.max();
    return estimate;
}

using BinTable = std::tuple<std::vector<double>, std::vector<double>, std::vector<std::int64_t>>;

BinTable bins(const DDSketch& sketch) {
    // gamma as the core derives it, so that the edges are the powers its
    // representatives are taken from.
    const double gamma = (1.0 + sketch.alpha()) / (1.0 - sketch.alpha());
    const auto power = [gamma](std::int32_t index) { return std::pow(gamma, index); };
    BinTable table;
    auto& [lower, upper, counts] = table;
    const auto row = [&](double low, double high, std::int64_t count) {
        lower.push_back(low);
        upper.push_back(high);
        counts.push_back(count);
    };
    const auto negative = sketch.negative().bins();
    for (auto it = negative.rbegin(); it != negative.rend(); ++it) {
        row(-power(it->index), -power(it->index - 1), it->count);
    }
    if (sketch.zero_count() > 0) {
        row(0.0, 0.0, sketch.zero_count());
    }
    for (const auto& bin : sketch.positive().bins()) {
        row(power(bin.index - 1), power(bin.index), bin.count);
    }
    return table;
}

// Each query is bound twice: on a DDSketch, and on a StreamLog's latencies.
template <typename Result, typename... Args>
void define_query(py::module_& m, const char* name, Result (*query)(const DDSketch&, Args...),
                  const char* doc, auto... args) {
    m.def(name, query, py::arg("sketch"), args..., doc);
    m.def(
        name,
        [query](const StreamLog& log, Args... rest) {
            return query(log.latency(), std::forward<Args>(rest)...);
        },
        py::arg("sketch"), args..., doc);
}

}  // namespace

void register_queries(py::module_& m) {
    define_query(m, "quantiles", &quantiles,
                 "The quantile of each q, as quantile(q) answers it, in one walk.", py::arg("qs"));
    define_query(m, "rank", &rank, "Latencies in the bins below the bin holding value.",
                 py::arg("value"));
    define_query(m, "cdf", &cdf, "rank(value) / count for each value.", py::arg("values"));
    define_query(m, "count_between", &count_between,
                 "Latencies in the bins from the one holding low to the one holding high.",
                 py::arg("low"), py::arg("high"));
    define_query(m, "mean", &mean, "The mean of the bins' representatives, within min and max.");
    define_query(m, "bins", &bins, "Lower edges, upper edges and counts, ascending by value.");
}

}  // namespace torvane::native
