// What torvane's figures are measured against: a call through pybind11 with
// nothing behind it, and the per-value work that no bulk add into
// logarithmic bins can avoid.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>

namespace py = pybind11;

namespace {

using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Each method has the parameter and result types of the torvane method it
// stands for and an empty body, so a call costs pybind11's dispatch and
// argument conversion and nothing else.
struct EmptyCalls {
    void add(double /*value*/) {}
    void add_event(std::string_view /*name*/, std::int64_t /*count*/) {}
    void add_event(std::uint64_t /*key*/, std::int64_t /*count*/) {}
    void add_unique(std::string_view /*item*/) {}
    void add_unique(std::uint64_t /*id*/) {}
    [[nodiscard]] std::int64_t event_count(std::string_view /*name*/) const { return 0; }
    [[nodiscard]] std::int64_t event_count(std::uint64_t /*key*/) const { return 0; }
    [[nodiscard]] double percentile(double /*q*/) const { return 0.0; }
    void add_int(std::uint64_t /*id*/) {}
    void add_string(std::string_view /*item*/, std::int64_t /*count*/) {}
};

// The bin index of every nonzero value (natural log, multiply, ceil,
// convert) and nothing else. The indexes are summed so that none of them can
// be optimised away.
std::int64_t bin_index_floor(const Float64Array& values, double multiplier) {
    std::int64_t total = 0;
    for (const double value : std::span(values.data(), static_cast<std::size_t>(values.size()))) {
        if (value != 0.0) {
            total += static_cast<std::int32_t>(std::ceil(std::log(std::abs(value)) * multiplier));
        }
    }
    return total;
}

double sum_floor(const Float64Array& values) {
    double total = 0.0;
    for (const double value : std::span(values.data(), static_cast<std::size_t>(values.size()))) {
        total += value;
    }
    return total;
}

}  // namespace

PYBIND11_MODULE(_torvane_bench_floor, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Floors for torvane's benchmark: empty bound methods and bare loops";
    // Overloads are registered in torvane's order, string form first, so that
    // dispatch tries the same conversions.
    py::class_<EmptyCalls>(m, "EmptyCalls")
        .def(py::init<>())
        .def("add", &EmptyCalls::add, py::arg("value"))
        .def("add_event", py::overload_cast<std::string_view, std::int64_t>(&EmptyCalls::add_event),
             py::arg("name"), py::arg("count") = 1)
        .def("add_event", py::overload_cast<std::uint64_t, std::int64_t>(&EmptyCalls::add_event),
             py::arg("key"), py::arg("count") = 1)
        .def("add_unique", py::overload_cast<std::string_view>(&EmptyCalls::add_unique),
             py::arg("item"))
        .def("add_unique", py::overload_cast<std::uint64_t>(&EmptyCalls::add_unique), py::arg("id"))
        .def("event_count",
             py::overload_cast<std::string_view>(&EmptyCalls::event_count, py::const_),
             py::arg("name"))
        .def("event_count", py::overload_cast<std::uint64_t>(&EmptyCalls::event_count, py::const_),
             py::arg("key"))
        .def("percentile", &EmptyCalls::percentile, py::arg("q"))
        .def("add_int", &EmptyCalls::add_int, py::arg("id"))
        .def("add_string", &EmptyCalls::add_string, py::arg("item"), py::arg("count") = 1);
    m.def("bin_index_floor", &bin_index_floor, py::arg("values"), py::arg("multiplier"));
    m.def("sum_floor", &sum_floor, py::arg("values"));
}
