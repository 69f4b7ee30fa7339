/*
 * Publishes the core's fixed sizes, limits and binary-format constants as attributes of the
 * extension module, set once when it is registered. The pure-Python backend is checked against
 * these values, so a change in the core shows up there.
 */
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "binary_state.hpp"
#include "count_min_sketch.hpp"
#include "ddsketch.hpp"
#include "frequent_events.hpp"
#include "hyperloglog.hpp"
#include "registration.hpp"
#include "state_dict.hpp"

namespace py = pybind11;

namespace torvane::native {

// The numbers the pure-Python backend repeats, so that tests hold it to the core.
void register_limits(py::module_& m) {
    m.attr("STORE_CAPACITY") = DDSketch::kStoreCapacity;
    m.attr("DDSKETCH_MEMORY_BASE") = DDSketch::kMemoryBase;
    m.attr("DDSKETCH_MEMORY_PER_BIN") = DDSketch::kMemoryPerBin;
    m.attr("MIN_PRECISION") = HyperLogLog::kMinPrecision;
    m.attr("MAX_PRECISION") = HyperLogLog::kMaxPrecision;
    m.attr("COUNT_MIN_FIXED_MEMORY") = CountMinSketch::kFixedMemory;
    m.attr("FREQUENT_MAX_CAPACITY") = FrequentEvents::kMaxCapacity;
    m.attr("FREQUENT_MAX_NAME_BYTES") = FrequentEvents::kMaxNameBytes;
    // This is the largest element count the standard library allows for a vector of int64 on this
    // platform, not a number chosen by the core.
    m.attr("MAX_TABLE_SIZE") = std::vector<std::int64_t>().max_size();
    m.attr("MAX_RESTORED_COUNTERS") = bindings::kMaxRestoredCounters;
    const auto& magic = binary_state::kMagic;
    // The magic is held as a byte array, so it is exposed as Python bytes made from its data and
    // size.
    m.attr("BINARY_MAGIC") = py::bytes(reinterpret_cast<const char*>(magic.data()), magic.size());
    m.attr("BINARY_VERSION") = binary_state::kVersion;
    m.attr("BINARY_HEADER_SIZE") = binary_state::kHeaderSize;
    m.attr("BINARY_CHECKSUM_SIZE") = binary_state::kChecksumSize;
    m.attr("BINARY_DETERMINISTIC_FLAG") = binary_state::kDeterministicFlag;
}

}  // namespace torvane::native
