#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "decompress.hpp"
#include "line_scanner.hpp"
#include "registration.hpp"
#include "stream_log.hpp"

namespace py = pybind11;

namespace torvane::native {

namespace {

InputFormat input_format(std::string_view name) {
    if (name == "numbers") return InputFormat::numbers;
    if (name == "csv") return InputFormat::csv;
    if (name == "json") return InputFormat::json;
    throw py::value_error("format must be 'numbers', 'csv' or 'json'");
}

// The input comes from a Python readinto(); the scanner calls it without the
// interpreter lock, so the lock is taken back for each call.
Pull python_pull(py::object readinto) {
    return [readinto = std::move(readinto)](std::span<char> into) -> std::size_t {
        py::gil_scoped_acquire gil;
        auto view = py::memoryview::from_memory(into.data(), static_cast<py::ssize_t>(into.size()));
        const py::object got = readinto(view);
        // The buffer outlives no call: a view kept by the reader must not see it.
        view.attr("release")();
        const auto count = got.is_none() ? std::size_t{0} : got.cast<std::size_t>();
        if (count > into.size()) throw py::value_error("readinto() returned too many bytes");
        return count;
    };
}

std::unique_ptr<LineScanner> new_scanner(StreamLog& log, TopEvents* top, py::object readinto,
                                         std::string_view format,
                                         std::optional<std::string> latency,
                                         std::optional<std::string> event,
                                         std::optional<std::string> unique,
                                         std::size_t max_line_bytes, unsigned jobs) {
    ScanOptions options{input_format(format), std::move(latency), std::move(event),
                        std::move(unique),    max_line_bytes,     jobs};
    return std::make_unique<LineScanner>(log, top, std::move(options),
                                         decompressing(python_pull(std::move(readinto))));
}

py::object run(LineScanner& scanner) {
    std::optional<Stop> stop;
    {
        // Releasing the lock is safe: the workers touch no Python object, and
        // the log belongs to this run.
        py::gil_scoped_release release;
        stop = scanner.run();
    }
    if (!stop) return py::none();
    return py::make_tuple(stop->line, stop->refusal);
}

py::object take_line(LineScanner& scanner) {
    const std::optional<RawLine> line = scanner.take_line();
    if (!line) return py::none();
    return py::make_tuple(py::bytes(line->bytes.data(), line->bytes.size()), line->too_long);
}

}  // namespace

void register_scanner(py::module_& m) {
    py::register_exception<InputError>(m, "InputError");
    py::class_<TopEvents>(m, "TopEvents",
                          "The k event names that look most frequent in a log, by its "
                          "count-min estimates.")
        .def(py::init<std::size_t, const StreamLog&>(), py::arg("k"), py::arg("log"),
             py::keep_alive<1, 3>())
        .def("ranked", &TopEvents::ranked,
             "(name, estimate) pairs, the largest estimate first, ties by name.");

    py::class_<LineScanner>(m, "LineScanner",
                            "Reads lines of numbers, a CSV column or JSON lines into a log, "
                            "stopping at each line that its caller must decide.")
        .def(py::init(&new_scanner), py::arg("log"), py::arg("top"), py::arg("readinto"),
             py::arg("format"), py::arg("latency") = py::none(), py::arg("event") = py::none(),
             py::arg("unique") = py::none(), py::kw_only(), py::arg("max_line_bytes"),
             py::arg("jobs"), py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
        .def("read_column", &LineScanner::read_column, py::arg("position"),
             "CSV: the header has been taken; the latency is the field at position.")
        .def("run", &run,
             "Apply records until a line needs the caller: (line, None) for a line to take "
             "and decide, (line, message) for a latency the log refused; None at the end.")
        .def("take_line", &take_line,
             "The next line (with its line break) and whether it is longer than the cap; "
             "None at the end.")
        .def("apply", &LineScanner::apply, py::arg("latency"), py::arg("event"), py::arg("unique"),
             "Add one record that the caller read.")
        .def_property_readonly("ignored", &LineScanner::ignored,
                               "Records left out for a latency that is not finite.");
}

}  // namespace torvane::native
