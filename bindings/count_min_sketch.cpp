/*
 * Registers CountMinSketch with Python. The constructor and the integer-keyed add and estimate go
 * through strict, so their integer arguments refuse floats, Decimal, Fraction and out-of-range
 * values instead of truncating them. String items arrive through pybind11's string_view caster.
 */
#include <pybind11/pybind11.h>

#include <cstdint>

#include "count_min_sketch.hpp"
#include "integers.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace torvane::bindings {

// Items arrive as std::string_view, as for HyperLogLog: str as UTF-8, bytes and
// bytearray as they are.
void register_count_min_sketch(py::module_& m) {
    // add_string is also wrapped in strict, so its count converts strictly, while estimate_string
    // and the query methods bind the core methods directly.
    py::class_<CountMinSketch>(m, "CountMinSketch",
                               "Probabilistic frequency estimator. Never underestimates.")
        .def(strict_init<CountMinSketch, std::uint64_t, std::uint64_t>(), py::arg("width") = 2048,
             py::arg("depth") = 5)
        .def("add_string", strict(&CountMinSketch::add_string), py::arg("item"),
             py::arg("count") = 1)
        .def("add_int", strict(&CountMinSketch::add), py::arg("key"), py::arg("count") = 1)
        .def("estimate_string", &CountMinSketch::estimate_string, py::arg("item"))
        .def("estimate_int", strict(&CountMinSketch::estimate), py::arg("key"))
        .def("total_count", &CountMinSketch::total_count)
        .def("width", &CountMinSketch::width)
        .def("depth", &CountMinSketch::depth)
        .def("memory_bytes", &CountMinSketch::memory_bytes)
        .def("merge", &CountMinSketch::merge, py::arg("other"))
        .def("reset", &CountMinSketch::reset);
}

}  // namespace torvane::bindings
