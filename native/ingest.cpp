#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "columns.hpp"
#include "count_min_sketch.hpp"
#include "ddsketch.hpp"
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

template <typename T>
std::span<const T> prefix(const Column<T>& column, std::size_t n) {
    return std::span<const T>(column.values).first(std::min(n, column.values.size()));
}

void add_events(StreamLog& log, py::handle names, py::handle counts) {
    const Column<std::uint64_t> keys = read_keys(names, KeyKind::event);
    if (counts.is_none()) {
        refuse_unreadable<std::uint64_t, std::int64_t>(
            "add_events", keys, nullptr, [&](std::size_t n) { log.check_events({}, n); });
        log.add_events(keys.values, {});
        return;
    }
    const Column<std::int64_t> amounts = read_integers<std::int64_t>(counts);
    refuse_unreadable("add_events", keys, &amounts,
                      [&](std::size_t n) { log.check_events(prefix(amounts, n), n); });
    log.add_events(keys.values, amounts.values);
}

void count_min_add_batch(CountMinSketch& sketch, py::handle items, py::handle counts) {
    const Column<std::uint64_t> keys = read_keys(items, KeyKind::event);
    if (counts.is_none()) {
        refuse_unreadable<std::uint64_t, std::int64_t>(
            "add_batch", keys, nullptr,
            [&](std::size_t n) { (void)sketch.checked_batch_total({}, n); });
        sketch.add_batch(keys.values, {});
        return;
    }
    const Column<std::int64_t> amounts = read_integers<std::int64_t>(counts);
    refuse_unreadable("add_batch", keys, &amounts, [&](std::size_t n) {
        (void)sketch.checked_batch_total(prefix(amounts, n), n);
    });
    sketch.add_batch(keys.values, amounts.values);
}

// Unique items cannot make an add fail: the first unreadable one is the error.
Column<std::uint64_t> unique_hashes(const char* method, py::handle items) {
    Column<std::uint64_t> hashes = read_keys(items, KeyKind::unique);
    refuse_unreadable<std::uint64_t, std::uint64_t>(method, hashes, nullptr, [](std::size_t) {});
    return hashes;
}

void add_uniques(StreamLog& log, py::handle items) {
    log.add_unique_hashes(unique_hashes("add_uniques", items).values);
}

void hyperloglog_add_batch(HyperLogLog& sketch, py::handle items) {
    sketch.add_hashes(unique_hashes("add_batch", items).values);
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
    const Column<double> numbers = read_floats(values);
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
    m.def("add_latencies", &add_latencies<StreamLog>, py::arg("target"), py::arg("values"),
          py::arg("counts") = py::none(),
          "Add every latency (counts[i] times, if counts are given), all or nothing.");
    m.def("add_latencies", &add_latencies<DDSketch>, py::arg("target"), py::arg("values"),
          py::arg("counts") = py::none(),
          "Add every latency (counts[i] times, if counts are given), all or nothing.");
}

}  // namespace torvane::native
