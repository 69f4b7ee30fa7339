#include "hashing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string_view>

namespace torvane {
namespace {

using namespace std::string_view_literals;

// Usable in constant expressions, down to the integer's byte view.
static_assert(item_hash(std::uint64_t{1}) == 0x4a3a3a4ba6523826ULL);

struct HashCase {
    std::string_view bytes;
    std::uint64_t fnv;
    std::uint64_t item;
    friend std::ostream& operator<<(std::ostream& os, const HashCase& c) {
        return os << c.bytes.size() << " bytes";
    }
};

class StringHashTest : public ::testing::TestWithParam<HashCase> {};

TEST_P(StringHashTest, MatchesKnownVectors) {
    const HashCase& c = GetParam();
    EXPECT_EQ(fnv1a64(c.bytes), c.fnv);
    EXPECT_EQ(event_key(c.bytes), c.fnv);
    EXPECT_EQ(item_hash(c.bytes), c.item);
    EXPECT_EQ(fmix64(c.fnv), c.item);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, StringHashTest,
    ::testing::Values(HashCase{""sv, 0xcbf29ce484222325ULL, 0xefd01f60ba992926ULL},
                      HashCase{"a"sv, 0xaf63dc4c8601ec8cULL, 0x82a2a958a9bece5bULL},
                      // Embedded zero bytes are hashed like any other byte.
                      HashCase{"\0\0\0\0\0\0\0\0"sv, 0xa8c7f832281a39c5ULL, 0x7bd3144f29c0cc9eULL},
                      // Bytes above 0x7f catch a sign-extending char conversion.
                      HashCase{"\xff"sv, 0xaf64724c8602eb6eULL, 0x1bbd5c813c69a8d7ULL},
                      HashCase{"\xc3\xa9t\xc3\xa9"sv, 0x009a8f0e88b51857ULL,
                               0x4e86b7c4c0feda3bULL}));

TEST(ItemHash, IntegerIsHashedOverItsLittleEndianBytes) {
    EXPECT_EQ(item_hash(std::uint64_t{0}), 0x7bd3144f29c0cc9eULL);
    EXPECT_EQ(item_hash(std::uint64_t{1}), 0x4a3a3a4ba6523826ULL);
    EXPECT_EQ(item_hash(std::uint64_t{0x8899aabbccddeeffULL}), 0x35752ee4648fac4cULL);
    // The same item as the 8-byte string of its little-endian bytes.
    EXPECT_EQ(item_hash(std::uint64_t{0x8899aabbccddeeffULL}),
              item_hash("\xff\xee\xdd\xcc\xbb\xaa\x99\x88"sv));
    EXPECT_EQ(item_hash(std::uint64_t{0x0102}), item_hash("\x02\x01\0\0\0\0\0\0"sv));
}

}  // namespace
}  // namespace torvane
