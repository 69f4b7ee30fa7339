/*
 * Checks that every item a reader will take from an Arrow column lies inside the buffers its
 * layout gives, before any reader touches them, and throws std::invalid_argument through refuse
 * otherwise. check_layout dispatches on the schema's format: a dictionary array recurses into its
 * dictionary, to a bounded depth, and then checks its indexes. Offset strings must have offsets
 * that never decrease, and views must stay inside their data buffers. Fixed-width formats need
 * only their extent and buffers, and any other format gets the extent check alone. checked_column
 * unwraps a one-column "+s" table, folds the table's offset into the column's, and cuts the rows
 * at the first null row.
 */
#include "arrow_layout.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace torvane::reader {

namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

[[noreturn]] void refuse(const std::string& fault) { throw std::invalid_argument(fault); }

std::string array_of(std::string_view format) {
    return "Arrow array of format '" + std::string(format) + "'";
}

// Items [offset, offset + length] at `width` bytes each (one past the last, for
// offsets), addressed without overflow.
void check_extent(const ArrowArray& array, std::int64_t width) {
    // last is the highest index whose end, (last + 1) * width, still fits in int64. Requiring
    // offset + length <= last lets a caller address item offset + length, one past the last item
    // for offset buffers. Testing offset > last first keeps last - offset from going negative.
    const std::int64_t last = kMaxInt64 / width - 1;
    if (array.length < 0 || array.offset < 0 || array.offset > last ||
        array.length > last - array.offset) {
        refuse("Arrow array has a length or offset out of range");
    }
}

void check_buffer_count(std::string_view format, const ArrowArray& array, std::int64_t least,
                        std::int64_t most) {
    if (array.n_buffers < least || array.n_buffers > most) {
        // "or more" is only for an open upper bound, as with views (3 to kMaxInt64); an exact
        // count such as 2 prints alone.
        const std::string expected = std::to_string(least) + (most == least ? "" : " or more");
        refuse(array_of(format) + " has " + std::to_string(array.n_buffers) + " buffers, not " +
               expected);
    }
    // Checked after the count so that check_present may index buffers.
    if (array.buffers == nullptr) {
        refuse(array_of(format) + " has no buffers");
    }
}

// Buffer k, which an item is read from.
void check_present(std::string_view format, const ArrowArray& array, std::int64_t k) {
    if (array.buffers[k] == nullptr) {
        refuse(array_of(format) + " lacks buffer " + std::to_string(k));
    }
}

// Items of `width` bytes each, side by side in buffer 1.
void check_fixed_width(std::string_view format, const ArrowArray& array, std::int64_t width) {
    // A "w:0" width would divide by zero in check_extent, so the width used there is at least 1.
    check_extent(array, std::max<std::int64_t>(width, 1));
    check_buffer_count(format, array, 2, 2);
    // An empty array, or items of zero bytes, reads nothing from buffer 1, so it may be null.
    if (array.length > 0 && width > 0) check_present(format, array, 1);
}

template <typename Offset>
void check_offsets(std::string_view format, const ArrowArray& array) {
    check_extent(array, sizeof(Offset));
    check_buffer_count(format, array, 3, 3);
    // No items means no offsets are read, not even the first.
    if (array.length == 0) return;
    check_present(format, array, 1);
    const auto first = load<Offset>(array.buffers[1], array.offset);
    if (first < 0) refuse("Arrow string offsets are negative");
    Offset previous = first;
    // Reads length + 1 offsets, so items offset through offset + length; check_extent already
    // bounded that last index. For offsets 0,3,3,5, previous ends at 5, above first, so buffer 2
    // must exist; all-equal offsets need no data buffer.
    for (std::int64_t i = 1; i <= array.length; ++i) {
        const auto next = load<Offset>(array.buffers[1], array.offset + i);
        if (next < previous) refuse("Arrow string offsets decrease");
        previous = next;
    }
    if (previous > first) check_present(format, array, 2);
}

