#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "columns.hpp"
#include "count_min_sketch.hpp"
#include "ddsketch.hpp"
#include "frequent_events.hpp"
#include "hyperloglog.hpp"
#include "registration.hpp"
#include "stream_log.hpp"

namespace py = pybind11;

// Bulk adds: every input is read into private buffers first, then applied in
// one all-or-nothing core call with the GIL held, since other threads may use
// the same object. Each gives the state and the error of a loop of single adds.
namespace torvane::native {

namespace {

template <typename T>
std::optional<std::size_t> complete_size(const Column<T>& column) {
    if (column.failure) return std::nullopt;
    return column.values.size();
}

[[noreturn]] void refuse_lengths(const char* method) {
    throw py::value_error(std::string(method) + "(): counts must have one entry per item");
}

[[noreturn]] void refuse_item(const char* method, const char* what, const Failure& failure) {
    const std::string where =
        std::string(method) + "(): " + what + " " + std::to_string(failure.position);
    if (failure.null) {
        throw py::value_error(where + " is null");
    }
    throw py::type_error(where + " cannot be converted: " + failure.detail);
}

// Refuses a batch whose columns do not pair up or hold an item that was not
// read. A loop of single adds would have run the adds before that item, so
// `check_prefix(n)` first raises whatever the first n of them would.
template <typename A, typename B, typename CheckPrefix>
void refuse_unreadable(const char* method, const Column<A>& items, const Column<B>* counts,
                       CheckPrefix&& check_prefix) {
    const Failure* first = items.failure ? &*items.failure : nullptr;
    const char* what = "item";
    if (counts != nullptr && counts->failure &&
        (first == nullptr || counts->failure->position < first->position)) {
        first = &*counts->failure;
        what = "count";
    }
    if (counts != nullptr) {
        const auto item_size = complete_size(items);
        const auto count_size = complete_size(*counts);
        const std::size_t reached = first != nullptr ? first->position : SIZE_MAX;
        if ((item_size && count_size && *item_size != *count_size) ||
            (item_size && *item_size <= reached && count_size != item_size) ||
            (count_size && *count_size <= reached && count_size != item_size)) {
            refuse_lengths(method);
        }
    }
    if (first != nullptr) {
        check_prefix(first->position);
        refuse_item(method, what, *first);
    }
}

void add_hashes(StreamLog& log, std::span<const std::uint64_t> hashes) {
    log.add_unique_hashes(hashes);
}

void add_hashes(HyperLogLog& sketch, std::span<const std::uint64_t> hashes) {
    sketch.add_hashes(hashes);
}

void merge_hashes(StreamLog& log, const HyperLogLog& part) { log.merge_uniques(part); }

void merge_hashes(HyperLogLog& sketch, const HyperLogLog& part) { sketch.merge(part); }

template <typename T>
std::span<const T> prefix(const Column<T>& column, std::size_t n) {
    return std::span<const T>(column.values).first(std::min(n, column.values.size()));
}

void check_unit_events(StreamLog& log, std::size_t n) { log.check_events({}, n); }

void check_unit_events(CountMinSketch& sketch, std::size_t n) {
    (void)sketch.checked_batch_total({}, n);
}

void add_unit_events(StreamLog& log, std::span<const std::uint64_t> keys) {
    log.add_events(keys, {});
}

void add_unit_events(CountMinSketch& sketch, std::span<const std::uint64_t> keys) {
    sketch.add_batch(keys, {});
}

void add_event_table(StreamLog& log, const CountMinSketch& part) { log.add_event_table(part); }

void add_event_table(CountMinSketch& sketch, const CountMinSketch& part) { sketch.merge(part); }

// Events of count 1. When the table is no larger than a slice of the reader, a
// long column goes a slice at a time into a private table of the same
// dimensions, added once at the end, so that no buffer grows with the column:
// cell by cell, the sum is the same. The whole batch is checked first.
template <typename Target>
void add_events_once_each(const char* method, Target& target, const CountMinSketch& shape,
                          py::handle items) {
    // Read now: the drain runs without the GIL, while another thread could
    // give the target other dimensions.
    const std::uint64_t width = shape.width();
    const std::uint64_t depth = shape.depth();
    std::optional<CountMinSketch> part;
    const Drain drain = [&](std::span<const std::uint64_t> keys) {
        if (!part) part.emplace(width, depth);
        part->add_batch(keys, {});
    };
    const bool small_table = width <= kDrainSize / depth;
    const Column<std::uint64_t> keys =
        read_keys(items, KeyKind::event, small_table ? drain : Drain{});
    refuse_unreadable<std::uint64_t, std::int64_t>(
        method, keys, nullptr, [&](std::size_t n) { check_unit_events(target, n); });
    check_unit_events(target, keys.drained + keys.values.size());
    // The private table first: its merge is the step that can still refuse
    // (another thread may have given the target other dimensions meanwhile),
    // and it refuses before anything has changed.
    if (part) add_event_table(target, *part);
    add_unit_events(target, keys.values);
}

void add_events(StreamLog& log, py::handle names, py::handle counts) {
    if (counts.is_none()) {
        add_events_once_each("add_events", log, log.events(), names);
        return;
    }
    const Column<std::uint64_t> keys = read_keys(names, KeyKind::event);
    const Column<std::int64_t> amounts = read_integers<std::int64_t>(counts);
    refuse_unreadable("add_events", keys, &amounts,
                      [&](std::size_t n) { log.check_events(prefix(amounts, n), n); });
    log.add_events(keys.values, amounts.values);
}

void count_min_add_batch(CountMinSketch& sketch, py::handle items, py::handle counts) {
    if (counts.is_none()) {
        add_events_once_each("add_batch", sketch, sketch, items);
        return;
    }
    const Column<std::uint64_t> keys = read_keys(items, KeyKind::event);
    const Column<std::int64_t> amounts = read_integers<std::int64_t>(counts);
    refuse_unreadable("add_batch", keys, &amounts, [&](std::size_t n) {
        (void)sketch.checked_batch_total(prefix(amounts, n), n);
    });
    sketch.add_batch(keys.values, amounts.values);
}

// Unique items cannot make an add fail: the first unreadable one is the error.
// A long column goes a slice at a time into a private sketch, merged once at
// the end, so that no buffer grows with it: the registers' maxima are the same
// whichever way the hashes arrive.
template <typename Target>
void add_unique_column(const char* method, Target& target, std::uint8_t precision,
                       py::handle items) {
    std::optional<HyperLogLog> part;
    const Drain drain = [&](std::span<const std::uint64_t> hashes) {
        if (!part) part.emplace(precision);
        part->add_hashes(hashes);
    };
    const Column<std::uint64_t> hashes = read_keys(items, KeyKind::unique, drain);
    refuse_unreadable<std::uint64_t, std::uint64_t>(method, hashes, nullptr, [](std::size_t) {});
    // The merge first, as it can refuse (another precision); the adds cannot.
    if (part) merge_hashes(target, *part);
    add_hashes(target, hashes.values);
}

void add_uniques(StreamLog& log, py::handle items) {
    add_unique_column("add_uniques", log, log.uniques().precision(), items);
}

void hyperloglog_add_batch(HyperLogLog& sketch, py::handle items) {
    add_unique_column("add_batch", sketch, sketch.precision(), items);
}

void add_unweighted(StreamLog& log, std::span<const double> values) {
    log.add_latency_batch(values.data(), values.size());
}

void add_unweighted(DDSketch& sketch, std::span<const double> values) {
    sketch.add_batch(values.data(), values.size());
}

void add_weighted(StreamLog& log, std::span<const double> values,
                  std::span<const std::uint64_t> weights) {
    log.add_weighted_latencies(values, weights);
}

void add_weighted(DDSketch& sketch, std::span<const double> values,
                  std::span<const std::uint64_t> weights) {
    sketch.add_weighted_batch(values, weights);
}

// A refused latency batch replays the adds before the unreadable value on a
// copy (a latency sketch is a few kilobytes), so that an earlier refusal wins.
template <typename Target>
void add_latencies(Target& target, py::handle values, py::handle counts) {
    Latencies latencies = read_floats(values);
    const auto* array = std::get_if<Float64Array>(&latencies);
    if (array != nullptr && counts.is_none()) {
        // Nothing in an array of numbers is refused before the adds: the core
        // reads it where it is.
        add_unweighted(target, values_of(*array));
        return;
    }
    const Column<double> numbers = column_of(std::move(latencies));
    if (counts.is_none()) {
        refuse_unreadable<double, std::uint64_t>("add_batch", numbers, nullptr, [&](std::size_t n) {
            Target copy = target;
            add_unweighted(copy, prefix(numbers, n));
        });
        add_unweighted(target, numbers.values);
        return;
    }
    const Column<std::uint64_t> weights = read_integers<std::uint64_t>(counts);
    refuse_unreadable("add_batch", numbers, &weights, [&](std::size_t n) {
        Target copy = target;
        add_weighted(copy, prefix(numbers, n), prefix(weights, n));
    });
    add_weighted(target, numbers.values, weights.values);
}

// Names of count 1 each: only the total can refuse one, so the whole batch is
// checked against it first and then added in place.
void frequent_add_batch(FrequentEvents& sketch, py::handle items) {
    const Column<std::string> names = read_names(items);
    const auto check_total = [&](std::size_t n) {
        if (n >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - sketch.total())) {
            throw std::overflow_error("FrequentEvents: total overflow");
        }
    };
    refuse_unreadable<std::string, std::int64_t>("add_batch", names, nullptr, check_total);
    check_total(names.values.size());
    for (const std::string& name : names.values) sketch.add(name);
}

}  // namespace

