#include "arrow_columns.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "arrow_c.hpp"
#include "arrow_layout.hpp"
#include "column_sinks.hpp"
#include "frequent_events.hpp"

namespace py = pybind11;

namespace torvane::native {

namespace {

using reader::arrow_integer;
using reader::ArrowColumn;
using reader::checked_column;
using reader::is_valid;
using reader::with_arrow_integer;
using reader::with_arrow_strings;

template <typename T>
struct DictionaryEntry {
    T value;
    std::optional<Failure> failure;
};

// Where a dictionary's entries go: each records its failure and reading goes on.
template <typename T>
struct DictionarySink {
    std::vector<DictionaryEntry<T>>& entries;

    bool value(T v) {
        entries.push_back({v, std::nullopt});
        return true;
    }
    bool fail(bool null, std::string detail) {
        entries.push_back({T{}, Failure{0, null, std::move(detail)}});
        return true;
    }
};

// An integer item: refused below 0, as the single methods' [0, 2^64) range does.
template <typename Int, typename Sink>
bool integer_key(Int value, KeyKind kind, Sink& sink) {
    if (!std::in_range<std::uint64_t>(value)) {
        return sink.fail(false, std::to_string(value));
    }
    return sink.value(key_of(static_cast<std::uint64_t>(value), kind));
}

// Owners of structs taken from a producer: each calls `release` once.
template <typename Struct>
class Imported {
public:
    Imported() = default;
    explicit Imported(const Struct& taken) : raw_(taken) {}
    Imported(const Imported&) = delete;
    Imported& operator=(const Imported&) = delete;
    ~Imported() {
        if (raw_.release != nullptr) {
            raw_.release(&raw_);
        }
    }
    Struct* get() noexcept { return &raw_; }
    const Struct& operator*() const noexcept { return raw_; }

private:
    Struct raw_{};
};

// Moves the struct out of a capsule: the capsule's destructor then finds it
// released and leaves the release to us.
template <typename Struct>
Struct take_from_capsule(py::handle capsule, const char* name) {
    auto* inside = static_cast<Struct*>(PyCapsule_GetPointer(capsule.ptr(), name));
    if (inside == nullptr) {
        throw py::error_already_set();
    }
    if (inside->release == nullptr) {
        throw std::invalid_argument("Arrow capsule was already consumed");
    }
    Struct taken = *inside;
    inside->release = nullptr;
    return taken;
}

// event_key is the FNV-1a itself, item_hash its finalised form.
template <KeyKind K>
std::uint64_t key_from_fnv(std::uint64_t fnv) noexcept {
    return K == KeyKind::event ? fnv : fmix64(fnv);
}

// The keys of strings [first, last) into out, eight at a time so that their
// hash chains overlap.
template <KeyKind K, typename StringAt>
void fill_interleaved(const ArrowArray& array, StringAt&& string_at, std::size_t first,
                      std::size_t last, std::uint64_t* out) {
    constexpr std::size_t kLanes = 8;
    std::size_t i = first;
    for (; i + kLanes <= last; i += kLanes) {
        std::array<std::string_view, kLanes> items;
        for (std::size_t j = 0; j < kLanes; ++j) {
            items[j] = string_at(array, static_cast<std::int64_t>(i + j));
        }
        const auto hashes = fnv1a64_each(items);
        for (std::size_t j = 0; j < kLanes; ++j) out[i + j] = key_from_fnv<K>(hashes[j]);
    }
    for (; i < last; ++i)
        out[i] = key_from_fnv<K>(fnv1a64(string_at(array, static_cast<std::int64_t>(i))));
}

// The hashes of strings seen before in one slice, found by content: event
// names repeat (a few hundred endpoints in a million requests), and comparing
// a string with an earlier one costs less than hashing its every byte again.
// Direct-mapped by the length and the first and last eight bytes, which cover
// a string of up to 16 bytes whole; the strings stay where the column holds
// them, so that a table lives no longer than the slice it reads.
class RepeatedStrings {
public:
    RepeatedStrings() : slots_(std::size_t{1} << kSlotBits) {}

    // fnv1a64(bytes), and whether it came from an earlier string.
    std::pair<std::uint64_t, bool> fnv(std::string_view bytes) {
        const Ends ends = ends_of(bytes);
        Slot& slot = slots_[slot_of(ends, bytes.size())];
        if (slot.size == bytes.size() && slot.ends.head == ends.head &&
            slot.ends.tail == ends.tail &&
            (bytes.size() <= 16 ||
             std::memcmp(slot.data + 8, bytes.data() + 8, bytes.size() - 16) == 0)) {
            return {slot.fnv, true};
        }
        slot = {bytes.data(), bytes.size(), ends, fnv1a64(bytes)};
        return {slot.fnv, false};
    }

private:
    static constexpr std::size_t kSlotBits = 10;

