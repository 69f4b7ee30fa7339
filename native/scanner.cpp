#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decompress.hpp"
#include "line_scanner.hpp"
#include "registration.hpp"
#include "stream_log.hpp"

namespace py = pybind11;

namespace torvane::native {

namespace {

using reader::CsvColumns;
using reader::decompressing;
using reader::InputError;
using reader::InputFormat;
using reader::KeyedRoutes;
using reader::LineScanner;
using reader::Pull;
using reader::RawLine;
using reader::ScanOptions;
using reader::Stop;
using reader::TopEvents;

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

char csv_delimiter(std::string_view delimiter) {
    if (delimiter.size() != 1 || static_cast<unsigned char>(delimiter[0]) >= 0x80 ||
        delimiter.find_first_of("\"\r\n") != std::string_view::npos) {
        throw py::value_error(
            "delimiter must be one ASCII character other than a quote or a line break");
    }
    return delimiter[0];
}

// A log made by the keyed logs when a new key takes its first record. What the
// record's add throws comes back as what it was, so that a refused latency is
// told from other errors.
StreamLog& adopted_log(const py::object& keyed, std::vector<py::object>& held, std::string_view key,
                       const std::function<void(StreamLog&)>& add) {
    py::gil_scoped_acquire gil;
    try {
        py::object log = keyed.attr("_add")(py::str(key.data(), key.size()),
                                            py::cpp_function([&add](StreamLog& log) { add(log); }));
        auto& taken = log.cast<StreamLog&>();
        held.push_back(std::move(log));
        return taken;
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_OverflowError)) {
            throw std::overflow_error(py::str(error.value()).cast<std::string>());
        }
        if (error.matches(PyExc_ValueError)) {
            throw std::invalid_argument(py::str(error.value()).cast<std::string>());
        }
        throw;
    }
}

// The routes of a run by key, from a KeyedLogs whose other log is `log`. The
// logs they point into are held here too, whatever becomes of the keyed logs.
std::unique_ptr<KeyedRoutes> keyed_routes(const StreamLog& log, const py::object& keyed) {
    if (keyed.is_none()) return nullptr;
    if (&keyed.attr("other").cast<const StreamLog&>() != &log) {
        throw py::value_error("log must be the other log of keyed");
    }
    auto held = std::make_shared<std::vector<py::object>>();
    auto routes = std::make_unique<KeyedRoutes>(
        keyed.attr("max_keys").cast<std::size_t>(),
        [keyed, held](std::string_view key, const std::function<void(StreamLog&)>& add)
            -> StreamLog& { return adopted_log(keyed, *held, key, add); });
    for (const auto item : keyed.attr("items")()) {
        auto [key, known] = item.cast<std::pair<std::string, py::object>>();
        routes->know(std::move(key), known.cast<StreamLog&>());
        held->push_back(std::move(known));
    }
    return routes;
}

std::unique_ptr<LineScanner> new_scanner(
    StreamLog& log, TopEvents* top, py::object readinto, std::string_view format,
    std::optional<std::string> latency, std::optional<std::string> event,
    std::optional<std::string> unique, std::optional<std::string> key, const py::object& keyed,
    std::string_view delimiter, std::size_t max_line_bytes, unsigned jobs,
    std::optional<std::string> time, std::optional<std::int64_t> interval) {
    if (interval && *interval <= 0) throw py::value_error("interval must be positive");
    // The rows of windows are printed as they close: each line counts as it comes.
    const bool prompt = interval.has_value();
    ScanOptions options{.format = input_format(format),
                        .latency = std::move(latency),
                        .event = std::move(event),
                        .unique = std::move(unique),
                        .key = std::move(key),
                        .time = std::move(time),
                        .interval = interval,
                        .delimiter = csv_delimiter(delimiter),
                        .max_line_bytes = max_line_bytes,
                        .jobs = jobs,
                        .prompt = prompt};
    return std::make_unique<LineScanner>(log, top, std::move(options),
                                         decompressing(python_pull(std::move(readinto))),
                                         keyed_routes(log, keyed));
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
                            "Reads lines of numbers, CSV or JSON lines into a log, or a log per "
                            "key, stopping at each line that its caller must decide.")
        .def(py::init(&new_scanner), py::arg("log"), py::arg("top"), py::arg("readinto"),
             py::arg("format"), py::arg("latency") = py::none(), py::arg("event") = py::none(),
             py::arg("unique") = py::none(), py::arg("key") = py::none(), py::kw_only(),
             py::arg("keyed") = py::none(), py::arg("delimiter") = ",", py::arg("max_line_bytes"),
             py::arg("jobs"), py::arg("time") = py::none(), py::arg("interval") = py::none(),
             py::keep_alive<1, 2>(), py::keep_alive<1, 3>())
        .def(
            "read_columns",
            [](LineScanner& scanner, std::size_t latency, std::optional<std::size_t> event,
               std::optional<std::size_t> unique, std::optional<std::size_t> key,
               std::optional<std::size_t> time) {
                scanner.read_columns(CsvColumns{latency, event, unique, key, time});
            },
            py::arg("latency"), py::arg("event"), py::arg("unique"), py::arg("key"),
            py::arg("time") = py::none(),
            "CSV: the header has been taken; the fields of a record are at these positions "
            "(None: not read).")
        .def("open_window", &LineScanner::open_window, py::arg("start"), py::arg("log"),
             "A run of windows: the window that starts at `start` (microseconds since the "
             "epoch) is open and its records go to `log`, which the caller keeps while it is "
             "open.")
        .def("run", &run,
             "Apply records until a line needs the caller: (line, None) for a line to take "
             "and decide (in a run of windows, also a record of a window after the open "
             "one), (line, message) for a latency the log refused; None at the end.")
        .def("take_line", &take_line,
             "The next line (with its line break) and whether it is longer than the cap; "
             "None at the end.")
        .def("apply", &LineScanner::apply, py::arg("latency"), py::arg("event"), py::arg("unique"),
             py::arg("key"), "Add one record that the caller read.")
        .def_property_readonly("ignored", &LineScanner::ignored,
                               "Records left out for a latency that is not finite.")
        .def_property_readonly("other_records", &LineScanner::other_records,
                               "Records of a run by key that went to the other log, or of a run "
                               "of windows to the late log.");
}

}  // namespace torvane::native
