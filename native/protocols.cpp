/*
 * Gives each sketch type a Python-level equality check and a way to rebuild it empty. For each
 * type, equal() compares settings and the contents a saved state holds, and settings() returns the
 * constructor keywords for an empty sketch with those settings. define_protocols binds both under
 * the same two names, once per type. pybind11 then picks the overload that matches the argument's
 * type.
 */
#include <pybind11/pybind11.h>

#include <algorithm>
#include <span>

#include "count_min_sketch.hpp"
#include "ddsketch.hpp"
#include "frequent_events.hpp"
#include "hyperloglog.hpp"
#include "registration.hpp"
#include "stream_log.hpp"

namespace py = pybind11;

namespace torvane::native {

namespace {

using namespace py::literals;

// Bins match on index and count alone, position by position, so both spans must list their bins in
// the same order.
bool same_bins(std::span<const DDSketch::Bin> a, std::span<const DDSketch::Bin> b) {
    return std::ranges::equal(a, b, [](const DDSketch::Bin& x, const DDSketch::Bin& y) {
        return x.index == y.index && x.count == y.count;
    });
}

// Equal settings and contents: what a saved state holds. The extremes of an
// empty sketch are no part of it.
bool equal(const DDSketch& a, const DDSketch& b) {
    // min and max are compared only when count is nonzero.
    return a.alpha() == b.alpha() && a.count() == b.count() && a.zero_count() == b.zero_count() &&
           (a.count() == 0 || (a.min() == b.min() && a.max() == b.max())) &&
           same_bins(a.positive().bins(), b.positive().bins()) &&
           same_bins(a.negative().bins(), b.negative().bins());
}

bool equal(const HyperLogLog& a, const HyperLogLog& b) {
    // Same precision and every register equal.
    return a.precision() == b.precision() && std::ranges::equal(a.registers(), b.registers());
}

// The row seeds depend on the depth alone, so equal dimensions mean equal hashing.
bool equal(const CountMinSketch& a, const CountMinSketch& b) {
    // Depth and width fix the hashing, so table equality compares the same cells.
    return a.width() == b.width() && a.depth() == b.depth() && a.total_count() == b.total_count() &&
           std::ranges::equal(a.table(), b.table());
}

bool equal(const StreamLog& a, const StreamLog& b) {
    // A StreamLog is equal when its total and all three component sketches are equal.
    return a.total_events() == b.total_events() && equal(a.latency(), b.latency()) &&
           equal(a.events(), b.events()) && equal(a.uniques(), b.uniques());
}

bool equal(const FrequentEvents& a, const FrequentEvents& b) {
    return a.capacity() == b.capacity() && a.total() == b.total() &&
           a.maximum_error() == b.maximum_error() && a.items() == b.items();
}

// The constructor's keyword arguments that give an empty sketch of the same settings.
py::dict settings(const DDSketch& sketch) {
    // The keyword names are those of each type's Python constructor.
    return py::dict("relative_accuracy"_a = sketch.alpha());
}

py::dict settings(const HyperLogLog& sketch) {
    return py::dict("precision"_a = sketch.precision());
}

py::dict settings(const CountMinSketch& sketch) {
    return py::dict("width"_a = sketch.width(), "depth"_a = sketch.depth());
}

py::dict settings(const StreamLog& log) {
    return py::dict("relative_accuracy"_a = log.latency().alpha(),
                    "hll_precision"_a = log.uniques().precision(),
                    "cms_width"_a = log.events().width(), "cms_depth"_a = log.events().depth());
}

py::dict settings(const FrequentEvents& sketch) {
    return py::dict("capacity"_a = sketch.capacity());
}

template <typename Sketch>
void define_protocols(py::module_& m) {
    // Repeated calls bind further overloads to the one "equal" and "settings" names, and pybind11
    // tries them in the order registered.
    m.def("equal", py::overload_cast<const Sketch&, const Sketch&>(&equal), py::arg("a"),
          py::arg("b"), "Whether a and b have the same settings and contents.");
    m.def("settings", py::overload_cast<const Sketch&>(&settings), py::arg("sketch"),
          "The constructor arguments of an empty sketch with the same settings.");
}

}  // namespace

void register_protocols(py::module_& m) {
    define_protocols<DDSketch>(m);
    define_protocols<HyperLogLog>(m);
    define_protocols<CountMinSketch>(m);
    define_protocols<StreamLog>(m);
    define_protocols<FrequentEvents>(m);
}

}  // namespace torvane::native
