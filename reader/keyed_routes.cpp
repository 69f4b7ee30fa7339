/*
 * Known keys map to their sinks; a new key gets one through the adopt callback while there is
 * room, and once max_keys_ is reached, unknown keys go to the other sink.
 */
#include "keyed_routes.hpp"

#include <stdexcept>
#include <utility>

namespace torvane::reader {

KeyedRoutes::KeyedRoutes(std::size_t max_keys, Adopt adopt)
    : max_keys_(max_keys), adopt_(std::move(adopt)) {}

void KeyedRoutes::know(std::string key, Sink sink) {
    // A known key may get a new sink even when the map is full.
    if (sinks_.size() == max_keys_ && !sinks_.contains(key)) {
        throw std::invalid_argument("KeyedRoutes: more keys than max_keys");
    }
    sinks_.insert_or_assign(std::move(key), sink);
}

const Sink* KeyedRoutes::find(std::string_view key, const Sink& other) const {
    const auto found = sinks_.find(key);
    if (found != sinks_.end()) return &found->second;
    return sinks_.size() < max_keys_ ? nullptr : &other;
}

Sink KeyedRoutes::adopt(std::string_view key, const Add& add, const Sink& other) {
    const Sink sink = adopt_(key, add);
    if (sink.log == other.log) {
        // The keyed logs found no room after all.
        max_keys_ = sinks_.size();
    } else {
        sinks_.emplace(key, sink);
    }
    return sink;
}

}  // namespace torvane::reader
