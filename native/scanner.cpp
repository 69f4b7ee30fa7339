/*
 * Exposes the native line scanner and the top-events tracker to Python. The Python arguments are
 * checked and turned into three things: a ScanOptions, a pull function that calls a Python
 * readinto() with the lock taken back, and, when a keyed-logs object is given, the routes built
 * from it. new_scanner puts these together into a LineScanner. The run binding releases the
 * interpreter lock while the scanner works and returns None or a (line, refusal) tuple. The caller
 * then takes that line with take_line and may hand a record back through apply. When a key first
 * appears, the routes call the keyed object's _add. Every Python object whose C++ log they point
 * into is kept in a vector that the routes share.
 */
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
#include "frequent_events.hpp"
#include "line_scanner.hpp"
#include "registration.hpp"
#include "sink.hpp"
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
using reader::Sink;
using reader::Stop;
using reader::TopEvents;

// The comparison is exact, so "CSV" or "Json" raises ValueError just as an unknown name does.
InputFormat input_format(std::string_view name) {
    if (name == "numbers") return InputFormat::numbers;
    if (name == "csv") return InputFormat::csv;
    if (name == "json") return InputFormat::json;
    throw py::value_error("format must be 'numbers', 'csv' or 'json'");
}

// The input comes from a Python readinto(); the scanner calls it without the
// interpreter lock, so the lock is taken back for each call.
Pull python_pull(py::object readinto) {
    // The lambda takes ownership of readinto by move, so the Python callable stays referenced for
    // as long as the scanner keeps this Pull.
    return [readinto = std::move(readinto)](std::span<char> into) -> std::size_t {
        py::gil_scoped_acquire gil;
        // The memoryview wraps the scanner's own buffer without a copy. Because the data pointer
        // is a non-const char, the view is writable, which readinto needs.
        auto view = py::memoryview::from_memory(into.data(), static_cast<py::ssize_t>(into.size()));
        const py::object got = readinto(view);
        // The buffer outlives no call: a view kept by the reader must not see it.
        view.attr("release")();
        // A None result counts as zero bytes read. Any other result must be an int that casts to
        // size_t.
        const auto count = got.is_none() ? std::size_t{0} : got.cast<std::size_t>();
        // A count larger than the span would make the scanner trust bytes it never received, so it
        // is raised as ValueError here.
        if (count > into.size()) throw py::value_error("readinto() returned too many bytes");
        return count;
    };
}

// Exactly one byte below 0x80 is accepted, and not a double quote, CR or LF. For example, ";" and
// "\t" pass, while "ab" fails on length and "é" fails because Python passes it as two UTF-8 bytes.
char csv_delimiter(std::string_view delimiter) {
    if (delimiter.size() != 1 || static_cast<unsigned char>(delimiter[0]) >= 0x80 ||
        delimiter.find_first_of("\"\r\n") != std::string_view::npos) {
        throw py::value_error(
            "delimiter must be one ASCII character other than a quote or a line break");
    }
    return delimiter[0];
}

// A sink of a run by key: a StreamLog, or a summary whose `log` is a StreamLog
// and whose `names` is a FrequentEvents or None. The objects it points into
// come with it, to be held whatever becomes of the summary's attributes.
struct HeldSink {
    // sink points into the C++ objects inside log and names. Holding those two Python objects is
    // what keeps the pointers valid.
    Sink sink;
    py::object log;
    py::object names;
};

// Used only to name the offending Python type in TypeError messages.
std::string type_name(const py::handle& object) {
    return py::type::handle_of(object).attr("__name__").cast<std::string>();
}

