#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "frequent_events.hpp"
#include "integers.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace torvane::native {

namespace {

using bindings::strict_init;

// Names are bytes in the core; a name that is not UTF-8 (bytes added as they
// are) comes back with its other bytes as lone surrogates, which the package
// encodes back into the same bytes.
py::str name_of(std::string_view bytes) {
    PyObject* name = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                          "surrogateescape");
    if (name == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(name);
}

py::list items(const FrequentEvents& sketch) {
    py::list listed;
    for (const FrequentEvents::Item& item : sketch.items()) {
        listed.append(py::make_tuple(name_of(item.name), item.lower, item.upper));
    }
    return listed;
}

void add(FrequentEvents& sketch, const py::bytes& name, bindings::Integer<std::int64_t> count) {
    sketch.add(std::string_view(name), count.value);
}

}  // namespace

void register_frequent_events(py::module_& m) {
    py::class_<FrequentEvents>(m, "FrequentEvents",
                               "The most frequent names of a stream, with bounds on their counts.")
        .def(strict_init<FrequentEvents, std::size_t>(), py::arg("capacity"))
        .def("add", &add, py::arg("name"), py::arg("count") = 1,
             "Count name (its bytes) count times.")
        .def("merge", &FrequentEvents::merge, py::arg("other"),
             "Add the counts of other, of the same capacity.")
        .def("items", &items, "(name, lower, upper) of every kept name, the most frequent first.")
        .def_property_readonly("total", &FrequentEvents::total)
        .def_property_readonly("maximum_error", &FrequentEvents::maximum_error)
        .def_property_readonly("capacity", &FrequentEvents::capacity)
        .def("__len__", &FrequentEvents::size);
}

}  // namespace torvane::native
