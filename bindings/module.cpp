#include <pybind11/pybind11.h>

#include "registration.hpp"

namespace py = pybind11;

// The core keeps no per-interpreter state, but nothing has been done to make
// the classes safe to share across sub-interpreters, so the module says so.
PYBIND11_MODULE(_torvane_cpp, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "torvane C++ core \u2014 constant-memory streaming analytics engine";
    torvane::bindings::register_ddsketch(m);
    torvane::bindings::register_hyperloglog(m);
    torvane::bindings::register_count_min_sketch(m);
    torvane::bindings::register_stream_log(m);
}
