#pragma once

#include <memory>
#include <stdexcept>

#include "pull.hpp"

namespace torvane::reader {

// Input that cannot be read: damaged or cut-off compressed data.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes of `raw`, decompressed when they start with the magic number of
// gzip or zstd (of a frame or of a skippable one) and passed through otherwise;
// memory stays bounded whatever the length. Concatenated members or frames read
// as one stream.
[[nodiscard]] Pull decompressing(Pull raw);

}  // namespace torvane::reader
