#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "binary_state.hpp"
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

template <typename Sketch>
py::bytes bytes_of(const Sketch& sketch) {
    const std::vector<std::uint8_t> bytes = to_bytes(sketch);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// All or nothing: the object is rebuilt aside and moved in only once every
// check has passed.
template <typename Sketch>
void load_into(Sketch& target, const py::object& data) {
    Sketch loaded = [&] {
        const ByteView view(data);
        return from_bytes<Sketch>(view.bytes());
    }();
    target = std::move(loaded);
}

template <typename Sketch>
void define_for(py::module_& m) {
    m.def("to_bytes", &bytes_of<Sketch>, py::arg("obj"), "The binary state of obj.");
    m.def("from_bytes", &load_into<Sketch>, py::arg("target"), py::arg("data"),
          "Replace the settings and contents of target with the binary state in data.");
}

}  // namespace

void register_binary(py::module_& m) {
    define_for<DDSketch>(m);
    define_for<HyperLogLog>(m);
    define_for<CountMinSketch>(m);
    define_for<StreamLog>(m);
}

}  // namespace torvane::native
