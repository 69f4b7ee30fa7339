#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "name_hash.hpp"
#include "sink.hpp"

namespace torvane::reader {

// The sinks of a run by key, bounded as KeyedLogs bounds them: the first
// `max_keys` keys to take a record get a sink each, and the records of later
// keys go to the other sink (the scanner's own). A new key is rare, so its sink
// comes from `adopt`; known keys are found here, without a call out.
class KeyedRoutes {
public:
    using Add = std::function<void(const Sink&)>;
    // Makes the sink of a new key, adds the record to it with `add` and keeps
    // it only once that has gone in; returns the sink that took the record,
    // which must outlive the routes. What `add` throws comes through.
    using Adopt = std::function<Sink(std::string_view key, const Add& add)>;

    KeyedRoutes(std::size_t max_keys, Adopt adopt);
    // A key that had its sink before the run.
    void know(std::string key, Sink sink);
    // The sink of a known key; `other` when there is no room for a new one;
    // nullptr for a new key with room, which takes its record through adopt.
    [[nodiscard]] const Sink* find(std::string_view key, const Sink& other) const;
    Sink adopt(std::string_view key, const Add& add, const Sink& other);

private:
    std::unordered_map<std::string, Sink, NameHash, std::equal_to<>> sinks_;
    std::size_t max_keys_;
    Adopt adopt_;
};

}  // namespace torvane::reader
