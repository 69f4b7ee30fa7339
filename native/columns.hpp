#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Reading the inputs of the bulk methods (iterables, NumPy arrays, Arrow
// columns) into private buffers of keys, counts or values.
namespace torvane::native {

// How an item becomes a 64-bit key: the event key that count-min rows take, or
// the item hash that HyperLogLog registers take.
enum class KeyKind { event, unique };

// Why the item at `position` was not read: a null, or a value that the single
// add would refuse (a TypeError there); `detail` shows that value.
struct Failure {
    std::size_t position;
    bool null;
    std::string detail;
};

// The values read in order; when reading stopped at a failure, those before it.
template <typename T>
struct Column {
    std::vector<T> values;
    std::optional<Failure> failure;
};

// Whether the object offers an Arrow array or stream through the PyCapsule
// interface.
[[nodiscard]] bool is_arrow(pybind11::handle object);

[[nodiscard]] Column<std::uint64_t> read_keys(pybind11::handle items, KeyKind kind);
// Integers converted strictly to T (std::int64_t or std::uint64_t), as the
// single methods convert their integer arguments.
template <typename T>
[[nodiscard]] Column<T> read_integers(pybind11::handle numbers);
// Floats as a float argument converts: a float, __float__ or __index__.
[[nodiscard]] Column<double> read_floats(pybind11::handle values);

}  // namespace torvane::native
