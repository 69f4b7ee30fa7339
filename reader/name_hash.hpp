#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace torvane::reader {

// Looked up by view, so that finding a known name allocates nothing.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
        return std::hash<std::string_view>{}(name);
    }
};

}  // namespace torvane::reader
