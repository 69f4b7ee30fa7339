#include "decompress.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace torvane::reader {

namespace {

constexpr std::size_t kInputBytes = std::size_t{64} << 10;
constexpr std::array<unsigned char, 2> kGzipMagic{0x1f, 0x8b};
// zstd's magic numbers are four bytes, little-endian.
constexpr std::size_t kZstdMagicBytes = 4;

bool starts_with_gzip(std::span<const char> bytes) {
    return bytes.size() >= kGzipMagic.size() &&
           std::memcmp(bytes.data(), kGzipMagic.data(), kGzipMagic.size()) == 0;
}

// A zstd frame, or a skippable frame (pzstd writes one before its frames).
bool starts_with_zstd(std::span<const char> bytes) {
    if (bytes.size() < kZstdMagicBytes) return false;
    std::uint32_t magic = 0;
    for (std::size_t k = 0; k < kZstdMagicBytes; ++k) {
        magic |= std::uint32_t{static_cast<unsigned char>(bytes[k])} << (8 * k);
    }
    return magic == ZSTD_MAGICNUMBER ||
           (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}

// Compressed bytes read ahead of the decoder.
class Input {
public:
    explicit Input(Pull raw) : raw_(std::move(raw)), bytes_(kInputBytes) {}

    [[nodiscard]] std::span<const char> pending() const {
        return std::span<const char>(bytes_).subspan(begin_, end_ - begin_);
    }
    void consume(std::size_t count) { begin_ += count; }
    // Reads more; false at the end of the raw input.
    bool refill() {
        if (begin_ == end_) begin_ = end_ = 0;
        if (end_ == bytes_.size()) {
            std::copy(bytes_.begin() + static_cast<std::ptrdiff_t>(begin_),
                      bytes_.begin() + static_cast<std::ptrdiff_t>(end_), bytes_.begin());
            end_ -= begin_;
            begin_ = 0;
        }
        const std::size_t got = raw_(std::span<char>(bytes_.data() + end_, bytes_.size() - end_));
        end_ += std::min(got, bytes_.size() - end_);
        return got != 0;
    }
    std::size_t read_raw(std::span<char> into) { return raw_(into); }

private:
    Pull raw_;
    std::vector<char> bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

class Plain {
public:
    explicit Plain(Input& input) : input_(input) {}
    std::size_t read(std::span<char> into) {
        const auto pending = input_.pending();
        if (pending.empty()) return input_.read_raw(into);
        const std::size_t count = std::min(pending.size(), into.size());
        std::memcpy(into.data(), pending.data(), count);
        input_.consume(count);
        return count;
    }

private:
    Input& input_;
};

// What one call of a decoder did: input bytes it used and output bytes it made.
struct Step {
    std::size_t used;
    std::size_t made;
};

// Feeds a codec what is read ahead until it makes output. At the end of the input
// a unit the codec is still inside (a gzip member, a zstd frame) was cut short.
template <typename Codec>
std::size_t decode(Input& input, Codec& codec, std::span<char> into) {
    for (;;) {
        // Without new input a codec may still hold output for a full buffer.
        const bool at_end = input.pending().empty() && !input.refill();
        const Step step = codec.step(input.pending(), into);
        input.consume(step.used);
        if (step.made != 0) return step.made;
        if (at_end) {
            if (codec.inside_unit()) throw InputError(Codec::kCutShort);
            return 0;
        }
    }
}

class Gzip {
public:
    static constexpr const char* kCutShort = "gzip data ends in the middle of a member";

    Gzip() {
        // 16: a gzip header and trailer around the deflate stream.
        if (inflateInit2(&stream_, 15 + 16) != Z_OK) throw std::bad_alloc();
    }
    ~Gzip() { inflateEnd(&stream_); }
    Gzip(const Gzip&) = delete;
    Gzip& operator=(const Gzip&) = delete;

    Step step(std::span<const char> pending, std::span<char> into) {
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pending.data()));
        stream_.avail_in = static_cast<uInt>(pending.size());
        stream_.next_out = reinterpret_cast<Bytef*>(into.data());
        stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(into.size(), 1U << 30));
        const uInt room = stream_.avail_out;
        const int status = inflate(&stream_, Z_NO_FLUSH);
        const std::size_t used = pending.size() - stream_.avail_in;
        if (status == Z_STREAM_END) {
            // Another member may follow, as `cat a.gz b.gz` makes.
            in_member_ = false;
            inflateReset(&stream_);
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            throw InputError(std::string("not valid gzip data (") +
                             (stream_.msg != nullptr ? stream_.msg : "inflate failed") + ")");
        } else if (used != 0) {
            in_member_ = true;
        }
        return {used, room - stream_.avail_out};
    }
    [[nodiscard]] bool inside_unit() const { return in_member_; }

private:
    z_stream stream_{};
    bool in_member_ = false;
};

class Zstd {
public:
    static constexpr const char* kCutShort = "zstd data ends in the middle of a frame";

    Zstd() : stream_(ZSTD_createDStream()) {
        if (stream_ == nullptr) throw std::bad_alloc();
    }
    ~Zstd() { ZSTD_freeDStream(stream_); }
    Zstd(const Zstd&) = delete;
    Zstd& operator=(const Zstd&) = delete;

    Step step(std::span<const char> pending, std::span<char> into) {
        ZSTD_inBuffer in{pending.data(), pending.size(), 0};
        ZSTD_outBuffer out{into.data(), into.size(), 0};
        const std::size_t hint = ZSTD_decompressStream(stream_, &out, &in);
        if (ZSTD_isError(hint) != 0U) {
            throw InputError(std::string("not valid zstd data (") + ZSTD_getErrorName(hint) + ")");
        }
        // 0: a frame is complete, and nothing of the next one is held.
        if (in.pos != 0 || out.pos != 0) in_frame_ = hint != 0;
        return {in.pos, out.pos};
    }
    [[nodiscard]] bool inside_unit() const { return in_frame_; }

private:
    ZSTD_DStream* stream_;
    bool in_frame_ = false;
};

// Chooses the decoder by the first bytes, read before the first request.
class Decoder {
public:
    explicit Decoder(Pull raw) : input_(std::move(raw)) {}

    std::size_t read(std::span<char> into) {
        if (!chosen_) choose();
        return std::visit(
            [&](auto& decoder) -> std::size_t {
                if constexpr (std::is_same_v<std::decay_t<decltype(*decoder)>, Plain>) {
                    return decoder->read(into);
                } else {
                    return decode(input_, *decoder, into);
                }
            },
            decoder_);
    }

private:
    void choose() {
        while (input_.pending().size() < kZstdMagicBytes && input_.refill()) {
        }
        const auto start = input_.pending();
        if (starts_with_gzip(start)) {
            decoder_ = std::make_unique<Gzip>();
        } else if (starts_with_zstd(start)) {
            decoder_ = std::make_unique<Zstd>();
        } else {
            decoder_ = std::make_unique<Plain>(input_);
        }
        chosen_ = true;
    }

    Input input_;
    bool chosen_ = false;
    std::variant<std::unique_ptr<Plain>, std::unique_ptr<Gzip>, std::unique_ptr<Zstd>> decoder_;
};

}  // namespace

Pull decompressing(Pull raw) {
    auto decoder = std::make_shared<Decoder>(std::move(raw));
    return [decoder](std::span<char> into) { return decoder->read(into); };
}

}  // namespace torvane::reader
