#include "views.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace py = pybind11;

namespace torvane::bindings {
namespace {

// The memory figure truncated (not rounded) to two decimals, printed as "%f"
// and cut to six characters. The cut never drops integer digits: from
// 1,000,000 KB on the whole integer part is kept.
std::string memory_figure(double kilobytes) {
    // kilobytes * 100 stays far below 2^63 for any figure a uint64 byte count
    // can give, so the truncation through int64 is exact and defined.
    const double truncated =
        static_cast<double>(static_cast<std::int64_t>(kilobytes * 100.0)) / 100.0;
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%f", truncated);
    const std::string formatted(text, static_cast<std::size_t>(length));
    const std::size_t integer_digits = formatted.find('.');
    return formatted.substr(0, std::max<std::size_t>(6, integer_digits));
}

}  // namespace

py::tuple stats(const StreamLog& log) {
    const std::uint64_t total = log.total_events();
    const std::uint64_t bytes = log.memory_bytes();
    const double kilobytes = log.memory_kb();
    const double p50 = log.p50();
    const double p99 = log.p99();
    const double p999 = log.p999();
    const std::uint64_t uniques = log.unique_count();
    return py::make_tuple(total, bytes, kilobytes, p50, p99, p999, uniques);
}

py::dict memory_breakdown(const StreamLog& log) {
    py::dict breakdown;
    breakdown["latency"] = log.latency().memory_bytes();
    breakdown["events"] = log.events().memory_bytes();
    breakdown["uniques"] = log.uniques().memory_bytes();
    breakdown["total"] = log.memory_bytes();
    return breakdown;
}

std::string repr(const StreamLog& log) {
    return "StreamLog(events=" + std::to_string(log.total_events()) +
           ", memory=" + memory_figure(log.memory_kb()) + " KB)";
}

}  // namespace torvane::bindings
