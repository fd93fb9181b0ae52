/*
 * Checks how modes_message_t reads its fields from the frame bytes: the address chosen by downlink
 * format and control or application field, the frame length, bounded copying and assignment from
 * sbs1_msg_t. It also checks that modes_accept_frame turns a DF4 parity field into the plain
 * address. Most cases are built by frame(), which fixes the address bytes and the last three bytes
 * so that only the first byte and byte 4 vary between rows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "foundation/bytes.h"
#include "pipeline/modes_crc.h"
#include "pipeline/modes_message.h"

namespace {

// Bytes 1–3 hold 0xABCDEF and bytes 11–13 hold 0x123456, the parity position of a 14-byte frame.
// Byte 4 is the first parity byte of a 7-byte frame, so for DF0 a byte4 of 0x77 with zero bytes
// 5–6 reads as 0x770000.
modes_message_t frame(uint8_t first, uint8_t imf_byte = 0) {
    modes_message_t m;
    m.data[0] = first;
    put_be24(m.data + 1, 0xABCDEF);
    m.data[4] = imf_byte;
    put_be24(m.data + 11, 0x123456);
    return m;
}

}  // namespace

// The first byte is the DF shifted left by 3, ORed with the 3-bit CF/AF/CA field (0xC0 gives
// DF24). Rows expect either the 24-bit address, the address with a marker above bit 24 (0x80, 0x10
// or 0x20 as listed), or 0 where the frame carries no usable address.
TEST(ModesMessage, AddressByFormatAndControlField) {
    struct Row {
        const char* legend;
        uint8_t first;
        uint8_t byte4;
        uint32_t address;
    } rows[] = {
        {"DF17", 17 << 3 | 5, 0, 0xABCDEF},
        {"DF18 CF0", 18 << 3 | 0, 0, 0xABCDEF},
        {"DF18 CF1 anonymous", 18 << 3 | 1, 0, 0x80ABCDEF},
        {"DF18 CF2 IMF clear", 18 << 3 | 2, 0, 0xABCDEF},
        {"DF18 CF2 IMF set", 18 << 3 | 2, 1, 0x10ABCDEF},
        {"DF18 CF5 IMF clear", 18 << 3 | 5, 0, 0x20ABCDEF},
        {"DF18 CF5 IMF set", 18 << 3 | 5, 1, 0},
        {"DF18 CF3", 18 << 3 | 3, 0, 0},
        {"DF18 CF4", 18 << 3 | 4, 0, 0},
        {"DF18 CF6", 18 << 3 | 6, 0, 0},
        {"DF18 CF7", 18 << 3 | 7, 0, 0},
        {"DF19 AF0", 19 << 3 | 0, 0, 0xABCDEF},
        {"DF19 AF1", 19 << 3 | 1, 0, 0},
        {"DF11", 11 << 3 | 5, 0, 0xABCDEF},
        {"DF0 parity field", 0 << 3, 0x77, 0x770000},
        {"DF16 parity field", 16 << 3, 0, 0x123456},
        {"DF20 parity field", 20 << 3, 0, 0x123456},
        {"DF21 parity field", 21 << 3, 0, 0x123456},
        {"DF24", 0xC0, 0, 0},
        {"DF1", 1 << 3, 0, 0},
        {"DF31", 31 << 3, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        auto m = frame(r.first, r.byte4);
        EXPECT_EQ(m.modes_address(), r.address);
    }
}

TEST(ModesMessage, ParityFieldCarriesAddressAfterConversion) {
    // DF4 surveillance reply addressed to 0x3C6585: the transponder sends
    // parity XOR address.
    uint8_t f[7] = {0x20, 0x00, 0x17, 0x30};
    // The transponder's parity is XORed with the address, so the accepted frame must XOR it back
    // to yield 0x3C6585.
    put_be24(f + 4, modes_parity(f, 4) ^ 0x3C6585);
    modes_message_t m;
    ASSERT_EQ(modes_accept_frame(f, 7, true, &m), frame_verdict::kept);
    EXPECT_EQ(m.modes_address(), 0x3C6585u);
    EXPECT_EQ(get_be24(f + 4), 0x3C6585u) << "the caller's buffer carries the address too";
}

// The length is decided by the top bit of the DF alone, so every value from 0 to 31 is tried: DF16
// and above give 14 bytes, and the rest give 7.
TEST(ModesMessage, LengthFollowsBitSevenOnly) {
    for (int df = 0; df < 32; ++df) {
        SCOPED_TRACE(df);
        modes_message_t m;
        m.data[0] = static_cast<uint8_t>(df << 3);
        EXPECT_EQ(m.modes_df(), df);
        EXPECT_EQ(m.modes_is_long(), df >= 16);
        EXPECT_EQ(m.modes_is_short(), df < 16);
        EXPECT_EQ(m.modes_frame_length(), df >= 16 ? 14 : 7);
        EXPECT_EQ(m.modes_is_extended_squitter(), df >= 17 && df <= 19);
    }
}

// Copying 40 bytes stores only the first 16 and leaves the receive time alone. A copy of zero
// bytes keeps the earlier data, so data[0] is still 1.
TEST(ModesMessage, CopyFrameIsBoundedByCapacity) {
    uint8_t src[40];
    for (int i = 0; i < 40; ++i) src[i] = static_cast<uint8_t>(i + 1);
    modes_message_t m;
    m.rx_sec = 99;
    m.modes_copy_frame(src, 40);
    EXPECT_EQ(0, std::memcmp(m.data, src, 16));
    EXPECT_EQ(m.rx_sec, 99);
    m.modes_copy_frame(src + 20, 0);
    EXPECT_EQ(m.data[0], 1);
}

// The packet type is read from packet[2] of the source, which is 0x05 here.
TEST(ModesMessage, AssignmentFromPacketVariantCopiesTheFrameFields) {
    sbs1_msg_t s;
    s.data[0] = 0x8D;
    s.rx_sec = 1;
    s.rx_usec = 2;
    s.ts_sod = 3;
    s.ts_nsec = 4;
    s.ts_type = TS_TYPE_SBS1;
    s.signal = 6;
    s.packet[2] = 0x05;
    modes_message_t m;
    m = s;
    EXPECT_EQ(m.data[0], 0x8D);
    EXPECT_EQ(m.rx_sec, 1);
    EXPECT_EQ(m.rx_usec, 2);
    EXPECT_EQ(m.ts_sod, 3u);
    EXPECT_EQ(m.ts_nsec, 4u);
    EXPECT_EQ(m.ts_type, TS_TYPE_SBS1);
    EXPECT_EQ(m.signal, 6);
    EXPECT_EQ(s.packet_type(), 0x05);
}
