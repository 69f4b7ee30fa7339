#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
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

// Leaves new elements uninitialised: a column is sized first, then written.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// The values read in order; when reading stopped at a failure, those before it.
template <typename T>
struct Column {
    std::vector<T, UninitialisedAllocator<T>> values;
    std::optional<Failure> failure;
    // How many values a Drain has taken already: they came before `values`.
    std::size_t drained = 0;
};

// Takes the keys read so far whenever kDrainSize of them have gathered, so that a
// long column never sits in memory whole; called without the GIL for NumPy and
// Arrow input, so it may touch only private data.
using Drain = std::function<void(std::span<const std::uint64_t>)>;
inline constexpr std::size_t kDrainSize = std::size_t{1} << 16;

// Whether the object offers an Arrow array or stream through the PyCapsule
// interface.
[[nodiscard]] bool is_arrow(pybind11::handle object);

[[nodiscard]] Column<std::uint64_t> read_keys(pybind11::handle items, KeyKind kind,
                                              const Drain& drain = {});
// Integers converted strictly to T (std::int64_t or std::uint64_t), as the
// single methods convert their integer arguments.
// Names as FrequentEvents stores them: str (as UTF-8, its lone surrogates as
// the bytes surrogateescape gives them), bytes and bytearray, Arrow strings and
// binaries; anything else is the column's failure.
[[nodiscard]] Column<std::string> read_names(pybind11::handle items);
template <typename T>
[[nodiscard]] Column<T> read_integers(pybind11::handle numbers);
using Float64Array =
    pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
// The masked entries of a NumPy masked array are its nulls: each reader stops
// at the first, rather than read the value beneath the mask.
// Latencies: a NumPy array (or other buffer) of bools, integers or floats as
// contiguous float64 values, the caller's own memory when it holds them already;
// anything else one value at a time, as a float argument converts it (a float,
// __float__ or __index__). Other dtypes (text, complex, dates, durations) are
// refused at their first value, rather than cast.
using Latencies = std::variant<Float64Array, Column<double>>;
[[nodiscard]] Latencies read_floats(pybind11::handle values);
[[nodiscard]] std::span<const double> values_of(const Float64Array& array);
[[nodiscard]] Column<double> column_of(Latencies&& latencies);

}  // namespace torvane::native
