#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "name_hash.hpp"
#include "stream_log.hpp"

namespace torvane::reader {

// The logs of a run by key, bounded as KeyedLogs bounds them: the first
// `max_keys` keys to take a record get a log each, and the records of later
// keys go to the other log (the scanner's own). A new key is rare, so its log
// comes from `adopt`; known keys are found here, without a call out.
class KeyedRoutes {
public:
    // Makes the log of a new key, adds the record to it with `add` and keeps
    // it only once that has gone in; returns the log that took the record,
    // which must outlive the routes. What `add` throws comes through.
    using Adopt =
        std::function<StreamLog&(std::string_view key, const std::function<void(StreamLog&)>& add)>;

    KeyedRoutes(std::size_t max_keys, Adopt adopt);
    // A key that had its log before the run.
    void know(std::string key, StreamLog& log);
    // The log of a known key; `other` when there is no room for a new one;
    // nullptr for a new key with room, which takes its record through adopt.
    [[nodiscard]] StreamLog* find(std::string_view key, StreamLog& other) const;
    StreamLog& adopt(std::string_view key, const std::function<void(StreamLog&)>& add,
                     StreamLog& other);

private:
    std::unordered_map<std::string, StreamLog*, NameHash, std::equal_to<>> logs_;
    std::size_t max_keys_;
    Adopt adopt_;
};

}  // namespace torvane::reader
