#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "columns.hpp"

// Arrow columns through the C Data Interface's PyCapsules: an array, a chunked
// array or a stream, each chunk read with the GIL released.
namespace torvane::native {

[[nodiscard]] Column<std::uint64_t> read_arrow_key_column(pybind11::handle object, KeyKind kind,
                                                          const Drain& drain);
// Strings or binaries, each cut as FrequentEvents stores a name.
[[nodiscard]] Column<std::string> read_arrow_name_column(pybind11::handle object);
template <typename T>
[[nodiscard]] Column<T> read_arrow_integer_column(pybind11::handle object);
[[nodiscard]] Column<double> read_arrow_float_column(pybind11::handle object);

}  // namespace torvane::native