// Two shapes are accepted: a StreamLog itself, giving a sink with no names, or any object with
// both a log and a names attribute. Each attribute is read once, so reassigning the summary's log
// afterwards does not change the returned sink.
HeldSink sink_of(const py::handle& target) {
    if (py::isinstance<StreamLog>(target)) {
        return {Sink{.log = &target.cast<StreamLog&>()}, py::reinterpret_borrow<py::object>(target),
                py::none()};
    }
    if (!py::hasattr(target, "log") || !py::hasattr(target, "names")) {
        throw py::type_error("keyed must hold StreamLogs or summaries with a log and names, not " +
                             type_name(target));
    }
    py::object log = target.attr("log");
    py::object names = target.attr("names");
    if (!py::isinstance<StreamLog>(log)) {
        throw py::type_error("the log of a summary must be a StreamLog, not " + type_name(log));
    }
    if (!names.is_none() && !py::isinstance<FrequentEvents>(names)) {
        throw py::type_error("the names of a summary must be a FrequentEvents or None, not " +
                             type_name(names));
    }
    // The pointers refer into log and names. Both objects are moved into the result below, so the
    // targets stay alive as long as the HeldSink does.
    const Sink sink{.log = &log.cast<StreamLog&>(),
                    .names = names.is_none() ? nullptr : &names.cast<FrequentEvents&>()};
    return {sink, std::move(log), std::move(names)};
}

// Each call appends two objects to held, one of them possibly None. The returned Sink is only
// valid while held still contains them.
Sink held_sink(const py::handle& target, std::vector<py::object>& held) {
    HeldSink sink = sink_of(target);
    held.push_back(std::move(sink.log));
    held.push_back(std::move(sink.names));
    return sink.sink;
}

// A sink made by the keyed logs when a new key takes its first record. What
// the record's add throws comes back as what it was, so that a refused latency
// is told from other errors.
Sink adopted_sink(const py::object& keyed, std::vector<py::object>& held, std::string_view key,
                  const KeyedRoutes::Add& add) {
    // The scanner calls this with the lock released (see run), so the lock must be retaken before
    // any Python object is touched.
    py::gil_scoped_acquire gil;
    // The record's add lives as long as this call: one kept by _add and called
    // later is refused.
    struct Lease {
        // The cpp_function captures a copy of this shared pointer and can outlive the call, while
        // add is a reference to the caller's function. When adopted_sink returns or throws, the
        // destructor sets the shared slot to null, so a late call hits the logic_error instead of
        // a dangling reference.
        std::shared_ptr<const KeyedRoutes::Add*> add;
        ~Lease() { *add = nullptr; }
    } const lease{std::make_shared<const KeyedRoutes::Add*>(&add)};
    // Whatever Python passes in is checked by sink_of, which raises TypeError for a wrong shape,
    // and the record's add is applied to it at once. That is why the objects of that HeldSink need
    // not be kept.
    const py::cpp_function add_to([leased = lease.add](const py::object& target) {
        if (*leased == nullptr) throw std::logic_error("the add of a key ran after the key's _add");
        (**leased)(sink_of(target).sink);
    });
    try {
        // The key is passed as a str built from its bytes. The object _add returns becomes the
        // key's sink from then on, and its log and names are held for the whole run.
        const py::object taken = keyed.attr("_add")(py::str(key.data(), key.size()), add_to);
        return held_sink(taken, held);
    } catch (py::error_already_set& error) {
        // Only the message text (the Python exception's str) is carried over into the C++
        // exception. Every other Python error is rethrown unchanged.
        if (error.matches(PyExc_OverflowError)) {
            throw std::overflow_error(py::str(error.value()).cast<std::string>());
        }
        if (error.matches(PyExc_ValueError)) {
            throw std::invalid_argument(py::str(error.value()).cast<std::string>());
        }
        throw;
    }
}

// The routes of a run by key, from a KeyedLogs whose other log is `log` (with
// `names` beside it, when it holds summaries). The objects they point into are
// held here too, whatever becomes of the keyed logs.
std::unique_ptr<KeyedRoutes> keyed_routes(const StreamLog& log, const FrequentEvents* names,
                                          const py::object& keyed) {
    // Without a keyed object the run is not keyed, and the scanner gets null routes.
    if (keyed.is_none()) return nullptr;
    const py::object other = keyed.attr("other");
    const HeldSink other_sink = sink_of(other);
    // The logs are compared by address, not by content: the scanner's log must be the very
    // StreamLog behind keyed.other.
    if (other_sink.sink.log != &log) throw py::value_error("log must be the other log of keyed");
    // Names are compared only when other is a summary. A bare StreamLog has no names, so the names
    // argument is not checked against it.
    if (!py::isinstance<StreamLog>(other) && other_sink.sink.names != names) {
        throw py::value_error("names must be the names of the other log of keyed");
    }
    // Both the known keys below and the adopting lambda push into this one vector. The lambda owns
    // a copy of the shared pointer, so adopted objects live as long as the routes do.
    auto held = std::make_shared<std::vector<py::object>>();
    // max_keys is read once, so changing it on the Python object later has no effect on this run.
    auto routes = std::make_unique<KeyedRoutes>(
        keyed.attr("max_keys").cast<std::size_t>(),
        [keyed, held](std::string_view key, const KeyedRoutes::Add& add) -> Sink {
            return adopted_sink(keyed, *held, key, add);
        });
    // Each existing entry must cast to a (str, object) pair. Its sink is registered with know
    // before any line is read.
    for (const auto item : keyed.attr("items")()) {
        auto [key, known] = item.cast<std::pair<std::string, py::object>>();
        routes->know(std::move(key), held_sink(known, *held));
    }
    return routes;
}