// Buffers: validity, views, the data buffers, then the data buffers' sizes.
// Only the views of valid items are read.
void check_views(std::string_view format, const ArrowArray& array) {
    check_extent(array, 16);
    check_buffer_count(format, array, 3, kMaxInt64);
    if (array.length == 0) return;
    check_present(format, array, 1);
    // Data buffers sit between the views (buffer 1) and the sizes (the last buffer).
    const std::int64_t data_buffers = array.n_buffers - 3;
    const void* sizes = array.buffers[array.n_buffers - 1];
    for (std::int64_t i = 0; i < array.length; ++i) {
        if (!is_valid(array, i)) continue;
        const StringView view = string_view_of(view_record(array, i));
        // Twelve bytes or fewer sit inside the 16-byte record itself, so no data buffer or size is
        // consulted.
        if (view.length <= StringView::kInline) {
            if (view.length < 0) refuse("Arrow string view has a negative length");
            continue;
        }
        if (view.buffer < 0 || view.buffer >= data_buffers ||
            array.buffers[2 + view.buffer] == nullptr) {
            refuse("Arrow string view names a missing data buffer");
        }
        // The sizes buffer is demanded only once a view lies outside its record; check_present
        // then throws, since sizes is null.
        if (sizes == nullptr) check_present(format, array, array.n_buffers - 1);
        // The sum is taken in int64 so two large int32 fields cannot overflow. With offset 100,
        // length 20 and a buffer size of 110, the end 120 is refused.
        if (view.offset < 0 ||
            std::int64_t{view.offset} + view.length > load<std::int64_t>(sizes, view.buffer)) {
            refuse("Arrow string view reaches outside its data buffer");
        }
    }
}

// Calls check.template operator()<Offset>() for a string or binary format of
// offsets; false for any other format.
template <typename Check>
bool with_offsets(std::string_view format, Check&& check) {
    if (format == "u" || format == "z") {
        check.template operator()<std::int32_t>();
    } else if (format == "U" || format == "Z") {
        check.template operator()<std::int64_t>();
    } else {
        return false;
    }
    return true;
}

// A table's rows may end before its column does, and the data buffer is only
// sure to hold the end of the column as the producer gives it: the last row
// read must not end past that.
template <typename Offset>
void check_rows_end(const ArrowArray& column, const ArrowArray& rows) {
    // Here rows is a copy of column with the table's offset and length, sharing its buffers. With
    // a column of offset 0 and length 10 under a table of offset 2 and length 5, offset 7 is
    // compared with offset 10.
    check_extent(column, sizeof(Offset));
    if (rows.length == 0) return;
    const auto rows_end = load<Offset>(rows.buffers[1], rows.offset + rows.length);
    if (rows_end > load<Offset>(column.buffers[1], column.offset + column.length)) {
        refuse("Arrow string offsets decrease");
    }
}

std::optional<std::int64_t> primitive_width(std::string_view format) {
    std::optional<std::int64_t> width;
    // Integer formats take their type's size; "e", "f" and "g" are the 2-, 4- and 8-byte floats.
    if (with_arrow_integer(format, [&]<typename Int>() { width = sizeof(Int); })) return width;
    if (format == "e") return 2;
    if (format == "f") return 4;
    if (format == "g") return 8;
    return std::nullopt;
}

// Dictionaries of dictionaries are read level by level; a producer's struct
// could even name itself as its dictionary, so the levels are bounded.
constexpr int kMaxDictionaryDepth = 16;

// Declared ahead because check_dictionary and check_layout call each other.
void check_layout(const ArrowSchema& schema, const ArrowArray& array, int depth);

// Whether every valid index lies in [0, entries). Without nulls, in one pass
// for the lowest and the highest, which the compiler vectorises.
template <typename Int>
bool indexes_inside(const ArrowArray& array, std::int64_t entries) {
    // The std::cmp_ functions compare across signedness, so a uint64 index above INT64_MAX is not
    // seen as negative.
    const auto inside = [&](Int index) {
        return std::cmp_greater_equal(index, 0) && std::cmp_less(index, entries);
    };
    // A null slot may hold any value, so with nulls only valid items are tested, one at a time.
    if (array.null_count != 0) {
        for (std::int64_t i = 0; i < array.length; ++i) {
            if (is_valid(array, i) && !inside(arrow_integer<Int>(array, i))) return false;
        }
        return true;
    }
    // Without this, item 0 of an empty array would be read for lowest.
    if (array.length == 0) return true;
    Int lowest = arrow_integer<Int>(array, 0);
    Int highest = lowest;
    for (std::int64_t i = 1; i < array.length; ++i) {
        const Int index = arrow_integer<Int>(array, i);
        lowest = std::min(lowest, index);
        highest = std::max(highest, index);
    }
    // Every index lies between lowest and highest, so both being inside puts all inside.
    return inside(lowest) && inside(highest);
}

