#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "ddsketch.hpp"
#include "stream_log.hpp"

namespace torvane::bindings {

namespace py = pybind11;

inline void bulk_add(DDSketch& target, const double* values, std::size_t n) {
    target.add_batch(values, n);
}

inline void bulk_add(StreamLog& target, const double* values, std::size_t n) {
    target.add_latency_batch(values, n);
}

// Buffer exporters go through NumPy once; a C-contiguous float64 array comes
// back as itself, so the core reads the caller's memory without a copy. The
// values are read from the array whose shape was checked: a second export of
// the object could have another shape.
template <typename Target>
void add_buffer_batch(Target& target, py::handle values) {
    const py::array shape_probe = py::array::ensure(values);
    if (!shape_probe) {
        throw std::invalid_argument("Batch buffer cannot be interpreted as an array");
    }
    // Checked before any conversion so that a 0-d or 2-d input of any dtype is
    // refused rather than flattened.
    if (shape_probe.ndim() != 1) {
        throw std::invalid_argument("NumPy batch input must be one-dimensional");
    }
    using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
    const Float64Array doubles = Float64Array::ensure(shape_probe);
    if (!doubles) {
        throw std::invalid_argument(
            "NumPy batch input cannot be converted to contiguous float64 values");
    }
    const py::buffer_info buffer = doubles.request();
    bulk_add(target, static_cast<const double*>(buffer.ptr),
             static_cast<std::size_t>(buffer.shape[0]));
}

// Every element is converted before anything is applied, so an element that
// does not convert, or an iterator that raises, leaves the target untouched.
template <typename Target>
void add_iterable_batch(Target& target, py::handle values) {
    std::vector<double> converted;
    for (const py::handle item : py::iter(values)) {
        converted.push_back(item.cast<double>());
    }
    bulk_add(target, converted.data(), converted.size());
}

template <typename Target>
void add_python_batch(Target& target, py::handle values) {
    if (PyObject_CheckBuffer(values.ptr()) != 0) {
        add_buffer_batch(target, values);
    } else {
        add_iterable_batch(target, values);
    }
}

}  // namespace torvane::bindings
