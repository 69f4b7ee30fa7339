/*
 * Converts a StreamLog to a nested Python dict and back. to_dict writes a version, the total, a
 * deterministic flag and one section per sketch: DDSketch bins as string-keyed maps, HyperLogLog
 * registers as a list and the Count-Min table as a list of rows. from_dict first sends the input
 * through the Python backend's from_dict and to_dict to get a canonical form. It then bounds the
 * event table's dimensions and feeds latency, uniques and events to a StreamLog::Restorer in that
 * order before finish. Every integer is read with the strict conversion.
 */
#include "state_dict.hpp"

#include "integers.hpp"

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace torvane::bindings {
namespace {

// ---- writing --------------------------------------------------------------

py::dict bin_map(const DDSketch::StoreSnapshot& store) {
    py::dict bins;
    for (std::size_t k = 0; k < store.indexes.size(); ++k) {
        // Bins whose count is zero or negative are left out of the map.
        if (store.counts[k] > 0) {
            // Keys are decimal strings, so index -3 is written as "-3", the one form parse_bin_key
            // accepts back as text.
            bins[py::str(std::to_string(store.indexes[k]))] = store.counts[k];
        }
    }
    return bins;
}

py::dict latency_section(const DDSketch::State& state) {
    py::dict section;
    section["alpha"] = state.alpha;
    section["zero_count"] = state.zero_count;
    section["count"] = state.count;
    // min and max are None for an empty sketch, and read_latency reads them only when count is
    // nonzero.
    section["min"] = state.count != 0 ? py::object(py::float_(state.min)) : py::object(py::none());
    section["max"] = state.count != 0 ? py::object(py::float_(state.max)) : py::object(py::none());
    section["positive"] = bin_map(state.positive);
    section["negative"] = bin_map(state.negative);
    return section;
}

template <typename T>
py::list int_list(std::span<const T> values) {
    py::list list(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        // Each element becomes a Python int, whatever the width of T.
        list[k] = py::int_(values[k]);
    }
    return list;
}

py::dict uniques_section(const HyperLogLog& uniques) {
    py::dict section;
    section["precision"] = uniques.precision();
    section["registers"] = int_list(uniques.registers());
    return section;
}

py::dict events_section(const CountMinSketch& events) {
    py::dict section;
    section["width"] = events.width();
    section["depth"] = events.depth();
    section["total"] = events.total_count();
    // The table is flat and row-major: row r covers elements r*width up to r*width+width, so with
    // width 2048 row 1 is elements 2048 to 4095.
    const auto table = events.table();
    const auto width = static_cast<std::size_t>(events.width());
    py::list rows(static_cast<std::size_t>(events.depth()));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        rows[r] = int_list(table.subspan(r * width, width));
    }
    section["table"] = rows;
    return section;
}

// ---- reading --------------------------------------------------------------

// A plain lookup, so that a missing key raises KeyError and a dict subclass
// sees its own __getitem__.
py::object lookup(const py::dict& mapping, const char* key) { return mapping[py::str(key)]; }

template <typename T>
T read(const py::dict& mapping, const char* key) {
    // Integral types other than bool take the strict conversion, while bool and double use
    // pybind11's own cast.
    if constexpr (std::integral<T> && !std::same_as<T, bool>) {
        return cast_integer<T>(lookup(mapping, key));
    } else {
        return lookup(mapping, key).cast<T>();
    }
}

py::dict as_section(py::object value) {
    // A dict, or a dict subclass, is kept by moving its reference. Anything else goes to the dict
    // constructor, which builds a new dict from a mapping or from pairs.
    if (py::isinstance<py::dict>(value)) {
        return py::reinterpret_steal<py::dict>(value.release());
    }
    return py::dict(std::move(value));
}

py::dict read_section(const py::dict& mapping, const char* key) {
    return as_section(lookup(mapping, key));
}

py::list read_sequence(py::object value) {
    // The same as as_section, for lists.
    if (py::isinstance<py::list>(value)) {
        return py::reinterpret_steal<py::list>(value.release());
    }
    return py::list(std::move(value));
}

// Visits a list's items by index, holding a reference to each item while it is
// converted: converting can run Python code that shrinks the list, and the
// loop then ends where the list does instead of reading past it. The restore
// operations refuse the short result.
template <typename F>
void for_each_item(const py::list& list, F&& visit) {
    // The size is re-read on every turn rather than cached, which is what lets the loop stop where
    // a shrunken list ends.
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list.ptr()); ++k) {
        const auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), k));
        visit(item);
    }
}

