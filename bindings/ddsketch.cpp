/*
 * Registers DDSketch with Python. add_batch goes through add_python_batch, which reads a buffer
 * exporter's float64 values without a copy and converts any other iterable element by element
 * before adding anything.
 */
#include <pybind11/pybind11.h>

#include "batch.hpp"
#include "ddsketch.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace torvane::bindings {

void register_ddsketch(py::module_& m) {
    // The constructor needs no strict wrapper because its only parameter is a double, and add is
    // named by its double signature through overload_cast.
    py::class_<DDSketch>(m, "DDSketch",
                         "Logarithmic quantile sketch. O(1) memory for any percentile.")
        .def(py::init<double>(), py::arg("relative_accuracy") = 0.01)
        .def("add", py::overload_cast<double>(&DDSketch::add), py::arg("value"),
             "Add a single observation.")
        .def("add_batch", &add_python_batch<DDSketch>, py::arg("values"),
             "Bulk-add values from an iterable (fast path for numpy arrays).")
        .def("quantile", &DDSketch::quantile, py::arg("q"))
        .def("min", &DDSketch::min)
        .def("max", &DDSketch::max)
        .def("count", &DDSketch::count)
        .def("memory_bytes", &DDSketch::memory_bytes)
        .def("merge", &DDSketch::merge, py::arg("other"))
        .def("reset", &DDSketch::reset);
}

}  // namespace torvane::bindings
