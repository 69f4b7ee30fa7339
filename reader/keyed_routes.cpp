#include "keyed_routes.hpp"

#include <stdexcept>
#include <utility>

namespace torvane::reader {

KeyedRoutes::KeyedRoutes(std::size_t max_keys, Adopt adopt)
    : max_keys_(max_keys), adopt_(std::move(adopt)) {}

void KeyedRoutes::know(std::string key, StreamLog& log) {
    if (logs_.size() == max_keys_ && !logs_.contains(key)) {
        throw std::invalid_argument("KeyedRoutes: more keys than max_keys");
    }
    logs_.insert_or_assign(std::move(key), &log);
}

StreamLog* KeyedRoutes::find(std::string_view key, StreamLog& other) const {
    const auto found = logs_.find(key);
    if (found != logs_.end()) return found->second;
    return logs_.size() < max_keys_ ? nullptr : &other;
}

StreamLog& KeyedRoutes::adopt(std::string_view key, const std::function<void(StreamLog&)>& add,
                              StreamLog& other) {
    StreamLog& log = adopt_(key, add);
    if (&log == &other) {
        // The keyed logs found no room after all.
        max_keys_ = logs_.size();
    } else {
        logs_.emplace(key, &log);
    }
    return log;
}

}  // namespace torvane::reader
