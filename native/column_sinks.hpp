#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "columns.hpp"
#include "hashing.hpp"

// What the readers of iterables, NumPy arrays and Arrow columns share: how an
// item becomes a key, and where the values read go.
namespace torvane::native {

inline std::uint64_t key_of(std::string_view bytes, KeyKind kind) noexcept {
    return kind == KeyKind::event ? event_key(bytes) : item_hash(bytes);
}

inline std::uint64_t key_of(std::uint64_t id, KeyKind kind) noexcept {
    return kind == KeyKind::event ? id : item_hash(id);
}

// Where values go as a reader produces them: a column stops at the first
// failure, a dictionary's entries record theirs and go on.
template <typename T>
struct ColumnSink {
    Column<T>& column;

    bool value(T v) {
        column.values.push_back(v);
        return true;
    }
    bool fail(bool null, std::string detail) {
        column.failure = Failure{column.drained + column.values.size(), null, std::move(detail)};
        return false;
    }
};

// An integer element converted as the strict argument conversion does.
template <typename T, typename Int, typename Sink>
bool convert_integer(Int value, Sink& sink) {
    if (!std::in_range<T>(value)) {
        return sink.fail(false, std::to_string(value));
    }
    return sink.value(static_cast<T>(value));
}

// Fast paths for columns without nulls: keys written straight into the column,
// with the kind of key fixed per loop.
template <KeyKind kind>
std::uint64_t key_as(std::uint64_t id) noexcept {
    if constexpr (kind == KeyKind::event) {
        return id;
    } else {
        return item_hash(id);
    }
}

template <KeyKind kind>
std::uint64_t key_as(std::string_view bytes) noexcept {
    if constexpr (kind == KeyKind::event) {
        return event_key(bytes);
    } else {
        return item_hash(bytes);
    }
}

template <typename Fill>
void with_kind(KeyKind kind, Fill&& fill) {
    if (kind == KeyKind::event) {
        fill.template operator()<KeyKind::event>();
    } else {
        fill.template operator()<KeyKind::unique>();
    }
}

// Integers at `stride` bytes apart; a negative one stops the column there.
template <typename Int>
void append_integer_keys(const char* data, std::ptrdiff_t stride, std::size_t n, KeyKind kind,
                         Column<std::uint64_t>& column) {
    const std::size_t start = column.values.size();
    column.values.resize(start + n);
    std::uint64_t* out = column.values.data() + start;
    with_kind(kind, [&]<KeyKind K>() {
        for (std::size_t i = 0; i < n; ++i) {
            Int value;
            std::memcpy(&value, data + static_cast<std::ptrdiff_t>(i) * stride, sizeof value);
            if constexpr (std::is_signed_v<Int>) {
                if (value < 0) {
                    column.values.resize(start + i);
                    column.failure =
                        Failure{column.drained + start + i, false, std::to_string(value)};
                    return;
                }
            }
            out[i] = key_as<K>(static_cast<std::uint64_t>(value));
        }
    });
}

// Hands the keys read so far to the drain once enough have gathered.
inline void drain_full(Column<std::uint64_t>& column, const Drain& drain) {
    if (drain && !column.failure && column.values.size() >= kDrainSize) {
        drain(column.values);
        column.drained += column.values.size();
        column.values.clear();
    }
}

}  // namespace torvane::native
