#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "stream_log.hpp"

namespace torvane::bindings {

// The largest event table (width * depth) that from_dict restores.
inline constexpr std::uint64_t kMaxRestoredCounters = 1'000'000;

pybind11::dict to_dict(const StreamLog& log);
StreamLog from_dict(const pybind11::dict& state);

}  // namespace torvane::bindings
