/*
 * Turns the Python inputs of the bulk methods into Columns of keys, names or integers, or into
 * float64 latencies, converting each item as the single methods convert their arguments. Each
 * public reader first checks for a NumPy masked array: it reads only the entries before the first
 * masked one and then appends a null failure. Arrow objects go next to the Arrow readers, and
 * NumPy arrays that can be read in place go to the NumPy readers. Everything else is iterated item
 * by item. Item converters return nullopt instead of raising, so a ColumnSink can record the first
 * refused item with its repr and end the read.
 */
#include "columns.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "arrow_columns.hpp"
#include "column_sinks.hpp"
#include "frequent_events.hpp"
#include "integers.hpp"
#include "numpy_columns.hpp"

namespace py = pybind11;

namespace torvane::native {

namespace {

// A __repr__ that raises would otherwise abort the read; its error is caught and the type name is
// used instead, so a failure always carries some detail.
std::string repr_of(py::handle item) {
    try {
        return py::repr(item).cast<std::string>();
    } catch (const py::error_already_set&) {
        return "<" + std::string(Py_TYPE(item.ptr())->tp_name) + " object>";
    }
}

// Only py::cast_error becomes nullopt, which the caller records as a refused item; any other
// exception leaves the reader.
template <typename T>
std::optional<T> strict_integer(py::handle item) {
    try {
        return bindings::cast_integer<T>(item);
    } catch (const py::cast_error&) {
        return std::nullopt;
    }
}

// An item as the single methods take it: str as UTF-8 (a lone surrogate does
// not encode), bytes and bytearray as they are, else a strict integer in
// [0, 2^64).
std::optional<std::uint64_t> python_key(py::handle item, KeyKind kind) {
    PyObject* object = item.ptr();
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(object, &size);
        // A str holding a lone surrogate has no UTF-8 form. The Python error is cleared and the
        // item counts as refused rather than raising.
        if (data == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        return key_of(std::string_view(data, static_cast<std::size_t>(size)), kind);
    }
    if (PyBytes_Check(object)) {
        return key_of(std::string_view(PyBytes_AS_STRING(object),
                                       static_cast<std::size_t>(PyBytes_GET_SIZE(object))),
                      kind);
    }
    if (PyByteArray_Check(object)) {
        return key_of(std::string_view(PyByteArray_AS_STRING(object),
                                       static_cast<std::size_t>(PyByteArray_GET_SIZE(object))),
                      kind);
    }
    // Not text or bytes, so the item must convert strictly to an unsigned 64-bit integer; anything
    // else is a refused item.
    const auto id = strict_integer<std::uint64_t>(item);
    if (!id) {
        return std::nullopt;
    }
    return key_of(*id, kind);
}

std::string stored_name(const char* data, Py_ssize_t size) {
    return std::string(
        FrequentEvents::stored_name(std::string_view(data, static_cast<std::size_t>(size))));
}

std::optional<std::string> python_name(py::handle item) {
    PyObject* object = item.ptr();
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        if (const char* data = PyUnicode_AsUTF8AndSize(object, &size)) {
            return stored_name(data, size);
        }
        // Unlike keys, names keep a str with lone surrogates: surrogateescape turns them back into
        // the bytes they stand for. Only a str that even this cannot encode is refused.
        PyErr_Clear();
        const auto escaped = py::reinterpret_steal<py::object>(
            PyUnicode_AsEncodedString(object, "utf-8", "surrogateescape"));
        if (!escaped) {
            PyErr_Clear();
            return std::nullopt;
        }
        // The bytes object is owned by escaped, which outlives this call, and the name is copied
        // into a std::string before it returns.
        return stored_name(PyBytes_AS_STRING(escaped.ptr()), PyBytes_GET_SIZE(escaped.ptr()));
    }
    if (PyBytes_Check(object))
        return stored_name(PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
    if (PyByteArray_Check(object)) {
        return stored_name(PyByteArray_AS_STRING(object), PyByteArray_GET_SIZE(object));
    }
    return std::nullopt;
}

// Iterating a lone name would add its characters (or byte values) one by one.
void refuse_single_item(py::handle items) {
    if (PyUnicode_Check(items.ptr()) || PyBytes_Check(items.ptr()) ||
        PyByteArray_Check(items.ptr())) {
        throw py::type_error("Expected a collection of items, not a single str or bytes");
    }
}

// Shared fallback for plain iterables and object arrays. Reading ends as soon as the sink returns
// false, so values after a refused item are never converted.
template <typename T, typename Convert>
Column<T> read_iterable(py::handle items, Convert convert) {
    Column<T> column;
    ColumnSink<T> sink{column};
    for (const py::handle item : py::iter(items)) {
        const std::optional<T> value = convert(item);
        if (!(value ? sink.value(*value) : sink.fail(false, repr_of(item)))) {
            break;
        }
    }
    return column;
}

// Uses pybind11's converting cast, so objects with __float__ or __index__ are accepted; only a
// cast_error becomes a refused value.
std::optional<double> python_float(py::handle item) {
    try {
        return item.cast<double>();
    } catch (const py::cast_error&) {
        return std::nullopt;
    }
}

// The dtype kinds whose values NumPy casts to float64 as float() converts each
// one: bools, signed and unsigned integers, floats.
constexpr std::string_view kNumberKinds = "biuf";

// An array of another dtype holds no value that a latency could be; the first
// one is refused.
Column<double> refused_at_first(const py::array& array) {
    Column<double> column;
    // An empty array yields an empty column with no failure. Otherwise element 0 is reported as
    // the refused item and nothing is read.
    if (array.shape(0) > 0) {
        ColumnSink<double>{column}.fail(false, repr_of(array[py::int_(0)]));
    }
    return column;
}

Latencies read_array_floats(py::handle values) {
    // ensure also wraps other buffer objects; a null result means NumPy could not view them as an
    // array at all.
    const py::array array = py::array::ensure(values);
    if (!array) {
        throw std::invalid_argument("Batch buffer cannot be interpreted as an array");
    }
    require_one_dimension(array);
    const char kind = array.dtype().kind();
    // Object arrays hold arbitrary Python objects, so they are converted one at a time like a
    // list.
    if (kind == 'O') {
        return read_iterable<double>(array, python_float);
    }
    if (kNumberKinds.find(kind) == std::string_view::npos) {
        return refused_at_first(array);
    }
    // With c_style and forcecast, this is the caller's memory when it is already contiguous
    // float64, and a converted copy otherwise.
    Float64Array doubles = Float64Array::ensure(array);
    if (!doubles) {
        throw std::invalid_argument(
            "NumPy batch input cannot be converted to contiguous float64 values");
    }
    return doubles;
}

// The position of the first masked entry of a one-dimensional NumPy masked
// array. numpy.ma is looked for among the imported modules only: a masked
// array cannot exist before it is.
std::optional<std::size_t> first_masked(py::handle values) {
    const py::dict modules = py::module_::import("sys").attr("modules");
    if (!modules.contains("numpy.ma")) {
        return std::nullopt;
    }
    const py::object masked_arrays = modules["numpy.ma"];
    if (!py::isinstance(values, masked_arrays.attr("MaskedArray")) ||
        py::reinterpret_borrow<py::array>(values).ndim() != 1) {
        return std::nullopt;
    }
    // getmaskarray gives a full boolean array even when nothing is masked, and nonzero()[0] lists
    // the masked positions in ascending order. For the mask [False, True, True] the positions are
    // [1, 2] and 1 is returned.
    const py::array positions =
        masked_arrays.attr("getmaskarray")(values).attr("nonzero")()[py::int_(0)];
    if (positions.size() == 0) {
        return std::nullopt;
    }
    return positions[py::int_(0)].cast<std::size_t>();
}

py::object entries_before(py::handle values, std::size_t position) {
    // The slice [0, position) holds no masked entry, so reading it recursively goes down the
    // ordinary paths.
    return values[py::slice(0, static_cast<py::ssize_t>(position), 1)];
}

// What was read of the entries before a masked one, and then that null.
template <typename T>
Column<T> null_after(Column<T> column) {
    // An unreadable item before the mask comes first, so it stays the column's failure; the null
    // is added only after a clean read.
    if (!column.failure) {
        ColumnSink<T>{column}.fail(true, {});
    }
    return column;
}

}  // namespace

std::span<const double> values_of(const Float64Array& array) {
    // A view of the array's own buffer, valid only while that array lives; shape(0) is its whole
    // length, as the array is one-dimensional.
    return {array.data(), static_cast<std::size_t>(array.shape(0))};
}

Column<double> column_of(Latencies&& latencies) {
    if (auto* column = std::get_if<Column<double>>(&latencies)) {
        return std::move(*column);
    }
    // An in-place array is copied into a fresh Column with no failure, so callers can treat both
    // alternatives alike.
    const std::span<const double> values = values_of(std::get<Float64Array>(latencies));
    Column<double> column;
    column.values.assign(values.begin(), values.end());
    return column;
}

bool is_arrow(py::handle object) {
    return py::hasattr(object, "__arrow_c_array__") || py::hasattr(object, "__arrow_c_stream__");
}

Column<std::uint64_t> read_keys(py::handle items, KeyKind kind, const Drain& drain) {
    refuse_single_item(items);
    if (const auto masked = first_masked(items)) {
        // The prefix is read with the same kind and drain, so keys drained before the mask are
        // still counted in drained.
        return null_after(read_keys(entries_before(items, *masked), kind, drain));
    }
    if (is_arrow(items)) {
        return read_arrow_key_column(items, kind, drain);
    }
    if (is_numpy_array(items)) {
        const auto array = py::reinterpret_borrow<py::array>(items);
        // Arrays of integer, bytes or str dtypes that can be read in place are read without
        // iterating. Any other array must still be one-dimensional before it is walked item by
        // item.
        if (readable_in_place(array, "iuSU")) {
            return read_numpy_keys(array, kind, drain);
        }
        require_one_dimension(array);
    }
    Column<std::uint64_t> column;
    ColumnSink<std::uint64_t> sink{column};
    for (const py::handle item : py::iter(items)) {
        const std::optional<std::uint64_t> key = python_key(item, kind);
        if (!(key ? sink.value(*key) : sink.fail(false, repr_of(item)))) {
            break;
        }
        // Called after every key, so with a drain given, the gathered keys can leave the column as
        // the read goes on.
        drain_full(column, drain);
    }
    return column;
}

Column<std::string> read_names(py::handle items) {
    refuse_single_item(items);
    if (const auto masked = first_masked(items)) {
        return null_after(read_names(entries_before(items, *masked)));
    }
    if (is_arrow(items)) {
        return read_arrow_name_column(items);
    }
    // Names have no in-place NumPy path: an array is only checked for shape and then iterated.
    if (is_numpy_array(items)) {
        require_one_dimension(py::reinterpret_borrow<py::array>(items));
    }
    return read_iterable<std::string>(items, python_name);
}

template <typename T>
Column<T> read_integers(py::handle numbers) {
    if (const auto masked = first_masked(numbers)) {
        return null_after(read_integers<T>(entries_before(numbers, *masked)));
    }
    if (is_arrow(numbers)) {
        return read_arrow_integer_column<T>(numbers);
    }
    if (is_numpy_array(numbers)) {
        const auto array = py::reinterpret_borrow<py::array>(numbers);
        if (readable_in_place(array, "iu")) {
            return read_numpy_integers<T>(array);
        }
        require_one_dimension(array);
    }
    return read_iterable<T>(numbers, [](py::handle item) { return strict_integer<T>(item); });
}

// The template is defined in this file, so only these two instantiations are available to other
// files.
template Column<std::int64_t> read_integers<std::int64_t>(py::handle);
template Column<std::uint64_t> read_integers<std::uint64_t>(py::handle);

Latencies read_floats(py::handle values) {
    if (const auto masked = first_masked(values)) {
        // The prefix is turned into a Column so that the null can be appended; a masked array is
        // therefore never read in place.
        return null_after(column_of(read_floats(entries_before(values, *masked))));
    }
    if (is_arrow(values)) {
        return read_arrow_float_column(values);
    }
    // Other buffers go through NumPy too, as the single-argument add_batch takes them.
    if (is_numpy_array(values) || PyObject_CheckBuffer(values.ptr()) != 0) {
        return read_array_floats(values);
    }
    // Any other iterable is read one value at a time with the float conversion.
    return read_iterable<double>(values, python_float);
}

}  // namespace torvane::native
