#pragma once

#include <cstddef>
#include <functional>
#include <span>

namespace torvane::reader {

// Fills the span with the next bytes of input and returns how many; 0 at the end.
using Pull = std::function<std::size_t(std::span<char>)>;

}  // namespace torvane::reader
