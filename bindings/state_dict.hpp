#pragma once

#include <pybind11/pybind11.h>

#include "stream_log.hpp"

namespace torvane::bindings {

pybind11::dict to_dict(const StreamLog& log);
StreamLog from_dict(const pybind11::dict& state);

}  // namespace torvane::bindings
