/*
 * Reads one-dimensional NumPy arrays straight from their buffer into the columns the rest of the
 * package consumes: keys from byte strings, UTF-32 strings or integers, and plain integers
 * converted to a target type. Each element is found through the array's own stride, so views and
 * slices are read without copying. with_integer_type turns the dtype's kind and width into a C++
 * integer type at run time. Keys are read in slices, with the column handed to the drain after
 * each slice. Reading stops once the column records a failure.
 */
#include "numpy_columns.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "column_sinks.hpp"

namespace py = pybind11;

namespace torvane::native {

namespace {

// Element i lies at data + i * stride; for stride 8 and i 3 that is byte 24. The memcpy reads it
// even when a strided view leaves it unaligned for Int.
template <typename Int>
Int element_at(const char* data, py::ssize_t stride, std::size_t i) {
    Int value;
    std::memcpy(&value, data + static_cast<py::ssize_t>(i) * stride, sizeof value);
    return value;
}

// Calls read.template operator()<Int>() with the integer type of the array.
template <typename Read>
void with_integer_type(char kind, py::ssize_t width, Read&& read) {
    // Any kind but 'i' is read as unsigned, and only widths 1, 2, 4 and 8 reach a reader.
    const bool is_signed = kind == 'i';
    switch (width) {
        case 1:
            return is_signed ? read.template operator()<std::int8_t>()
                             : read.template operator()<std::uint8_t>();
        case 2:
            return is_signed ? read.template operator()<std::int16_t>()
                             : read.template operator()<std::uint16_t>();
        case 4:
            return is_signed ? read.template operator()<std::int32_t>()
                             : read.template operator()<std::uint32_t>();
        case 8:
            return is_signed ? read.template operator()<std::int64_t>()
                             : read.template operator()<std::uint64_t>();
        default: throw std::invalid_argument("NumPy integer width is not supported");
    }
}

// UTF-32 code points to the UTF-8 that str.encode() gives, into `out`; false
// for a surrogate or a value past U+10FFFF, which a str cannot encode.
bool append_utf8(std::uint32_t c, std::string& out) {
    // Plain one-to-four-byte UTF-8: U+00E9 becomes 0xC3 0xA9, from 0xC0 | (0xE9 >> 6) and 0x80 |
    // (0xE9 & 0x3F).
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // Lone surrogates are rejected here, as str.encode() rejects them.
        if (c >= 0xD800 && c <= 0xDFFF) {
            return false;
        }
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        return false;
    }
    return true;
}

// Fixed-width elements lose their trailing NULs, as NumPy presents them.
std::size_t trimmed_length(const char* element, std::size_t width, std::size_t unit) {
    // The element holds width / unit code units, and trailing all-zero units are dropped one by
    // one. With width 12, unit 4 and "ab", three units shrink to two. NULs before the last non-NUL
    // unit are kept.
    std::size_t n = width / unit;
    const auto is_nul = [&](std::size_t k) {
        for (std::size_t b = 0; b < unit; ++b) {
            if (element[k * unit + b] != 0) return false;
        }
        return true;
    };
    while (n > 0 && is_nul(n - 1)) --n;
    return n;
}

}  // namespace

bool is_numpy_array(py::handle object) {
    // Looking NumPy up in sys.modules first means a process that never imported it gets false
    // without the isinstance check.
    PyObject* modules = PyImport_GetModuleDict();
    return PyDict_GetItemString(modules, "numpy") != nullptr && py::isinstance<py::array>(object);
}

bool readable_in_place(const py::array& array, std::string_view kinds) {
    const py::dtype dtype = array.dtype();
    // A zero itemsize is turned away, so no element is read at a width of zero.
    return kinds.find(dtype.kind()) != std::string_view::npos &&
           dtype.attr("isnative").cast<bool>() && array.itemsize() > 0;
}

void require_one_dimension(const py::array& array) {
    if (array.ndim() != 1) {
        throw std::invalid_argument("NumPy batch input must be one-dimensional");
    }
}

Column<std::uint64_t> read_numpy_keys(const py::array& array, KeyKind kind, const Drain& drain) {
    require_one_dimension(array);
    Column<std::uint64_t> column;
    ColumnSink<std::uint64_t> sink{column};
    // Shape, stride and itemsize are read once, since the array is one-dimensional and is read in
    // place.
    const auto n = static_cast<std::size_t>(array.shape(0));
    const auto* data = static_cast<const char*>(array.data());
    const py::ssize_t stride = array.strides(0);
    const auto width = static_cast<std::size_t>(array.itemsize());
    const char type_kind = array.dtype().kind();
    std::string utf8;
    // Slice by slice, each [start, start + size) of the drain's size at most.
    for (std::size_t start = 0; start < n && !column.failure; start += kDrainSize) {
        // The last slice may be shorter than kDrainSize.
        const std::size_t size = std::min(n - start, kDrainSize);
        const char* first = data + static_cast<py::ssize_t>(start) * stride;
        // 'S' elements are bytes used as they are, with trailing NULs removed.
        if (type_kind == 'S') {
            for (std::size_t i = 0; i < size; ++i) {
                const char* element = first + static_cast<py::ssize_t>(i) * stride;
                sink.value(
                    key_of(std::string_view(element, trimmed_length(element, width, 1)), kind));
            }
        } else if (type_kind == 'U') {
            for (std::size_t i = 0; i < size; ++i) {
                const char* element = first + static_cast<py::ssize_t>(i) * stride;
                // 'U' elements hold 4-byte code points, so they are trimmed in units of 4 and
                // encoded to UTF-8 before keying.
                const std::size_t length = trimmed_length(element, width, 4);
                // One buffer is reused across elements and cleared before each one.
                utf8.clear();
                bool encoded = true;
                for (std::size_t k = 0; k < length && encoded; ++k) {
                    encoded = append_utf8(element_at<std::uint32_t>(element, 4, k), utf8);
                }
                // A code point that cannot be encoded records a failure instead of a key. A false
                // from the sink ends this slice, and the outer loop then sees column.failure.
                if (!(encoded ? sink.value(key_of(utf8, kind))
                              : sink.fail(false, "a string that does not encode to UTF-8"))) {
                    break;
                }
            }
        } else {
            // Integer kinds go through append_integer_keys with the slice's start, stride and
            // size.
            with_integer_type(type_kind, static_cast<py::ssize_t>(width), [&]<typename Int>() {
                append_integer_keys<Int>(first, stride, size, kind, column);
            });
        }
        // Runs after every slice, including one cut short by a failure.
        drain_full(column, drain);
    }
    return column;
}

template <typename T>
Column<T> read_numpy_integers(const py::array& array) {
    require_one_dimension(array);
    Column<T> column;
    ColumnSink<T> sink{column};
    const auto n = static_cast<std::size_t>(array.shape(0));
    const auto* data = static_cast<const char*>(array.data());
    const py::ssize_t stride = array.strides(0);
    // All n values are reserved up front, since each element yields at most one value.
    column.values.reserve(n);
    with_integer_type(array.dtype().kind(), array.itemsize(), [&]<typename Int>() {
        for (std::size_t i = 0; i < n; ++i) {
            // Reading stops at the first value convert_integer rejects, and the column is returned
            // as the sink left it.
            if (!convert_integer<T>(element_at<Int>(data, stride, i), sink)) {
                return;
            }
        }
    });
    return column;
}

// The template is defined only in this file, so these two element types are the only ones other
// files can link against.
template Column<std::int64_t> read_numpy_integers<std::int64_t>(const py::array&);
template Column<std::uint64_t> read_numpy_integers<std::uint64_t>(const py::array&);

}  // namespace torvane::native
