// Arrow columns as a producer's C structs describe them, made from fuzzer bytes:
// every format the native readers take, dictionaries (nested, or naming
// themselves) and tables of one column, with lengths, offsets, buffer counts,
// missing buffers, string offsets, views and dictionary indexes as the input
// says. Each buffer is exactly as long as the producer's layout says (all that
// no reader can check), so a column that checked_column accepts must have every
// item it reads inside its buffers: the harness reads them all as the readers
// do, and AddressSanitizer sees to the rest.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "arrow_c.hpp"
#include "arrow_layout.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace torvane::reader;
using torvane::fuzz::require;

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr int kMaxDepth = 3;
// The most bytes a string buffer may need: larger layouts are not made.
constexpr std::int64_t kMaxData = 1 << 12;

// Everything the structs point to, at stable addresses.
class Arena {
public:
    // A buffer of exactly `size` bytes, filled from the input.
    const void* bytes(FuzzedDataProvider& input, std::size_t size) {
        auto& owned = buffers_.emplace_back(std::make_unique<std::uint8_t[]>(size));
        const std::vector<std::uint8_t> fill = input.ConsumeBytes<std::uint8_t>(size);
        std::copy(fill.begin(), fill.end(), owned.get());
        return owned.get();
    }
    template <typename T>
    const void* values(const std::vector<T>& items) {
        auto& owned =
            buffers_.emplace_back(std::make_unique<std::uint8_t[]>(sizeof(T) * items.size()));
        if (!items.empty()) std::memcpy(owned.get(), items.data(), sizeof(T) * items.size());
        return owned.get();
    }
    ArrowSchema& schema(std::string format) {
        ArrowSchema& made = schemas_.emplace_back();
        made.format = formats_.emplace_back(std::move(format)).c_str();
        return made;
    }
    ArrowArray& array() { return arrays_.emplace_back(); }
    std::vector<const void*>& pointers(std::size_t n) { return pointers_.emplace_back(n); }
    ArrowSchema** schema_list(ArrowSchema* child) {
        return schema_lists_.emplace_back(std::vector<ArrowSchema*>{child}).data();
    }
    ArrowArray** array_list(ArrowArray* child) {
        return array_lists_.emplace_back(std::vector<ArrowArray*>{child}).data();
    }

private:
    std::deque<std::unique_ptr<std::uint8_t[]>> buffers_;
    std::deque<std::string> formats_;
    std::deque<ArrowSchema> schemas_;
    std::deque<ArrowArray> arrays_;
    std::deque<std::vector<const void*>> pointers_;
    std::deque<std::vector<ArrowSchema*>> schema_lists_;
    std::deque<std::vector<ArrowArray*>> array_lists_;
};

struct Made {
    ArrowSchema* schema;
    ArrowArray* array;
};

// Set when the input asks for a layout too large to honour: the harness then
// makes nothing of it.
struct TooLarge {};

std::int64_t consume_int32_edge(FuzzedDataProvider& input) {
    static constexpr std::int32_t kEdges[] = {-1,
                                              0,
                                              1,
                                              12,
                                              13,
                                              16,
                                              40,
                                              std::numeric_limits<std::int32_t>::max(),
                                              std::numeric_limits<std::int32_t>::min()};
    return input.ConsumeBool() ? input.PickValueInArray(kEdges)
                               : input.ConsumeIntegralInRange<std::int32_t>(-2, 48);
}

// Lengths and offsets that fit the buffers made, or (rarely) ones the check
// must refuse: a producer whose buffers really were that long could not be
// made here.
std::pair<std::int64_t, std::int64_t> consume_extent(FuzzedDataProvider& input) {
    auto length = input.ConsumeIntegralInRange<std::int64_t>(0, 24);
    auto offset = input.ConsumeIntegralInRange<std::int64_t>(0, 6);
    switch (input.ConsumeIntegralInRange(0, 15)) {
        case 1: length = -input.ConsumeIntegralInRange<std::int64_t>(1, kMaxInt64); break;
        case 2: offset = -input.ConsumeIntegralInRange<std::int64_t>(1, kMaxInt64); break;
        case 3: length = kMaxInt64; break;
        case 4: offset = kMaxInt64; break;
        default: break;
    }
    return {length, offset};
}

bool sane(const ArrowArray& array) {
    return array.length >= 0 && array.offset >= 0 && array.length <= 24 && array.offset <= 6;
}

std::int64_t items_of(const ArrowArray& array) {
    return sane(array) ? array.offset + array.length : 0;
}

// Buffer 0: a validity bitmap, or none.
const void* consume_validity(FuzzedDataProvider& input, Arena& arena, const ArrowArray& array) {
    if (!input.ConsumeBool()) return nullptr;
    return arena.bytes(input, static_cast<std::size_t>((items_of(array) + 7) / 8));
}

