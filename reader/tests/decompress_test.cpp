/*
 * Checks that decompressing turns a Pull of gzip members, zstd frames with skippable frames among
 * them, or plain text into a Pull of the text, and that a cut-off gzip member throws InputError.
 * Input comes through pieces in small reads and is drained a few bytes at a time, so frame headers
 * and lines straddle reads.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>

#include "decompress.hpp"
#include "packing.hpp"
#include "scan_support.hpp"

namespace torvane::reader {
namespace {

using testing_support::gzip;
using testing_support::pieces;
using testing_support::zstd;

// Reads until a pull returns zero; the five-byte buffer makes the decompressor fill many small
// requests.
std::string drain(const Pull& pull) {
    std::string out;
    char buffer[5];
    while (const std::size_t count = pull(std::span<char>(buffer))) out.append(buffer, count);
    return out;
}

// A skippable frame of one of zstd's sixteen magic numbers, as pzstd writes
// one before its frames.
std::string skippable_frame(unsigned variant, const std::string& content) {
    std::string frame{static_cast<char>(0x50U + variant), 0x2a, 0x4d, 0x18};
    for (std::size_t k = 0; k < 4; ++k)
        frame.push_back(static_cast<char>(content.size() >> (8 * k)));
    return frame + content;
}

TEST(Decompressing, ReadsZstdFramesBehindSkippableOnes) {
    const std::string text = "a line\nanother line\n";
    for (const unsigned variant : {0U, 15U}) {
        const std::string packed =
            skippable_frame(variant, "pzstd") + zstd(text) + skippable_frame(3U, "") + zstd(text);
        EXPECT_EQ(drain(decompressing(pieces(packed, 3))), text + text);
    }
}

TEST(Decompressing, ReadsMembersOneAfterAnotherAndPassesPlainTextThrough) {
    const std::string text = "a line\nanother line\n";
    EXPECT_EQ(drain(decompressing(pieces(text))), text);
    EXPECT_EQ(drain(decompressing(pieces(gzip(text) + gzip(text), 3))), text + text);
    const std::string packed = gzip(text);
    EXPECT_THROW((void)drain(decompressing(pieces(packed.substr(0, packed.size() - 4)))),
                 InputError);
}

}  // namespace
}  // namespace torvane::reader
