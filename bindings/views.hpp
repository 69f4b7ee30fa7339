/*
 * Declares the read-only views of a StreamLog that the bindings expose as methods.
 */
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "stream_log.hpp"

namespace torvane::bindings {

pybind11::tuple stats(const StreamLog& log);
pybind11::dict memory_breakdown(const StreamLog& log);
std::string repr(const StreamLog& log);

}  // namespace torvane::bindings