std::int32_t parse_bin_key(const std::string& text) {
    // strtoll accepts leading whitespace, a plus sign and leading zeros, so the round trip through
    // to_string below refuses them. "007" parses to 7, but "7" differs from "007", so it is
    // rejected.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // end at the start means no digits were read, and ERANGE means the text lies outside long
    // long.
    if (end == text.c_str() || errno == ERANGE ||
        value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument("Invalid DDSketch bucket key");
    }
    const auto index = static_cast<std::int32_t>(value);
    if (static_cast<std::size_t>(end - text.c_str()) != text.size() ||
        text != std::to_string(index)) {
        throw std::invalid_argument("DDSketch bucket keys must be canonical integer strings");
    }
    return index;
}

std::int32_t bin_key(py::handle key) {
    // Integer keys take the strict int32 conversion directly, with no text round trip.
    if (PyLong_Check(key.ptr())) {
        return cast_integer<std::int32_t>(key);
    }
    if (PyUnicode_Check(key.ptr())) {
        return parse_bin_key(key.cast<std::string>());
    }
    throw std::invalid_argument(
        "DDSketch bucket keys must be integers or canonical integer strings");
}

DDSketch::StoreSnapshot read_store(const py::dict& bin_map) {
    // The items are copied out first: converting a value can run Python code
    // that changes the dictionary under an iteration.
    const auto items = py::reinterpret_steal<py::list>(PyDict_Items(bin_map.ptr()));
    // PyDict_Items returns null with a Python error set, which is rethrown as is.
    if (!items) {
        throw py::error_already_set();
    }
    std::vector<std::pair<std::int32_t, std::int64_t>> bins;
    bins.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())));
    for_each_item(items, [&](const py::object& item) {
        const auto entry = py::reinterpret_borrow<py::tuple>(item);
        const auto count = cast_integer<std::int64_t>(entry[1]);
        bins.emplace_back(bin_key(entry[0]), count);
    });
    // Sorting by index makes the indexes ascending, so min_index and max_index are the first and
    // last entries.
    std::sort(bins.begin(), bins.end());

    DDSketch::StoreSnapshot store;
    store.indexes.reserve(bins.size());
    store.counts.reserve(bins.size());
    for (const auto& [index, count] : bins) {
        store.indexes.push_back(index);
        store.counts.push_back(count);
    }
    // An empty map gives an empty store with both bounding indexes 0.
    store.empty = bins.empty();
    store.min_index = store.empty ? 0 : store.indexes.front();
    store.max_index = store.empty ? 0 : store.indexes.back();
    return store;
}

DDSketch::State read_latency(const py::dict& latency) {
    DDSketch::State state;
    state.alpha = read<double>(latency, "alpha");
    state.zero_count = read<std::int64_t>(latency, "zero_count");
    state.count = read<std::uint64_t>(latency, "count");
    // When count is zero, min and max keep the defaults of DDSketch::State.
    if (state.count != 0) {
        state.min = read<double>(latency, "min");
        state.max = read<double>(latency, "max");
    }
    state.positive = read_store(read_section(latency, "positive"));
    state.negative = read_store(read_section(latency, "negative"));
    return state;
}

void restore_uniques(StreamLog::Restorer& restorer, const py::dict& uniques) {
    // precision is a uint8, up to 255, so the check below handles 64 and above before any shift.
    const auto precision = read<std::uint8_t>(uniques, "precision");
    const py::list values = read_sequence(lookup(uniques, "registers"));
    const auto length = static_cast<std::uint64_t>(py::len(values));
    // A lookup may hand back a different precision than the one the log was
    // built with; 2^precision is then only computed where it is defined.
    if (precision >= 64 || length != (std::uint64_t{1} << precision)) {
        throw std::invalid_argument("HyperLogLog register count mismatch");
    }
    // The largest register value allowed is 65 - precision, so precision 14 admits values 0
    // through 51.
    const int highest = 65 - precision;
    std::vector<std::uint8_t> registers;
    registers.reserve(static_cast<std::size_t>(length));
    for_each_item(values, [&](const py::object& item) {
        const auto value = cast_integer<std::int32_t>(item);
        if (value < 0 || value > highest) {
            throw std::invalid_argument("HyperLogLog register value out of range");
        }
        registers.push_back(static_cast<std::uint8_t>(value));
    });
    restorer.restore_uniques(precision, registers);
}

