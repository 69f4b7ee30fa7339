#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frequent_events.hpp"
#include "keyed_routes.hpp"
#include "pull.hpp"
#include "sink.hpp"
#include "stream_log.hpp"

// What the reader's tests share: input cut into reads, keyed logs, times.
namespace torvane::reader::testing_support {

// Hands out `text` a few bytes at a time, so that lines straddle the reads.
inline Pull pieces(std::string text, std::size_t piece = 7) {
    auto at = std::make_shared<std::size_t>(0);
    return [text = std::move(text), at, piece](std::span<char> into) {
        const std::size_t count = std::min({piece, into.size(), text.size() - *at});
        std::memcpy(into.data(), text.data() + *at, count);
        *at += count;
        return count;
    };
}

// Keyed logs for the tests: each new key's log made here (with a names sketch
// beside it when `with_names`), and every call out for one counted.
struct Keyed {
    static constexpr std::size_t kNamesCapacity = 4;

    std::deque<StreamLog> logs;
    std::deque<FrequentEvents> names;
    std::vector<std::string> adopted;
    StreamLog other;
    FrequentEvents other_names{kNamesCapacity};
    bool with_names = false;

    std::unique_ptr<KeyedRoutes> routes(std::size_t max_keys) {
        return std::make_unique<KeyedRoutes>(
            max_keys, [this](std::string_view key, const KeyedRoutes::Add& add) -> Sink {
                adopted.emplace_back(key);
                StreamLog log;
                FrequentEvents kept(kNamesCapacity);
                add(Sink{.log = &log, .names = with_names ? &kept : nullptr});
                return Sink{.log = &logs.emplace_back(std::move(log)),
                            .names = with_names ? &names.emplace_back(std::move(kept)) : nullptr};
            });
    }
};

inline constexpr std::int64_t kT0 = 1'797'345'600'000'000;  // 2026-12-15T14:40:00Z
inline constexpr std::int64_t kMinute = 60'000'000;

}  // namespace torvane::reader::testing_support
