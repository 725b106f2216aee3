/*
 * Checks the byte order helpers with fixed values whose results can be worked out by hand.
 * Expectations hold on hosts of either byte order; the one that does not is guarded by the
 * compiler's own macro.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ByteOrder.h"

TEST(ByteOrder, HostTestMatchesCompilerAndConversionsAreSymmetric)
{
    const bool big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    EXPECT_EQ(is_bigendian(), big);
    const uint32_t v = 0x12345678;
    EXPECT_EQ(endian_swap(v), 0x78563412u);
    EXPECT_EQ(endian_swap(static_cast<uint64_t>(0x0102030405060708ULL)), 0x0807060504030201ULL);
    // -2 is 0xFFFFFFFE, and its bytes reversed are 0xFEFFFFFF.
    EXPECT_EQ(endian_swap(static_cast<int32_t>(-2)), static_cast<int32_t>(0xFEFFFFFF));
    // Converting twice gives the value back whether or not the host swaps.
    EXPECT_EQ(make_littleendian(make_littleendian(v)), v);
    if (!big) {
        EXPECT_EQ(make_littleendian(v), v);
    }
}

TEST(ByteOrder, BufferReadsAreLittleEndianOnAnyHost)
{
    const uint8_t bytes[8] = {0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(get_u32le(bytes), 0x12345678u);
    EXPECT_EQ(get_i32le(bytes + 4), -2);
    uint8_t out[4];
    put_u32le(out, 0xA3DF451A);
    // 0xA3DF451A stored lowest byte first is 1A 45 DF A3.
    const uint8_t ebml[4] = {0x1A, 0x45, 0xDF, 0xA3};
    EXPECT_EQ(std::memcmp(out, ebml, 4), 0);
    EXPECT_EQ(get_u32le(ebml), kMatroskaSignature);
}

TEST(ByteOrder, IdentifiersCompareAsCaseSensitiveBytes)
{
    const uint8_t id[4] = {'m', 'o', 'v', 'i'};
    EXPECT_TRUE(id_is(id, "movi"));
    EXPECT_FALSE(id_is(id, "MOVI"));
    EXPECT_FALSE(id_is(id, "movj"));
}
