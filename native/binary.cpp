#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <vector>

#include "binary_state.hpp"
#include "crc32c.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace torvane::native {

namespace {

// A contiguous view of any bytes-like object, held for the duration of one read
// so that the bytes are read in place, without a copy.
class ByteView {
public:
    explicit ByteView(const py::object& data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            throw py::error_already_set();
        }
    }
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;
    ~ByteView() { PyBuffer_Release(&view_); }

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// Written straight into the bytes object, sized first for the bound and then
// cut to the state's length, so that a large state is not copied once more.
template <typename Sketch>
py::bytes bytes_of(const Sketch& sketch) {
    py::object bytes;
    const std::size_t size = write_bytes(sketch, [&](std::size_t bound) {
        bytes = py::reinterpret_steal<py::object>(
            PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bound)));
        if (!bytes) throw py::error_already_set();
        return std::span(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr())), bound);
    });
    PyObject* resized = bytes.release().ptr();
    if (_PyBytes_Resize(&resized, static_cast<Py_ssize_t>(size)) != 0)
        throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(resized);
}

// All or nothing, as load_bytes is.
template <typename Sketch>
void load_into(Sketch& target, const py::object& data) {
    const ByteView view(data);
    load_bytes(target, view.bytes());
}

template <typename Sketch>
void define_for(py::module_& m) {
    m.def("to_bytes", &bytes_of<Sketch>, py::arg("obj"), "The binary state of obj.");
    m.def("from_bytes", &load_into<Sketch>, py::arg("target"), py::arg("data"),
          "Replace the settings and contents of target with the binary state in data.");
}

std::uint32_t checksum_of(const py::object& data) {
    const ByteView view(data);
    return crc32c(view.bytes());
}

}  // namespace

// Overloads are tried in this order: StreamLog, the one pickled most, first.
void register_binary(py::module_& m) {
    define_for<StreamLog>(m);
    define_for<DDSketch>(m);
    define_for<HyperLogLog>(m);
    define_for<CountMinSketch>(m);
    define_for<FrequentEvents>(m);
    // The package's containers of other states seal them with the same checksum,
    // which the pure-Python one computes byte by byte.
    m.def("crc32c", &checksum_of, py::arg("data"),
          "The CRC-32C of data, as a binary state's last four bytes hold it.");
}

}  // namespace torvane::native
