/*
 * Registers StreamLog with Python. The constructor and every integer-keyed method go through
 * strict, and add_batch goes through add_python_batch. stats, memory_breakdown, __repr__, to_dict
 * and from_dict are free functions from views and state_dict that take the log as their first
 * parameter.
 */
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>

#include "batch.hpp"
#include "integers.hpp"
#include "registration.hpp"
#include "state_dict.hpp"
#include "stream_log.hpp"
#include "views.hpp"

namespace py = pybind11;

namespace torvane::bindings {

namespace {

// The class docstring. Its memory figure is fixed text and is not computed from the configured
// sizes.
constexpr const char* kStreamLogDoc =
    "Streaming approximate analytics engine in constant memory.\n\n"
    "Tracks latency percentiles (DDSketch), event frequency (Count-Min),\n"
    "and cardinality (HyperLogLog) over unlimited events using ~93 KB.";

}  // namespace

// Overloads that take a name bind the core method directly because they have no integer argument.
// The integer-keyed overloads wrap it in strict, so a float key, or a negative or too-large id,
// raises rather than being truncated. event_count's string overload is bound as a const member,
// matching the core. from_dict is static and returns a new StreamLog by value, so it is called on
// the class rather than on an instance.
void register_stream_log(py::module_& m) {
    // Where a method takes a name or an integer key, the string form is
    // registered first so that str, bytes and bytearray never reach the
    // integer conversion.
    py::class_<StreamLog>(m, "StreamLog", kStreamLogDoc)
        .def(strict_init<StreamLog, double, std::uint8_t, std::uint64_t, std::uint64_t>(),
             py::arg("relative_accuracy") = 0.01, py::arg("hll_precision") = 10,
             py::arg("cms_width") = 2048, py::arg("cms_depth") = 5)
        .def("add_latency", &StreamLog::add_latency, py::arg("value"), "Add a latency measurement.")
        .def("add_batch", &add_python_batch<StreamLog>, py::arg("values"),
             "Bulk-add latency values from an iterable (fast path for numpy arrays).")
        .def("percentile", &StreamLog::percentile, py::arg("q"))
        .def("p50", &StreamLog::p50)
        .def("p95", &StreamLog::p95)
        .def("p99", &StreamLog::p99)
        .def("p999", &StreamLog::p999)
        .def("count_greater_than", &StreamLog::count_greater_than, py::arg("threshold"))
        .def("add_event",
             strict(py::overload_cast<std::string_view, std::int64_t>(&StreamLog::add_event)),
             py::arg("name"), py::arg("count") = 1)
        .def("add_event",
             strict(py::overload_cast<std::uint64_t, std::int64_t>(&StreamLog::add_event)),
             py::arg("key"), py::arg("count") = 1)
        .def("event_count",
             py::overload_cast<std::string_view>(&StreamLog::event_count, py::const_),
             py::arg("name"))
        .def("event_count",
             strict(py::overload_cast<std::uint64_t>(&StreamLog::event_count, py::const_)),
             py::arg("key"))
        .def("add_unique", py::overload_cast<std::string_view>(&StreamLog::add_unique),
             py::arg("item"))
        .def("add_unique", strict(py::overload_cast<std::uint64_t>(&StreamLog::add_unique)),
             py::arg("id"))
        .def("unique_count", &StreamLog::unique_count)
        .def("total_events", &StreamLog::total_events)
        .def("latency_count", &StreamLog::latency_count)
        .def("memory_bytes", &StreamLog::memory_bytes)
        .def("memory_kb", &StreamLog::memory_kb)
        .def("reset", &StreamLog::reset)
        .def("merge", &StreamLog::merge, py::arg("other"))
        .def("stats", &stats)
        .def("memory_breakdown", &memory_breakdown)
        .def("to_dict", &to_dict)
        .def_static("from_dict", &from_dict)
        .def("__repr__", &repr);
}

}  // namespace torvane::bindings
