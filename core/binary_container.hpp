#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "binary_state.hpp"
#include "crc32c.hpp"

// The container every kind of binary state shares (header, sections, checksum),
// for the files that write and read each kind.
namespace torvane::binary_state {

// Throws std::invalid_argument("Cannot load binary state: " + problem).
[[noreturn]] void refuse(const std::string& problem);

// Compilers turn this loop into one store on a little-endian machine.
inline void store(std::uint8_t* at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t k = 0; k < bytes; ++k) at[k] = static_cast<std::uint8_t>(value >> (8 * k));
}

// Writes into storage of a size fixed in advance, at least what the state
// takes: the callers' bounds count every array and leave room for the fixed
// fields, so running out is a bug here, not a fault of the input.
class Writer {
public:
    Writer(Kind kind, std::span<std::uint8_t> storage) : out_(storage) {
        raw(binary_state::kMagic);
        u16(binary_state::kVersion);
        u8(static_cast<std::uint8_t>(kind));
        u8(0);
        u64(0);  // the whole length, filled in by finish()
    }

    void u8(std::uint8_t value) { *grow(1) = value; }
    // Room for n more bytes, to be filled by store().
    [[nodiscard]] std::uint8_t* grow(std::size_t n) {
        if (n > out_.size() - size_) throw std::logic_error("binary state larger than its bound");
        std::uint8_t* at = out_.data() + size_;
        size_ += n;
        return at;
    }
    void u16(std::uint16_t value) { little_endian(value, 2); }
    void u32(std::uint32_t value) { little_endian(value, 4); }
    void u64(std::uint64_t value) { little_endian(value, 8); }
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
    void f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }
    void raw(std::span<const std::uint8_t> bytes) {
        if (!bytes.empty()) std::memcpy(grow(bytes.size()), bytes.data(), bytes.size());
    }

    void i64_array(std::span<const std::int64_t> values) {
        if constexpr (std::endian::native == std::endian::little) {
            if (!values.empty())
                std::memcpy(grow(values.size_bytes()), values.data(), values.size_bytes());
        } else {
            for (const std::int64_t value : values) i64(value);
        }
    }

    // A section is its length (u64) and then its body; the length is patched
    // in once the body is written.
    [[nodiscard]] std::size_t open_section() {
        u64(0);
        return size_;
    }
    void close_section(std::size_t body_start) { patch(body_start - 8, size_ - body_start); }

    // The length and the checksum; returns the size of the whole state.
    std::size_t finish() && {
        patch(8, size_ + kChecksumSize);
        u32(crc32c(out_.first(size_)));
        return size_;
    }

private:
    void little_endian(std::uint64_t value, std::size_t bytes) { store(grow(bytes), value, bytes); }
    void patch(std::size_t at, std::uint64_t value) { store(out_.data() + at, value, 8); }

    std::span<std::uint8_t> out_;
    std::size_t size_ = 0;
};

// Reads fixed-width little-endian values from a span, refusing to step past its
// end. Each reader covers one section, so running out names that section.
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::string_view name)
        : bytes_(bytes), name_(name) {}

    std::uint8_t u8() { return take(1)[0]; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(little_endian(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }
    std::uint64_t u64() { return little_endian(8); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    double f64() { return std::bit_cast<double>(u64()); }

    [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size() - position_; }

    std::span<const std::uint8_t> take(std::size_t n) {
        if (n > remaining())
            refuse("the " + std::string(name_) + " section ends inside its contents");
        const auto part = bytes_.subspan(position_, n);
        position_ += n;
        return part;
    }

    // The next section: its length, checked against what is left, then a
    // reader over exactly that many bytes.
    Reader section(std::string_view name) {
        if (remaining() < 8) refuse("the state ends before its " + std::string(name) + " section");
        const std::uint64_t length = u64();
        if (length > remaining()) {
            refuse("the " + std::string(name) + " section runs past the end of the state");
        }
        return Reader(take(static_cast<std::size_t>(length)), name);
    }

    void expect_end() const {
        if (remaining() != 0 && name_ == "state") {
            refuse("bytes follow the last section");
        }
        if (remaining() != 0) {
            refuse("the " + std::string(name_) + " section is longer than its contents");
        }
    }

private:
    std::uint64_t little_endian(std::size_t n) {
        const auto bytes = take(n);
        std::uint64_t value = 0;
        for (std::size_t k = 0; k < n; ++k) value |= std::uint64_t{bytes[k]} << (8 * k);
        return value;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    std::string_view name_;
};

struct Opened {
    std::uint8_t flags;
    Reader sections;
};

// Checks the header, the length and the checksum, in that order, and that the
// state holds a `wanted`; returns its flags and a reader over its sections.
[[nodiscard]] Opened open_state(std::span<const std::uint8_t> bytes, Kind wanted);

// The binary state of an object, as write_bytes() writes it, in a vector.
template <typename Sketch>
std::vector<std::uint8_t> bytes_in_vector(const Sketch& sketch) {
    std::vector<std::uint8_t> bytes;
    const std::size_t size = write_bytes(sketch, [&](std::size_t bound) {
        bytes.resize(bound);
        return std::span(bytes);
    });
    bytes.resize(size);
    return bytes;
}

}  // namespace torvane::binary_state
