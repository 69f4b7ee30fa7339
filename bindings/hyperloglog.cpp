#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

#include "hyperloglog.hpp"
#include "integers.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace torvane::bindings {

// Items arrive as std::string_view: pybind11's string caster takes a str as its
// UTF-8 bytes (refusing lone surrogates) and bytes or bytearray as they are,
// viewing the Python object's buffer without a copy.
void register_hyperloglog(py::module_& m) {
    py::class_<HyperLogLog>(m, "HyperLogLog", "Probabilistic cardinality estimator. O(1) memory.")
        .def(strict_init<HyperLogLog, std::uint8_t>(), py::arg("precision") = 14)
        .def("add_string", &HyperLogLog::add_string, py::arg("item"), "Add a string item.")
        .def("add_int", strict(&HyperLogLog::add_int), py::arg("id"), "Add a uint64 item.")
        .def("estimate", &HyperLogLog::estimate)
        .def("memory_bytes", &HyperLogLog::memory_bytes)
        .def("precision", &HyperLogLog::precision)
        .def("merge", &HyperLogLog::merge, py::arg("other"))
        .def("reset", &HyperLogLog::reset);
}

}  // namespace torvane::bindings