// Gives the array its buffers, then (rarely) a wrong count, a list that is not
// there, or a buffer missing. Views count their buffers, the last one holding
// the sizes of the others: one fewer would make a data buffer the list of sizes,
// which no reader could tell, so views are only ever given one more.
void set_buffers(FuzzedDataProvider& input, Arena& arena, ArrowArray& array,
                 std::vector<const void*> buffers, bool counted = false) {
    array.n_buffers = static_cast<std::int64_t>(buffers.size());
    switch (input.ConsumeIntegralInRange(0, 15)) {
        case 1: array.n_buffers += counted || input.ConsumeBool() ? 1 : -1; break;
        case 2: buffers.clear(); break;
        case 3:
            if (!buffers.empty()) {
                buffers[input.ConsumeIntegralInRange<std::size_t>(0, buffers.size() - 1)] = nullptr;
            }
            break;
        default: break;
    }
    // Room for a count one too high: the check must refuse it before reading.
    std::vector<const void*>& list = arena.pointers(buffers.size() + 1);
    std::copy(buffers.begin(), buffers.end(), list.begin());
    array.buffers = buffers.empty() ? nullptr : list.data();
}

void start_array(FuzzedDataProvider& input, ArrowArray& array) {
    std::tie(array.length, array.offset) = consume_extent(input);
    static constexpr std::int64_t kNullCounts[] = {0, -1, 1};
    array.null_count = input.PickValueInArray(kNullCounts);
}

Made fixed_width(FuzzedDataProvider& input, Arena& arena, std::string format, std::size_t width) {
    ArrowSchema& schema = arena.schema(std::move(format));
    ArrowArray& array = arena.array();
    start_array(input, array);
    const void* validity = consume_validity(input, arena, array);
    set_buffers(input, arena, array,
                {validity, arena.bytes(input, width * static_cast<std::size_t>(items_of(array)))});
    return {&schema, &array};
}

template <typename Offset>
Made offset_strings(FuzzedDataProvider& input, Arena& arena, std::string format) {
    ArrowSchema& schema = arena.schema(std::move(format));
    ArrowArray& array = arena.array();
    start_array(input, array);
    const void* validity = consume_validity(input, arena, array);
    std::vector<Offset> offsets(static_cast<std::size_t>(items_of(array) + 1));
    for (Offset& offset : offsets) offset = static_cast<Offset>(consume_int32_edge(input));
    // The producer's data buffer reaches the end of the last item read.
    const std::int64_t end = sane(array) ? std::max<std::int64_t>(offsets.back(), 0) : 0;
    if (end > kMaxData) throw TooLarge{};
    set_buffers(
        input, arena, array,
        {validity, arena.values(offsets), arena.bytes(input, static_cast<std::size_t>(end))});
    return {&schema, &array};
}

Made string_views(FuzzedDataProvider& input, Arena& arena, std::string format) {
    ArrowSchema& schema = arena.schema(std::move(format));
    ArrowArray& array = arena.array();
    start_array(input, array);
    std::vector<const void*> buffers{consume_validity(input, arena, array)};
    const auto data_buffers = input.ConsumeIntegralInRange<std::int32_t>(0, 3);
    std::vector<std::int32_t> records;
    for (std::int64_t i = 0; i < items_of(array); ++i) {
        const auto length = static_cast<std::int32_t>(consume_int32_edge(input));
        records.insert(records.end(),
                       {length, input.ConsumeIntegral<std::int32_t>(),
                        static_cast<std::int32_t>(input.ConsumeIntegralInRange(-1, data_buffers)),
                        static_cast<std::int32_t>(consume_int32_edge(input))});
    }
    buffers.push_back(arena.values(records));
    // Each data buffer holds at least the size it is said to have.
    std::vector<std::int64_t> sizes;
    for (std::int32_t k = 0; k < data_buffers; ++k) {
        sizes.push_back(input.ConsumeIntegralInRange<std::int64_t>(0, 48));
        buffers.push_back(arena.bytes(
            input, static_cast<std::size_t>(sizes.back() + input.ConsumeIntegralInRange(0, 2))));
    }
    buffers.push_back(arena.values(sizes));
    set_buffers(input, arena, array, std::move(buffers), true);
    return {&schema, &array};
}

Made consume_column(FuzzedDataProvider& input, Arena& arena, int depth);

Made dictionary(FuzzedDataProvider& input, Arena& arena, int depth) {
    static constexpr std::pair<const char*, std::size_t> kIndexes[] = {
        {"c", 1}, {"C", 1}, {"s", 2}, {"i", 4}, {"L", 8}, {"g", 8}};
    const auto [format, width] = input.PickValueInArray(kIndexes);
    const Made made = fixed_width(input, arena, format, width);
    switch (input.ConsumeIntegralInRange(0, 7)) {
        case 1: made.schema->dictionary = &arena.schema("u"); break;  // no values
        case 2:                                                       // itself as its values
            made.schema->dictionary = made.schema;
            made.array->dictionary = made.array;
            break;
        default: {
            const Made values = consume_column(input, arena, depth + 1);
            made.schema->dictionary = values.schema;
            made.array->dictionary = values.array;
        }
    }
    return made;
}

