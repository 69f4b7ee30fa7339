#include <pybind11/pybind11.h>

#include "registration.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native helpers of the torvane package, on _torvane_cpp objects.";
    // Every function here takes objects of the classes _torvane_cpp registers;
    // importing it first makes those types known to pybind11 in any import order.
    py::module_::import("_torvane_cpp");
    // The class of this module's own, before the functions that take it.
    torvane::native::register_frequent_events(m);
    torvane::native::register_contents(m);
    torvane::native::register_queries(m);
    torvane::native::register_protocols(m);
    torvane::native::register_binary(m);
    torvane::native::register_ingest(m);
    torvane::native::register_scanner(m);
    torvane::native::register_limits(m);
}
