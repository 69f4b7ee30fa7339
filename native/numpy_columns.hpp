#pragma once

#include <pybind11/numpy.h>

#include <cstdint>
#include <string_view>

#include "columns.hpp"

// NumPy arrays read in place, element by element, by their dtype.
namespace torvane::native {

// NumPy arrays exist only once NumPy is imported, and checking for one must
// not import it.
[[nodiscard]] bool is_numpy_array(pybind11::handle object);
// The arrays read in place: one dimension, native byte order, a kind read here.
// Anything else is read as the iterable it also is.
[[nodiscard]] bool readable_in_place(const pybind11::array& array, std::string_view kinds);
void require_one_dimension(const pybind11::array& array);

// A NumPy array is read with the GIL held: its memory belongs to Python code,
// and another thread could write to it while the lock was released.
[[nodiscard]] Column<std::uint64_t> read_numpy_keys(const pybind11::array& array, KeyKind kind,
                                                    const Drain& drain);
// Integers converted strictly to T, as read_integers() converts them.
template <typename T>
[[nodiscard]] Column<T> read_numpy_integers(const pybind11::array& array);

}  // namespace torvane::native