Made table(FuzzedDataProvider& input, Arena& arena, int depth) {
    ArrowSchema& schema = arena.schema("+s");
    ArrowArray& array = arena.array();
    start_array(input, array);
    set_buffers(input, arena, array, {consume_validity(input, arena, array)});
    const Made column = consume_column(input, arena, depth + 1);
    // The odd cases on the largest value: an input that has run out gives 0.
    schema.n_children = array.n_children = input.ConsumeIntegralInRange(0, 7) == 7 ? 2 : 1;
    schema.children =
        arena.schema_list(input.ConsumeIntegralInRange(0, 15) == 15 ? nullptr : column.schema);
    array.children = arena.array_list(column.array);
    return {&schema, &array};
}

Made consume_column(FuzzedDataProvider& input, Arena& arena, int depth) {
    const int kinds = depth < kMaxDepth ? 9 : 7;
    switch (input.ConsumeIntegralInRange(0, kinds - 1)) {
        case 0: {
            static constexpr std::pair<const char*, std::size_t> kNumbers[] = {
                {"c", 1}, {"C", 1}, {"s", 2}, {"S", 2}, {"i", 4}, {"I", 4},
                {"l", 8}, {"L", 8}, {"e", 2}, {"f", 4}, {"g", 8}};
            const auto [format, width] = input.PickValueInArray(kNumbers);
            return fixed_width(input, arena, format, width);
        }
        case 1: return offset_strings<std::int32_t>(input, arena, input.ConsumeBool() ? "u" : "z");
        case 2: return offset_strings<std::int64_t>(input, arena, input.ConsumeBool() ? "U" : "Z");
        case 3: return string_views(input, arena, input.ConsumeBool() ? "vu" : "vz");
        case 4: {
            const auto width = input.ConsumeIntegralInRange<std::size_t>(0, 6);
            return fixed_width(input, arena, "w:" + std::to_string(width), width);
        }
        case 5: {
            // A format that is not one, read by no reader.
            static constexpr const char* kOdd[] = {"w:", "w:-1", "w:x", "+s", "n", ""};
            return fixed_width(input, arena, input.PickValueInArray(kOdd), 1);
        }
        case 6: {
            Made made = fixed_width(input, arena, "u", 1);
            made.schema->format = nullptr;
            return made;
        }
        case 7: return dictionary(input, arena, depth);
        default: return table(input, arena, depth);
    }
}

volatile std::uint64_t g_sink = 0;

void touch(std::string_view bytes) {
    std::uint64_t sum = 0;
    for (const char c : bytes) sum += static_cast<unsigned char>(c);
    g_sink = g_sink + sum;
}

// Each valid index of a dictionary-encoded array, as the readers look it up.
void read_indexes(std::string_view format, const ArrowArray& array) {
    with_arrow_integer(format, [&]<typename Int>() {
        for (std::int64_t i = 0; i < array.length; ++i) {
            if (!is_valid(array, i)) continue;
            const Int index = arrow_integer<Int>(array, i);
            require(
                std::cmp_greater_equal(index, 0) && std::cmp_less(index, array.dictionary->length),
                "a dictionary index read is inside the dictionary");
        }
    });
}

// Every item the readers read: each valid item's bytes or number, a dictionary's
// every entry and then each valid index's entry.
void read_items(const ArrowSchema& schema, const ArrowArray& array) {
    const std::string_view format = schema.format;
    if (schema.dictionary != nullptr) {
        read_items(*schema.dictionary, *array.dictionary);
        read_indexes(format, array);
        return;
    }
    const bool strings = with_arrow_strings(format, [&](auto string_at) {
        for (std::int64_t i = 0; i < array.length; ++i) {
            if (is_valid(array, i)) touch(string_at(array, i));
        }
    });
    if (strings) return;
    const auto read_all = [&]<typename Stored>() {
        for (std::int64_t i = 0; i < array.length; ++i) {
            if (is_valid(array, i))
                g_sink = g_sink + static_cast<std::uint64_t>(arrow_integer<Stored>(array, i));
        }
    };
    if (!with_arrow_integer(format, read_all)) {
        if (format == "e") read_all.template operator()<std::uint16_t>();
        if (format == "f") read_all.template operator()<std::uint32_t>();
        if (format == "g") read_all.template operator()<std::uint64_t>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Arena arena;
    Made made{};
    try {
        made = consume_column(input, arena, 0);
    } catch (const TooLarge&) {
        return 0;
    }
    ArrowColumn column{};
    try {
        column = checked_column(*made.schema, *made.array);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    require(column.array.length >= 0, "a column's length is not negative");
    read_items(*column.schema, column.array);
    return 0;
}