void restore_events(StreamLog::Restorer& restorer, const py::dict& events, std::uint64_t width,
                    std::uint64_t depth) {
    // saved_width and saved_depth go to the Restorer as read, while the row and column checks
    // below use the width and depth that from_dict bounded.
    const auto saved_width = read<std::uint64_t>(events, "width");
    const auto saved_depth = read<std::uint64_t>(events, "depth");
    const auto total = read<std::int64_t>(events, "total");
    const py::list rows = read_sequence(lookup(events, "table"));
    // The row count is checked before any row is read, and each row's length is checked inside the
    // loop.
    if (static_cast<std::uint64_t>(py::len(rows)) != depth) {
        throw std::invalid_argument("CountMinSketch row count mismatch");
    }
    std::vector<std::int64_t> table;
    // from_dict has already bounded width*depth by kMaxRestoredCounters, so this reserve is at
    // most one million counters.
    table.reserve(static_cast<std::size_t>(width * depth));
    for_each_item(rows, [&](const py::object& row_value) {
        const py::list row = read_sequence(row_value);
        if (static_cast<std::uint64_t>(py::len(row)) != width) {
            throw std::invalid_argument("CountMinSketch column count mismatch");
        }
        for_each_item(row, [&](const py::object& counter) {
            table.push_back(cast_integer<std::int64_t>(counter));
        });
    });
    restorer.restore_events(saved_width, saved_depth, total, table);
}

}  // namespace

py::dict to_dict(const StreamLog& log) {
    py::dict state;
    // version 1 and deterministic false are fixed for this backend, and from_dict refuses a state
    // marked deterministic.
    state["version"] = 1;
    state["total"] = log.total_events();
    state["deterministic"] = false;
    state["latency"] = latency_section(log.latency().get_state());
    state["uniques"] = uniques_section(log.uniques());
    state["events"] = events_section(log.events());
    return state;
}

StreamLog from_dict(const py::dict& state) {
    // The Python backend reads whatever the caller saved and hands back its
    // canonical form; everything below reads only that.
    const py::object backend = py::module_::import("torvane.facade").attr("_PythonStreamLog");
    // The canonical result passes through as_section, so a mapping that is not a dict is copied
    // into one.
    const py::dict canonical = as_section(backend.attr("from_dict")(state).attr("to_dict")());

    if (read<bool>(canonical, "deterministic")) {
        throw std::invalid_argument("Deterministic serialized state must use the Python backend");
    }
    const py::dict latency = read_section(canonical, "latency");
    const py::dict uniques = read_section(canonical, "uniques");
    const py::dict events = read_section(canonical, "events");

    // Bounded before anything is allocated.
    const auto width = read<std::uint64_t>(events, "width");
    const auto depth = read<std::uint64_t>(events, "depth");
    // Depth is checked for zero before the division, which is written this way so that width*depth
    // cannot overflow. With depth 5, width may be at most 200000.
    if (depth == 0 || width == 0 || width > kMaxRestoredCounters / depth) {
        throw std::invalid_argument("CountMinSketch dimensions exceed bounded capacity");
    }
    const auto precision = read<std::uint8_t>(uniques, "precision");
    const auto alpha = read<double>(latency, "alpha");

    // The Restorer is built from the dimensions read and bounded here, and restore_events is given
    // the same width and depth.
    StreamLog::Restorer restorer(alpha, precision, width, depth);
    restorer.restore_latency(read_latency(latency));
    restore_uniques(restorer, uniques);
    restore_events(restorer, events, width, depth);
    // finish takes the Restorer as an rvalue, so it cannot be used afterwards. It is given the
    // saved top-level total.
    return std::move(restorer).finish(read<std::uint64_t>(canonical, "total"));
}

}  // namespace torvane::bindings
