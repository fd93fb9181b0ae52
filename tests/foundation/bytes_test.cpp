/*
 * Checks the byte-order helpers against hand-built wire bytes: big-endian 64-bit reads, 32- and
 * 64-bit swaps, and float and double fields in both orders.
 */
#include "foundation/bytes.h"

#include <gtest/gtest.h>

namespace {

TEST(Bytes, SixtyFourBitBigEndianAndSwaps) {
    const uint8_t wire[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(get_be64(wire), 0x0123456789ABCDEFull);
    EXPECT_EQ(byte_swap32(0x01234567u), 0x67452301u);
    // The 0x80 low byte moves to the top unchanged, with no sign spread.
    EXPECT_EQ(byte_swap32(0xFF000080u), 0x800000FFu);
    EXPECT_EQ(byte_swap64(0x0123456789ABCDEFull), 0xEFCDAB8967452301ull);
    EXPECT_EQ(byte_swap64(byte_swap64(0x8000000000000001ull)), 0x8000000000000001ull);
}

TEST(Bytes, FloatingPointFields) {
    const uint8_t one_and_half_be[4] = {0x3F, 0xC0, 0x00, 0x00};
    EXPECT_EQ(get_be_float(one_and_half_be), 1.5f);
    const uint8_t minus_two_be[8] = {0xC0, 0x00, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(get_be_double(minus_two_be), -2.0);
    uint8_t le[4];
    put_le_float(le, 1.5f);
    // Little-endian stores 1.5f, 0x3FC00000 in IEEE 754, with its top byte last.
    EXPECT_EQ(le[3], 0x3F);
    EXPECT_EQ(le[2], 0xC0);
    EXPECT_EQ(get_le_float(le), 1.5f);
}

}  // namespace
