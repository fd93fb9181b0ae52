/*
 * Tests the altitude and identity code tables. decode_altitude is checked on the 12- and 13-bit
 * field layouts: with Q set the 11 value bits N give N*25 - 1000 ft, and with Q clear the bits
 * index g_gillham_table. g_identity_table and decode_identity turn the 13-bit identity field into
 * a squawk, with one hex nibble per 0..7 digit. Each table test also compares the stored table
 * with the one its build_ function rebuilds, so the two must be changed together.
 */
#include <gtest/gtest.h>

#include <set>

#include "pipeline/code_tables.h"

namespace {
// AC13 bytes b[2], b[3] from the 11 value bits N with M = 0, Q = 1.
void ac13_q(unsigned n, uint8_t* p) {
    // The top five of the 11 bits go to p[0]. p[1] packs bit 5 at 0x80, bit 4 at 0x20, the Q flag
    // at 0x10 and the low nibble, and leaves M (0x40) clear. For example, n = 0x7FF gives {0x1F,
    // 0xBF}, the same bytes as the "all value bits" case.
    p[0] = static_cast<uint8_t>(n >> 6);
    p[1] = static_cast<uint8_t>(((n >> 5) & 1) << 7 | ((n >> 4) & 1) << 5 | 0x10 | (n & 0x0F));
}
}  // namespace

// The expected feet follow N*25 - 1000. N = 0 gives -1000, N = 2047 gives 50175, and N = 40 gives
// 0. In the AC12 layout Q is the low bit of the first byte, and the value bits sit above it and in
// the high nibble of the second byte.
TEST(Altitude, TwentyFiveFootSteps) {
    struct Case {
        const char* legend;
        int bits;
        uint8_t p[2];
        int32_t feet;
    } cases[] = {
        {"AC13 Q=1, value 0", 13, {0x00, 0x10}, -1000},
        {"AC13 Q=1, all value bits", 13, {0x1F, 0xBF}, 50175},
        {"AC13 M=1 Q=1 ignores M", 13, {0x00, 0x50}, -1000},
        {"AC13 M=1 Q=0 metric", 13, {0x00, 0x40}, ALT_INVALID},
        {"AC12 Q=1 N=40", 12, {static_cast<uint8_t>((40 >> 4) << 1 | 1), static_cast<uint8_t>((40 & 15) << 4)}, 0},
        // 8D40621D58C382D690C8AC2863A7: ME bytes 58 C3 82 -> 38000 ft.
        {"AC12 from a published airborne position", 12, {0xC3, 0x82}, 38000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // SCOPED_TRACE names the failing case, because the whole table runs in one test.
        EXPECT_EQ(decode_altitude(c.bits, c.p), c.feet);
    }
    uint8_t p[2];
    // Building the all-ones value through ac13_q ties the helper's bit layout to the literal bytes
    // of the second case.
    ac13_q(0x7FF, p);
    EXPECT_EQ(decode_altitude(13, p), 50175);
}

// The indices use C1 at bit 10, C2 at 8, C4 at 6, B2 at 3 and B4 at 1. Index 266 is C2+B2+B4,
// which gives 0 ft, and adding C1 (1024) gives 1290 and 100 ft. Codes that decode below zero are
// stored as ALT_INVALID, as are illegal C-bit combinations.
TEST(Altitude, GillhamTable) {
    struct Case {
        const char* legend;
        unsigned index;
        int32_t feet;
    } cases[] = {
        {"C2 B2 B4", 266, 0},
        {"C1 C2 B2 B4", 1290, 100},
        {"C4 D2", 68, 126700},
        {"C2 C4 B2 B4 is -100 ft", 330, ALT_INVALID},
        {"C4 alone is -1200 ft", 64, ALT_INVALID},
        {"no C bit", 0x2AA & ~(1u << 10 | 1u << 8 | 1u << 6), ALT_INVALID},
        {"C1 C2 C4 = 1 1 1 is illegal", (1u << 10 | 1u << 8 | 1u << 6 | 1u << 3 | 1u << 1), ALT_INVALID},
        {"C1 C4 = 1 0 1 is illegal", (1u << 10 | 1u << 6 | 1u << 3 | 1u << 1), ALT_INVALID},
        {"C1 alone counts as 5", (1u << 10 | 1u << 3 | 1u << 1), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(g_gillham_table[c.index], c.feet);
    }
    // 1268 valid codes, exactly the 100-ft steps 0..126700.
    std::set<int32_t> alts;
    int valid = 0;
    // Only valid entries are counted. Each one must be a whole multiple of 100, and the set
    // catches any altitude that appears twice.
    for (int32_t a : g_gillham_table) {
        if (a == ALT_INVALID) continue;
        ++valid;
        EXPECT_EQ(a % 100, 0);
        alts.insert(a);
    }
    // 126700 / 100 + 1 = 1268. So an equal count and set size, with a minimum of 0 and a maximum
    // of 126700, mean that each 100-ft step appears exactly once.
    EXPECT_EQ(valid, 1268);
    EXPECT_EQ(alts.size(), 1268u);
    EXPECT_EQ(*alts.begin(), 0);
    EXPECT_EQ(*alts.rbegin(), 126700);
    EXPECT_EQ(build_gillham_table(), g_gillham_table);
}

// With Q clear, decode_altitude must route the value bits through the Gillham table in both
// layouts.
TEST(Altitude, GillhamThroughAc12AndAc13) {
    // Index 266 (0 ft) placed into both field layouts with Q = 0.
    const unsigned idx = 266;
    // This is the AC12 packing from the altitude test, but bit 0 of the first byte (Q) is left
    // clear.
    uint8_t ac12[2] = {static_cast<uint8_t>((idx >> 4) << 1), static_cast<uint8_t>((idx & 15) << 4)};
    EXPECT_EQ(decode_altitude(12, ac12), 0);
    // This is the ac13_q packing without the 0x10 Q flag.
    uint8_t ac13[2] = {static_cast<uint8_t>(idx >> 6),
                       static_cast<uint8_t>(((idx >> 5) & 1) << 7 | ((idx >> 4) & 1) << 5 | (idx & 15))};
    EXPECT_EQ(decode_altitude(13, ac13), 0);
}

// Each squawk digit adds its 1, 2 and 4 bits. For "1234", A1 gives A=1, B2 gives B=2, C1+C2 give
// C=3 and D4 gives D=4. Whenever X is set, the result is 0.
TEST(Identity, SquawkTable) {
    // Field bits: C1 12, A1 11, C2 10, A2 9, C4 8, A4 7, X 6, B1 5, D1 4, B2 3, D2 2, B4 1, D4 0.
    struct Case {
        const char* legend;
        unsigned field;
        uint16_t squawk;
    } cases[] = {
        {"zero", 0, 0x0000},
        {"7700", 1u << 11 | 1u << 9 | 1u << 7 | 1u << 5 | 1u << 3 | 1u << 1, 0x7700},
        {"7700 with X set", 1u << 11 | 1u << 9 | 1u << 7 | 1u << 5 | 1u << 3 | 1u << 1 | 1u << 6, 0},
        {"X alone", 1u << 6, 0},
        {"1234", 1u << 11 | 1u << 3 | 1u << 10 | 1u << 12 | 1u << 0, 0x1234},
        {"every digit 7", 0x1FFF & ~(1u << 6), 0x7777},
    };
    // The lookup table and decode_identity must agree on every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(g_identity_table[c.field], c.squawk);
        EXPECT_EQ(decode_identity(c.field), c.squawk);
    }
    EXPECT_EQ(build_identity_table(), g_identity_table);
}
