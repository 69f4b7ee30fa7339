#pragma once

#include <pybind11/pybind11.h>

namespace torvane::bindings {

// One function per class; module.cpp calls them in the module's class order.
void register_ddsketch(pybind11::module_& m);
void register_hyperloglog(pybind11::module_& m);
void register_count_min_sketch(pybind11::module_& m);
void register_stream_log(pybind11::module_& m);

}  // namespace torvane::bindings
