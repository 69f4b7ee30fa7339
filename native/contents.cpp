#include <pybind11/pybind11.h>

#include <utility>

#include "registration.hpp"
#include "stream_log.hpp"

namespace py = pybind11;

namespace torvane::native {

namespace {

// Gives `target` the settings and contents of `source`. The copy is made
// first, so a failed allocation leaves `target` as it was.
template <typename Sketch>
void assign(Sketch& target, const Sketch& source) {
    Sketch copy = source;
    target = std::move(copy);
}

}  // namespace

void register_contents(py::module_& m) {
    m.def("assign", &assign<StreamLog>, py::arg("target"), py::arg("source"),
          "Replace the settings and contents of target with those of source.");
}

}  // namespace torvane::native
