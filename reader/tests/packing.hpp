/*
 * Builds compressed test input in one call each, with zlib for gzip and libzstd for zstd, throwing
 * std::runtime_error when the library reports a failure.
 */
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <stdexcept>
#include <string>

// Text compressed as gzip and zstd write it, for the reader's tests and fuzzer.
namespace torvane::reader::testing_support {

inline std::string gzip(const std::string& text) {
    z_stream stream{};
    // Window bits of 15 plus 16 ask zlib for a gzip header and trailer instead of a zlib wrapper.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound sizes the output so that one deflate call with Z_FINISH can end the stream; the
    // string is then trimmed to total_out.
    std::string packed(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    const int status = deflate(&stream, Z_FINISH);
    packed.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return packed;
}

inline std::string zstd(const std::string& text) {
    std::string packed(ZSTD_compressBound(text.size()), '\0');
    const std::size_t size =
        ZSTD_compress(packed.data(), packed.size(), text.data(), text.size(), 3);
    if (ZSTD_isError(size) != 0U) throw std::runtime_error(ZSTD_getErrorName(size));
    packed.resize(size);
    return packed;
}

}  // namespace torvane::reader::testing_support