    struct Ends {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
    };
    struct Slot {
        const char* data = nullptr;
        std::size_t size = SIZE_MAX;  // no string's: the slot is free
        Ends ends;
        std::uint64_t fnv = 0;
    };

    static Ends ends_of(std::string_view bytes) noexcept {
        Ends ends;
        if (bytes.size() >= 8) {
            std::memcpy(&ends.head, bytes.data(), 8);
            std::memcpy(&ends.tail, bytes.data() + bytes.size() - 8, 8);
        } else if (!bytes.empty()) {
            std::memcpy(&ends.head, bytes.data(), bytes.size());
        }
        return ends;
    }

    static std::size_t slot_of(const Ends& ends, std::size_t size) noexcept {
        const std::uint64_t mixed = (ends.head ^ (ends.tail * 0xff51afd7ed558ccdULL) ^ size);
        return static_cast<std::size_t>((mixed * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits));
    }

    std::vector<Slot> slots_;
};

// The keys of n strings into out. Blocks of strings go through RepeatedStrings
// while at least half of them are found there, otherwise straight to the
// interleaved hashing; every 16th block tries the table again.
template <KeyKind K, typename StringAt>
void fill_string_keys(const ArrowArray& array, StringAt&& string_at, std::uint64_t* out) {
    constexpr std::size_t kBlock = 4096;
    constexpr std::size_t kRetry = 16;
    const auto n = static_cast<std::size_t>(array.length);
    if (n < kBlock) {
        fill_interleaved<K>(array, string_at, 0, n, out);
        return;
    }
    RepeatedStrings seen;
    bool remembering = true;
    for (std::size_t first = 0, block = 0; first < n; first += kBlock, ++block) {
        const std::size_t last = std::min(n, first + kBlock);
        if (!remembering && block % kRetry != 0) {
            fill_interleaved<K>(array, string_at, first, last, out);
            continue;
        }
        std::size_t found = 0;
        for (std::size_t i = first; i < last; ++i) {
            const auto [fnv, repeated] = seen.fnv(string_at(array, static_cast<std::int64_t>(i)));
            out[i] = key_from_fnv<K>(fnv);
            found += repeated ? 1 : 0;
        }
        remembering = 2 * found >= last - first;
    }
}

// Strings, binaries and integers of a column without nulls; false for any other
// format, left to the general reader.
bool append_arrow_keys_without_nulls(std::string_view format, const ArrowArray& array, KeyKind kind,
                                     Column<std::uint64_t>& column) {
    const auto n = static_cast<std::size_t>(array.length);
    const bool strings = with_arrow_strings(format, [&](auto string_at) {
        const std::size_t start = column.values.size();
        column.values.resize(start + n);
        std::uint64_t* out = column.values.data() + start;
        with_kind(kind, [&]<KeyKind K>() { fill_string_keys<K>(array, string_at, out); });
    });
    return strings || with_arrow_integer(format, [&]<typename Int>() {
               const auto* data = static_cast<const char*>(array.buffers[1]) +
                                  static_cast<std::ptrdiff_t>(sizeof(Int)) * array.offset;
               append_integer_keys<Int>(data, sizeof(Int), n, kind, column);
           });
}

[[noreturn]] void refuse_format(std::string_view format) {
    throw py::type_error("Arrow columns of format '" + std::string(format) +
                         "' are not supported here");
}

// Dictionary-encoded items: each entry of the dictionary is read once, by
// read_entries(dictionary schema, dictionary, entry sink), then looked up by
// index (the layout check has put every index inside the dictionary).
template <typename T, typename Sink, typename ReadEntries>
void read_arrow_dictionary(const ArrowSchema& schema, const ArrowArray& array, Sink& sink,
                           ReadEntries&& read_entries) {
    const bool known = with_arrow_integer(schema.format, [&]<typename Int>() {
        std::vector<DictionaryEntry<T>> entries;
        DictionarySink<T> entry_sink{entries};
        read_entries(*schema.dictionary, *array.dictionary, entry_sink);
        for (std::int64_t i = 0; i < array.length; ++i) {
            if (!is_valid(array, i)) {
                if (!sink.fail(true, {})) return;
                continue;
            }
            // NOLINTNEXTLINE(bugprone-signed-char-misuse): the layout check refused negative ones
            const auto index = static_cast<std::size_t>(arrow_integer<Int>(array, i));
            const DictionaryEntry<T>& entry = entries[index];
            const bool go_on = entry.failure ? sink.fail(entry.failure->null, entry.failure->detail)
                                             : sink.value(entry.value);
            if (!go_on) return;
        }
    });
    if (!known) refuse_format(schema.format);
}

template <typename Sink>
void read_arrow_keys(const ArrowSchema& schema, const ArrowArray& array, KeyKind kind, Sink& sink) {
    if (schema.dictionary != nullptr) {
        read_arrow_dictionary<std::uint64_t>(
            schema, array, sink, [&](const ArrowSchema& s, const ArrowArray& a, auto& entry_sink) {
                read_arrow_keys(s, a, kind, entry_sink);
            });
        return;
    }
    const std::string_view format = schema.format;
    if constexpr (std::is_same_v<Sink, ColumnSink<std::uint64_t>>) {
        if (array.null_count == 0 &&
            append_arrow_keys_without_nulls(format, array, kind, sink.column)) {
            return;
        }
    }
    const auto read_strings = [&](auto string_at) {
        for (std::int64_t i = 0; i < array.length; ++i) {
            const bool go_on = is_valid(array, i) ? sink.value(key_of(string_at(array, i), kind))
                                                  : sink.fail(true, {});
            if (!go_on) return;
        }
    };
    if (with_arrow_strings(format, read_strings)) return;
    const bool known = with_arrow_integer(format, [&]<typename Int>() {
        for (std::int64_t i = 0; i < array.length; ++i) {
            if (!(is_valid(array, i) ? integer_key(arrow_integer<Int>(array, i), kind, sink)
                                     : sink.fail(true, {}))) {
                return;
            }
        }
    });
    if (!known) refuse_format(format);
}

// Names, each stored as FrequentEvents stores it, so that a long one costs no more.
template <typename Sink>
void read_arrow_names(const ArrowSchema& schema, const ArrowArray& array, Sink& sink) {
    if (schema.dictionary != nullptr) {
        read_arrow_dictionary<std::string>(
            schema, array, sink, [](const ArrowSchema& s, const ArrowArray& a, auto& entry_sink) {
                read_arrow_names(s, a, entry_sink);
            });
        return;
    }
    const bool known = with_arrow_strings(schema.format, [&](auto string_at) {
        for (std::int64_t i = 0; i < array.length; ++i) {
            const bool go_on =
                is_valid(array, i)
                    ? sink.value(std::string(FrequentEvents::stored_name(string_at(array, i))))
                    : sink.fail(true, {});
            if (!go_on) return;
        }
    });
    if (!known) refuse_format(schema.format);
}

template <typename T, typename Sink>
void read_arrow_integers(const ArrowSchema& schema, const ArrowArray& array, Sink& sink) {
    if (schema.dictionary != nullptr) {
        read_arrow_dictionary<T>(schema, array, sink,
                                 [](const ArrowSchema& s, const ArrowArray& a, auto& entry_sink) {
                                     read_arrow_integers<T>(s, a, entry_sink);
                                 });
        return;
    }
    const bool known = with_arrow_integer(schema.format, [&]<typename Int>() {
        for (std::int64_t i = 0; i < array.length; ++i) {
            const bool go_on = is_valid(array, i)
                                   ? convert_integer<T>(arrow_integer<Int>(array, i), sink)
                                   : sink.fail(true, {});
            if (!go_on) return;
        }
    });
    if (!known) refuse_format(schema.format);
}

double half_to_double(std::uint16_t half) {
    const int exponent = (half >> 10) & 0x1F;
    const int mantissa = half & 0x3FF;
    const double sign = (half & 0x8000) != 0 ? -1.0 : 1.0;
    if (exponent == 0) return sign * std::ldexp(mantissa, -24);
    if (exponent == 31) return mantissa == 0 ? sign * INFINITY : NAN;
    return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

template <typename Sink>
void read_arrow_floats(const ArrowSchema& schema, const ArrowArray& array, Sink& sink) {
    if (schema.dictionary != nullptr) {
        read_arrow_dictionary<double>(
            schema, array, sink, [](const ArrowSchema& s, const ArrowArray& a, auto& entry_sink) {
                read_arrow_floats(s, a, entry_sink);
            });
        return;
    }
    const std::string_view format = schema.format;
    const auto read_as = [&]<typename Stored>(auto to_double) {
        for (std::int64_t i = 0; i < array.length; ++i) {
            const bool go_on = is_valid(array, i)
                                   ? sink.value(to_double(arrow_integer<Stored>(array, i)))
                                   : sink.fail(true, {});
            if (!go_on) return;
        }
    };
    const auto plain = [](auto v) { return static_cast<double>(v); };
    if (format == "g") {
        read_as.template operator()<double>(plain);
    } else if (format == "f") {
        read_as.template operator()<float>(plain);
    } else if (format == "e") {
        read_as.template operator()<std::uint16_t>(half_to_double);
    } else if (!with_arrow_integer(
                   format, [&]<typename Int>() { read_as.template operator()<Int>(plain); })) {
        refuse_format(format);
    }
}

// Calls read(schema, array) for the column of each chunk of an Arrow array,
// chunked array or stream, with the GIL released, until read returns false
// or a table's null row fails the sink. The producer is called with the GIL
// held: a stream may run Python code to make a chunk.
template <typename Sink, typename Read>
void for_each_arrow_chunk(py::handle object, Sink& sink, Read&& read) {
    const auto visit = [&](const ArrowSchema& schema, const ArrowArray& array) {
        // The chunk's buffers belong to it until it is released, which happens
        // only after this call, with the GIL held again: no Python code can
        // change or free them meanwhile.
        py::gil_scoped_release release;
        const ArrowColumn column = checked_column(schema, array);
        if (!read(*column.schema, column.array)) return false;
        return !column.null_row || sink.fail(true, {});
    };
    if (py::hasattr(object, "__arrow_c_array__")) {
        const py::tuple capsules = object.attr("__arrow_c_array__")();
        const Imported<ArrowSchema> schema(
            take_from_capsule<ArrowSchema>(capsules[0], "arrow_schema"));
        const Imported<ArrowArray> array(take_from_capsule<ArrowArray>(capsules[1], "arrow_array"));
        visit(*schema, *array);
        return;
    }
    const py::object capsule = object.attr("__arrow_c_stream__")();
    Imported<ArrowArrayStream> stream(
        take_from_capsule<ArrowArrayStream>(capsule, "arrow_array_stream"));
    const auto check = [&](int status) {
        if (status != 0) {
            const char* message = stream.get()->get_last_error(stream.get());
            throw std::runtime_error(message != nullptr ? message : "Arrow stream failed");
        }
    };
    Imported<ArrowSchema> schema;
    check(stream.get()->get_schema(stream.get(), schema.get()));
    while (true) {
        Imported<ArrowArray> chunk;
        check(stream.get()->get_next(stream.get(), chunk.get()));
        if ((*chunk).release == nullptr || !visit(*schema, *chunk)) {
            return;
        }
    }
}

}  // namespace

Column<std::uint64_t> read_arrow_key_column(py::handle object, KeyKind kind, const Drain& drain) {
    Column<std::uint64_t> column;
    ColumnSink<std::uint64_t> sink{column};
    for_each_arrow_chunk(object, sink, [&](const ArrowSchema& schema, const ArrowArray& array) {
        // In slices of the drain's size: a slice is the same array with its
        // offset moved on. A dictionary is read whole, once per chunk.
        const auto slice_size = schema.dictionary != nullptr
                                    ? std::max<std::int64_t>(array.length, 1)
                                    : static_cast<std::int64_t>(kDrainSize);
        for (std::int64_t start = 0; start < array.length && !column.failure; start += slice_size) {
            ArrowArray slice = array;
            slice.offset += start;
            slice.length = std::min(array.length - start, slice_size);
            read_arrow_keys(schema, slice, kind, sink);
            drain_full(column, drain);
        }
        return !column.failure;
    });
    return column;
}

Column<std::string> read_arrow_name_column(py::handle object) {
    Column<std::string> column;
    ColumnSink<std::string> sink{column};
    for_each_arrow_chunk(object, sink, [&](const ArrowSchema& schema, const ArrowArray& array) {
        read_arrow_names(schema, array, sink);
        return !column.failure;
    });
    return column;
}

template <typename T>
Column<T> read_arrow_integer_column(py::handle object) {
    Column<T> column;
    ColumnSink<T> sink{column};
    for_each_arrow_chunk(object, sink, [&](const ArrowSchema& schema, const ArrowArray& array) {
        read_arrow_integers<T>(schema, array, sink);
        return !column.failure;
    });
    return column;
}

template Column<std::int64_t> read_arrow_integer_column<std::int64_t>(py::handle);
template Column<std::uint64_t> read_arrow_integer_column<std::uint64_t>(py::handle);

Column<double> read_arrow_float_column(py::handle object) {
    Column<double> column;
    ColumnSink<double> sink{column};
    for_each_arrow_chunk(object, sink, [&](const ArrowSchema& schema, const ArrowArray& array) {
        read_arrow_floats(schema, array, sink);
        return !column.failure;
    });
    return column;
}

}  // namespace torvane::native