// The dictionary is read whole, then each valid index looks an entry up.
void check_dictionary(const ArrowSchema& schema, const ArrowArray& array, int depth) {
    if (array.dictionary == nullptr) refuse("Arrow dictionary is missing");
    // depth counts levels from 0, so at most 16 dictionaries below the top are checked.
    if (depth == kMaxDictionaryDepth) {
        refuse("Arrow dictionaries nest deeper than " + std::to_string(kMaxDictionaryDepth));
    }
    // The dictionary is checked first, so its length can bound the indexes.
    check_layout(*schema.dictionary, *array.dictionary, depth + 1);
    // The array's own format names its index type; a format that is no integer runs nothing here.
    with_arrow_integer(schema.format, [&]<typename Int>() {
        check_fixed_width(schema.format, array, sizeof(Int));
        if (!indexes_inside<Int>(array, array.dictionary->length)) {
            refuse("Arrow dictionary index out of range");
        }
    });
}

void check_layout(const ArrowSchema& schema, const ArrowArray& array, int depth) {
    if (schema.format == nullptr) refuse("Arrow schema has no format");
    // Width 1 makes length and offset non-negative for every format, including those that no
    // branch below takes.
    check_extent(array, 1);
    if (schema.dictionary != nullptr) {
        check_dictionary(schema, array, depth);
        return;
    }
    const std::string_view format = schema.format;
    if (with_offsets(format, [&]<typename Offset>() { check_offsets<Offset>(format, array); })) {
        return;
    }
    if (format == "vu" || format == "vz") {
        check_views(format, array);
    } else if (const auto width = fixed_binary_width(format)) {
        check_fixed_width(format, array, static_cast<std::int64_t>(*width));
    } else if (const auto bytes = primitive_width(format)) {
        check_fixed_width(format, array, *bytes);
    }
}

}  // namespace

// "w:16" gives 16 and "w:0" gives 0; "w:", "w:-1", "w:16x" and a count past int32 give none.
std::optional<std::size_t> fixed_binary_width(std::string_view format) {
    if (!format.starts_with("w:")) return std::nullopt;
    const char* first = format.data() + 2;
    const char* last = format.data() + format.size();
    std::int32_t width = 0;
    const auto [end, error] = std::from_chars(first, last, width);
    if (error != std::errc() || end != last || width < 0) return std::nullopt;
    return static_cast<std::size_t>(width);
}

void check_arrow_layout(const ArrowSchema& schema, const ArrowArray& array) {
    check_layout(schema, array, 0);
}

ArrowColumn checked_column(const ArrowSchema& schema, const ArrowArray& array) {
    if (schema.format == nullptr) refuse("Arrow schema has no format");
    // A chunk that is not a table is itself the column and never has a null row.
    if (std::string_view(schema.format) != "+s") {
        check_arrow_layout(schema, array);
        return {&schema, array, false};
    }
    if (schema.n_children != 1 || array.n_children != 1) {
        refuse("Arrow input must hold exactly one column, not " +
               std::to_string(schema.n_children));
    }
    if (schema.children == nullptr || schema.children[0] == nullptr || array.children == nullptr ||
        array.children[0] == nullptr) {
        refuse("Arrow table column is missing");
    }
    check_extent(array, 1);
    check_buffer_count("+s", array, 1, 1);
    // A copy, so that its offset and length can follow the table's without altering the producer's
    // struct.
    ArrowArray column = *array.children[0];
    check_extent(column, 1);
    // Both extents were checked above, so this sum and comparison cannot overflow.
    if (column.length < array.offset + array.length) {
        refuse("Arrow table column is shorter than its table");
    }
    // The table's offset applies on top of the column's: a column offset of 1 under a table offset
    // of 2 and length 3 gives offset 3 and length 3.
    column.offset += array.offset;
    column.length = array.length;
    const ArrowSchema& column_schema = *schema.children[0];
    check_arrow_layout(column_schema, column);
    // A dictionary column's offsets belong to its dictionary, which check_layout covered whole.
    if (column_schema.dictionary == nullptr) {
        with_offsets(column_schema.format, [&]<typename Offset>() {
            check_rows_end<Offset>(*array.children[0], column);
        });
    }
    // Counts the valid rows before the first null one. Table validity 1,1,0,1 gives rows 2, and
    // null_row is true.
    std::int64_t rows = 0;
    while (rows < array.length && is_valid(array, rows)) ++rows;
    column.length = rows;
    return {schema.children[0], column, rows < array.length};
}

}  // namespace torvane::reader
