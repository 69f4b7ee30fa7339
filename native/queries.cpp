#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

// Running totals of one store's bins, so that a rank costs a binary search.
class StoreTotals {
public:
    explicit StoreTotals(std::span<const Bin> bins) {
        indexes_.reserve(bins.size());
        totals_.reserve(bins.size() + 1);
        totals_.push_back(0);
        for (const auto& bin : bins) {
            indexes_.push_back(bin.index);
            totals_.push_back(totals_.back() + static_cast<std::uint64_t>(bin.count));
        }
    }

    [[nodiscard]] std::uint64_t total() const noexcept { return totals_.back(); }

    // The bins whose index is below (or, with `inclusive`, at most) `index`.
    [[nodiscard]] std::uint64_t below(std::int32_t index, bool inclusive) const {
        const auto end = inclusive ? std::ranges::upper_bound(indexes_, index)
                                   : std::ranges::lower_bound(indexes_, index);
        return totals_[static_cast<std::size_t>(end - indexes_.begin())];
    }

private:
    std::vector<std::int32_t> indexes_;
    std::vector<std::uint64_t> totals_;  // totals_[k]: the counts of the first k bins
};

// The latencies below a value, read from the cells (negative bins, the zeros,
// positive bins, ascending by value). Bin indexes grow with the magnitude, so a
// cell before another holds only smaller values: the cell holding the value is
// the only one that can straddle it.
class Ranks {
public:
    explicit Ranks(const DDSketch& sketch)
        : sketch_(sketch),
          negative_(sketch.negative().bins()),
          positive_(sketch.positive().bins()) {}

    // Exact outside [min, max); inside, the cells before the one holding `value`.
    [[nodiscard]] std::uint64_t rank(double value) const {
        if (sketch_.count() == 0 || value < sketch_.min()) return 0;
        if (value >= sketch_.max()) return sketch_.count();
        return cells_up_to(value, false);
    }

    // Like rank(), but counting the cell holding `value` too.
    [[nodiscard]] std::uint64_t upper_rank(double value) const {
        if (sketch_.count() == 0 || value < sketch_.min()) return 0;
        if (value >= sketch_.max()) return sketch_.count();
        return cells_up_to(value, true);
    }

private:
    [[nodiscard]] std::uint64_t cells_up_to(double value, bool inclusive) const {
        if (value < 0.0) {
            // Negative bins ascend by magnitude, so descend by value.
            return negative_.total() - negative_.below(sketch_.bin_index(-value), !inclusive);
        }
        const std::uint64_t through_zeros =
            negative_.total() + static_cast<std::uint64_t>(sketch_.zero_count());
        if (value == 0.0) {
            return through_zeros;
        }
        return through_zeros + positive_.below(sketch_.bin_index(value), inclusive);
    }

    const DDSketch& sketch_;
    StoreTotals negative_;
    StoreTotals positive_;
};

std::uint64_t rank(const DDSketch& sketch, double value) {
    check_value(value);
    return Ranks(sketch).rank(value);
}

std::vector<double> cdf(const DDSketch& sketch, const std::vector<double>& values) {
    std::ranges::for_each(values, check_value);
    const Ranks ranks(sketch);
    const auto count = static_cast<double>(sketch.count());
    std::vector<double> fractions(values.size());
    std::ranges::transform(values, fractions.begin(), [&](double value) {
        return static_cast<double>(ranks.rank(value)) / count;
    });
    return fractions;
}

std::uint64_t count_between(const DDSketch& sketch, double low, double high) {
    check_value(low);
    check_value(high);
    if (!(low < high)) return 0;
    const Ranks ranks(sketch);
    // rank(low) <= upper_rank(high): the cell holding low is not after high's.
    return ranks.upper_rank(high) - ranks.rank(low);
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

// Summed ascending by value, as the pure-Python backend sums, so that both
// round alike; kept within the exact extremes, as the true mean is.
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
    const auto row = [&table](double low, double high, std::int64_t count) {
        std::get<0>(table).push_back(low);
        std::get<1>(table).push_back(high);
        std::get<2>(table).push_back(count);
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
