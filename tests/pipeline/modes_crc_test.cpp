/*
 * Tests the Mode S parity code. The table-driven parity is checked against a bit-by-bit reference.
 * Long and short frame checks must pass on valid frames and fail on any one flipped bit. Writing
 * parity into a frame and shifting bytes with a carry are traced on small cases.
 * modes_accept_frame is checked for how it sorts frames by downlink format, length and parity.
 * Every test decodes hex input with the frame_hex helpers and compares its results back as
 * upper-case hex strings.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "pipeline/modes_crc.h"
#include "pipeline/modes_message.h"
#include "pipeline/frame_hex.h"

namespace {

using frame_hex::hex;
using frame_hex::to_hex;
using frame_hex::bitwise_parity;

// Two 14-byte frames that pass the long parity check; the tests below flip bits in copies of them.
const char* const kValidLong[] = {"8D4840D6202CC371C32CE0576098", "8D406B902015A678D4D220AA4BDA"};

}  // namespace

TEST(ModesParity, TableMatchesBitwiseDefinition) {
    // A fixed seed makes any failing buffer repeat from run to run, and the failure message prints
    // it as hex.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 2000; ++trial) {
        // Lengths cycle through 1 to 14 bytes, from one byte up to a full long frame.
        int n = 1 + trial % 14;
        uint8_t buf[14];
        for (int i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(rng());
        ASSERT_EQ(modes_parity(buf, n), bitwise_parity(buf, n)) << to_hex(buf, n);
    }
    for (int b = 0; b < 256; ++b) {
        uint8_t one = static_cast<uint8_t>(b);
        ASSERT_EQ(modes_parity(&one, 1), bitwise_parity(&one, 1)) << b;
    }
}

TEST(ModesParity, KnownFramesPassAndEverySingleBitFlipFails) {
    for (const char* f : kValidLong) {
        SCOPED_TRACE(f);
        auto v = hex(f);
        ASSERT_EQ(v.size(), 14u);
        EXPECT_TRUE(modes_long_parity_ok(v.data()));
        // Bits count from the top bit of byte 0, so bit 9 lands in byte 1 with the mask 0x80 >> 1
        // = 0x40.
        for (int bit = 0; bit < 112; ++bit) {
            auto w = v;
            w[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
            EXPECT_FALSE(modes_long_parity_ok(w.data())) << "bit " << bit;
        }
    }
}

TEST(ModesParity, ShortParityAndApplyParity) {
    // A DF11 reply made valid by writing its own parity.
    auto v = hex("5D484FDE000000");
    modes_apply_parity(v.data(), 56);
    EXPECT_TRUE(modes_short_parity_ok(v.data()));
    for (int bit = 0; bit < 56; ++bit) {
        auto w = v;
        w[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
        EXPECT_FALSE(modes_short_parity_ok(w.data())) << "bit " << bit;
    }
    // Applying the parity to a valid frame leaves zero; twice restores it.
    auto l = hex(kValidLong[0]);
    modes_apply_parity(l.data(), 112);
    // get_be24 at offset 11 reads bytes 11 to 13, the last 24 bits of a 14-byte frame.
    EXPECT_EQ(get_be24(l.data() + 11), 0u);
    modes_apply_parity(l.data(), 112);
    EXPECT_EQ(to_hex(l.data(), 14), kValidLong[0]);
    // Other lengths are ignored.
    auto u = l;
    // 64 bits is neither 56 nor 112, so the bytes must come back unchanged.
    modes_apply_parity(u.data(), 64);
    EXPECT_EQ(u, l);
}

TEST(ModesParity, ShiftBytesLeft) {
    struct Row {
        const char* legend;
        const char* in;
        const char* out;
        int carry;
    } rows[] = {
        {"carry across bytes", "80FF01", "01FE02", 1},
        {"no carry", "4000", "8000", 0},
        {"last byte gets zero", "0001", "0002", 0},
        {"single byte", "81", "02", 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        auto v = hex(r.in);
        // The return value is the top bit shifted out of the first byte. For "80FF01", 0x80 gives
        // carry 1, and byte 0 becomes 0x00 | 1 (the top bit of FF). FF becomes FE | 0 (the top bit
        // of 01), and 01 becomes 02.
        EXPECT_EQ(shift_bytes_left(v.data(), static_cast<int>(v.size())), r.carry);
        EXPECT_EQ(to_hex(v.data(), static_cast<int>(v.size())), r.out);
    }
}

TEST(ModesAcceptFrame, DownlinkFormatRules) {
    struct Row {
        const char* legend;
        const char* frame;
        bool crc_check;
        frame_verdict verdict;
        const char* data;      // message bytes after a keep
        uint32_t address;
    } rows[] = {
        {"DF17 valid", "8D4840D6202CC371C32CE0576098", true, frame_verdict::kept,
         "8D4840D6202CC371C32CE0576098", 0x4840D6},
        {"DF17 one bit flipped, check on", "8D4840D6202CC371C32CE0576099", true, frame_verdict::bad_crc, "", 0},
        {"DF17 one bit flipped, check off", "8D4840D6202CC371C32CE0576099", false, frame_verdict::kept,
         "8D4840D6202CC371C32CE0576099", 0x4840D6},
        {"DF11 with interrogator code, check on", "5D484FDEA248F5", true, frame_verdict::bad_crc, "", 0},
        {"DF11 with interrogator code, check off: parity field reads 0", "5D484FDEA248F5", false,
         frame_verdict::kept, "5D484FDE000000", 0x484FDE},
        {"DF20 parity becomes the address", "A0000392835B1F1F2064854800D9", true, frame_verdict::kept,
         "A0000392835B1F1F206485484B92", 0x484B92},
        {"DF24 passes, no address", "C000000000000000000000000000", true, frame_verdict::kept, nullptr, 0},
        {"DF25 dropped", "C800000000000000000000000000", true, frame_verdict::unused_df, "", 0},
        {"DF1 dropped", "08000000000000", false, frame_verdict::unused_df, "", 0},
        {"DF17 cut to a short frame", "8D4840D6202CC3", false, frame_verdict::bad_length, "", 0},
        {"DF4 in a long frame", "2000000000000000000000000000", false, frame_verdict::bad_length, "", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        auto v = hex(r.frame);
        modes_message_t m;
        // The verdict is compared as int so that gtest can print both sides on a mismatch.
        auto got = modes_accept_frame(v.data(), static_cast<int>(v.size()), r.crc_check, &m);
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(r.verdict));
        // Rows that are not kept stop here, so their data and address fields are never read.
        if (got != frame_verdict::kept) continue;
        // A null or empty data field skips the byte check; the DF24 row still has its address
        // checked as 0.
        if (r.data && *r.data) {
            EXPECT_EQ(to_hex(m.data, m.modes_frame_length()), r.data);
        }
        EXPECT_EQ(m.modes_address(), r.address);
    }
}
