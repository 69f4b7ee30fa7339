#pragma once

#include <pybind11/pybind11.h>

namespace torvane::native {

// One function per area; module.cpp calls each once.
void register_contents(pybind11::module_& m);
void register_queries(pybind11::module_& m);
void register_protocols(pybind11::module_& m);
void register_binary(pybind11::module_& m);
void register_ingest(pybind11::module_& m);
void register_scanner(pybind11::module_& m);
void register_limits(pybind11::module_& m);
void register_frequent_events(pybind11::module_& m);

}  // namespace torvane::native