std::unique_ptr<LineScanner> new_scanner(
    StreamLog& log, TopEvents* top, py::object readinto, std::string_view format,
    std::optional<std::string> latency, std::optional<std::string> event,
    std::optional<std::string> unique, std::optional<std::string> key, const py::object& keyed,
    FrequentEvents* names, std::string_view delimiter, std::size_t max_line_bytes, unsigned jobs,
    std::optional<std::string> time, std::optional<std::int64_t> interval) {
    // A zero or negative interval is refused before anything else is built. None means the run has
    // no windows.
    if (interval && *interval <= 0) throw py::value_error("interval must be positive");
    // The rows of windows are printed as they close: each line counts as it comes.
    const bool prompt = interval.has_value();
    // input_format and csv_delimiter can raise ValueError here, before the routes or the scanner
    // exist.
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
    // decompressing wraps the pull, so the scanner reads decompressed bytes. Per the tests, plain
    // text passes through it unchanged.
    return std::make_unique<LineScanner>(log, top, std::move(options),
                                         decompressing(python_pull(std::move(readinto))),
                                         keyed_routes(log, names, keyed), names);
}

// The release scope ends before the tuple is built, because creating Python objects needs the lock
// back.
py::object run(LineScanner& scanner) {
    std::optional<Stop> stop;
    {
        // Releasing the lock is safe: the workers touch no Python object, and
        // the log belongs to this run.
        py::gil_scoped_release release;
        stop = scanner.run();
    }
    // None means the input is exhausted. Otherwise refusal is None for a line the caller must
    // decide, or the log's message for a refused latency.
    if (!stop) return py::none();
    return py::make_tuple(stop->line, stop->refusal);
}

// The line's bytes are copied into a Python bytes object while the lock is held. too_long tells
// the caller whether the line exceeded max_line_bytes.
py::object take_line(LineScanner& scanner) {
    const std::optional<RawLine> line = scanner.take_line();
    if (!line) return py::none();
    return py::make_tuple(py::bytes(line->bytes.data(), line->bytes.size()), line->too_long);
}

}  // namespace

// register_exception makes InputError a Python class in this module. Per the tests, a truncated
// gzip stream throws it, and it reaches Python under that name.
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
             py::arg("keyed") = py::none(), py::arg("names") = py::none(),
             py::arg("delimiter") = ",", py::arg("max_line_bytes"), py::arg("jobs"),
             py::arg("time") = py::none(), py::arg("interval") = py::none(), py::keep_alive<1, 2>(),
             py::keep_alive<1, 3>(), py::keep_alive<1, 11>())
        .def(
            "read_columns",
            [](LineScanner& scanner, std::size_t latency, std::optional<std::size_t> event,
               std::optional<std::size_t> unique, std::optional<std::size_t> key,
               std::optional<std::size_t> time) {
                // The order of the fields is latency, event, unique, key, time. A None position
                // leaves that field unread.
                scanner.read_columns(CsvColumns{latency, event, unique, key, time});
            },
            py::arg("latency"), py::arg("event"), py::arg("unique"), py::arg("key"),
            py::arg("time") = py::none(),
            "CSV: the header has been taken; the fields of a record are at these positions "
            "(None: not read).")
        .def("open_window", &LineScanner::open_window, py::arg("start"), py::arg("log"),
             py::arg("names") = py::none(),
             "A run of windows: the window that starts at `start` (microseconds since the "
             "epoch) is open and its records go to `log` and their event names to `names`, "
             "which the caller keeps while it is open.")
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
