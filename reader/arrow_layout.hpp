#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "arrow_c.hpp"

// Where the items of an Arrow column lie in its buffers, and the check that
// they lie there: a producer's offsets, views and dictionary indexes are read
// only once they are known to stay inside the buffers that the layout gives.
// Free of Python, so that a fuzzer can drive it.
namespace torvane::reader {

// T at index i of a buffer, whatever the buffer's alignment.
template <typename T>
T load(const void* buffer, std::int64_t i) {
    T value;
    std::memcpy(&value,
                static_cast<const char*>(buffer) + static_cast<std::ptrdiff_t>(sizeof(T)) * i,
                sizeof value);
    return value;
}

inline bool is_valid(const ArrowArray& array, std::int64_t i) {
    if (array.null_count == 0 || array.n_buffers == 0 || array.buffers[0] == nullptr) {
        return true;
    }
    const auto bit = static_cast<std::uint64_t>(array.offset + i);
    return ((static_cast<const std::uint8_t*>(array.buffers[0])[bit / 8] >> (bit % 8)) & 1) != 0;
}

template <typename Int>
Int arrow_integer(const ArrowArray& array, std::int64_t i) {
    return load<Int>(array.buffers[1], array.offset + i);
}

// Calls read.template operator()<Int>() for an Arrow integer format; false for
// any other format.
template <typename Read>
bool with_arrow_integer(std::string_view format, Read&& read) {
    if (format.size() != 1) return false;
    switch (format[0]) {
        case 'c': read.template operator()<std::int8_t>(); return true;
        case 'C': read.template operator()<std::uint8_t>(); return true;
        case 's': read.template operator()<std::int16_t>(); return true;
        case 'S': read.template operator()<std::uint16_t>(); return true;
        case 'i': read.template operator()<std::int32_t>(); return true;
        case 'I': read.template operator()<std::uint32_t>(); return true;
        case 'l': read.template operator()<std::int64_t>(); return true;
        case 'L': read.template operator()<std::uint64_t>(); return true;
        default: return false;
    }
}

// The width of a fixed-size binary format, 'w:' and a byte count; none for any
// other format.
[[nodiscard]] std::optional<std::size_t> fixed_binary_width(std::string_view format);

// Item i of a string or binary column, as its bytes.
template <typename Offset>
std::string_view offset_string_at(const ArrowArray& array, std::int64_t i) {
    const auto begin = load<Offset>(array.buffers[1], array.offset + i);
    const auto size =
        static_cast<std::size_t>(load<Offset>(array.buffers[1], array.offset + i + 1) - begin);
    return size == 0 ? std::string_view()
                     : std::string_view(static_cast<const char*>(array.buffers[2]) + begin, size);
}

// View layout: a 16-byte record per item, the length first; up to 12 bytes sit
// inline after it, longer ones in a data buffer named by index and offset.
struct StringView {
    static constexpr std::int32_t kInline = 12;
    std::int32_t length;
    std::int32_t buffer;
    std::int32_t offset;
};

inline const char* view_record(const ArrowArray& array, std::int64_t i) {
    return static_cast<const char*>(array.buffers[1]) + 16 * (array.offset + i);
}

inline StringView string_view_of(const char* record) {
    return {load<std::int32_t>(record, 0), load<std::int32_t>(record, 2),
            load<std::int32_t>(record, 3)};
}

inline std::string_view view_string_at(const ArrowArray& array, std::int64_t i) {
    const char* record = view_record(array, i);
    const StringView view = string_view_of(record);
    const auto size = static_cast<std::size_t>(view.length);
    if (view.length <= StringView::kInline) {
        return std::string_view(record + 4, size);
    }
    const auto* data = static_cast<const char*>(array.buffers[2 + view.buffer]);
    return std::string_view(data + view.offset, size);
}

inline std::string_view fixed_string_at(const ArrowArray& array, std::int64_t i,
                                        std::size_t width) {
    if (width == 0) return {};
    const auto start = static_cast<std::size_t>(array.offset + i) * width;
    return std::string_view(static_cast<const char*>(array.buffers[1]) + start, width);
}

// Calls read(string_at) for an Arrow string or binary format, where
// string_at(array, i) is item i's bytes; false for any other format. Lambdas
// rather than function pointers, so that the lookup is inlined into the loop.
template <typename Read>
bool with_arrow_strings(std::string_view format, Read&& read) {
    if (format == "u" || format == "z") {
        read([](const ArrowArray& a, std::int64_t i) {
            return offset_string_at<std::int32_t>(a, i);
        });
    } else if (format == "U" || format == "Z") {
        read([](const ArrowArray& a, std::int64_t i) {
            return offset_string_at<std::int64_t>(a, i);
        });
    } else if (format == "vu" || format == "vz") {
        read([](const ArrowArray& a, std::int64_t i) { return view_string_at(a, i); });
    } else if (const auto width = fixed_binary_width(format)) {
        read([width = *width](const ArrowArray& a, std::int64_t i) {
            return fixed_string_at(a, i, width);
        });
    } else {
        return false;
    }
    return true;
}

// Throws std::invalid_argument, naming the fault, unless every item of the
// array that a reader of its format reads lies inside the buffers its layout
// gives: the lengths and offsets, the buffers present, string offsets that
// never decrease, views inside their data buffers, dictionary indexes inside
// their dictionary. Formats no reader takes are left to the readers to refuse.
void check_arrow_layout(const ArrowSchema& schema, const ArrowArray& array);

// The column a chunk holds, its layout checked: the chunk itself, or the one
// column of a table (a struct, as DuckDB, polars and pandas export data
// frames). A table's null row is a null item, though the column holds a value
// under it: only the rows before the first null row are in `array`, and
// `null_row` says that one follows.
struct ArrowColumn {
    const ArrowSchema* schema;
    ArrowArray array;
    bool null_row;
};

[[nodiscard]] ArrowColumn checked_column(const ArrowSchema& schema, const ArrowArray& array);

}  // namespace torvane::reader