void register_ingest(py::module_& m) {
    m.def("add_events", &add_events, py::arg("log"), py::arg("names"),
          py::arg("counts") = py::none(),
          "Add one event per name (with its count, if counts are given), all or nothing.");
    m.def("add_uniques", &add_uniques, py::arg("log"), py::arg("items"),
          "Add every item to the distinct count.");
    m.def("count_min_add_batch", &count_min_add_batch, py::arg("sketch"), py::arg("items"),
          py::arg("counts") = py::none(),
          "Add every item (with its count, if counts are given), all or nothing.");
    m.def("hyperloglog_add_batch", &hyperloglog_add_batch, py::arg("sketch"), py::arg("items"),
          "Add every item to the distinct count.");
    m.def("frequent_add_batch", &frequent_add_batch, py::arg("sketch"), py::arg("names"),
          "Add one of each name, all or nothing.");
    m.def("add_latencies", &add_latencies<StreamLog>, py::arg("target"), py::arg("values"),
          py::arg("counts") = py::none(),
          "Add every latency (counts[i] times, if counts are given), all or nothing.");
    m.def("add_latencies", &add_latencies<DDSketch>, py::arg("target"), py::arg("values"),
          py::arg("counts") = py::none(),
          "Add every latency (counts[i] times, if counts are given), all or nothing.");
}

}  // namespace torvane::native
