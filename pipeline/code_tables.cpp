/*
 * Builds two lookup tables at compile time and decodes Mode S altitude fields with them.
 * make_gillham turns each 11-bit Mode C code into feet from a Gray-coded 500-ft count and a 100-ft
 * count within it. make_identity regroups 13 interleaved identity bits into four 3-bit digits. The
 * build_ functions return new arrays from the same generators that fill the constant tables.
 * decode_altitude chooses between a linear 25-ft encoding and the Gillham table by a flag bit,
 * reading only p[0] and p[1].
 */
#include "pipeline/code_tables.h"

namespace {

// Undoes Gray coding by XOR-ing every right shift into the value: 0b100 gives 4^2^1 = 7, and 0b111
// gives 7^3^1 = 5.
constexpr unsigned gray_to_binary(unsigned g) {
    unsigned b = g;
    while (g >>= 1) b ^= g;
    return b;
}

constexpr unsigned bit(unsigned v, int n) { return (v >> n) & 1u; }

// Index bit positions (C1 is bit 10, D4 bit 0).
enum : int { C1 = 10, A1 = 9, C2 = 8, A2 = 7, C4 = 6, A4 = 5, B1 = 4, B2 = 3, D2 = 2, B4 = 1, D4 = 0 };

constexpr std::array<int32_t, 2048> make_gillham() {
    std::array<int32_t, 2048> t{};
    for (unsigned i = 0; i < 2048; ++i) {
        t[i] = ALT_INVALID;
        unsigned c = bit(i, C1) << 2 | bit(i, C2) << 1 | bit(i, C4);
        // 100-ft code: Gray 1..5 after mapping the code 1 0 0 (7) to 5;
        // 1 1 1 (5) and 1 0 1 (6) are not Mode C codes, nor is 0 0 0.
        unsigned h = gray_to_binary(c);
        if (h == 0 || h == 5 || h == 6) continue;
        if (h == 7) h = 5;
        unsigned f = gray_to_binary(bit(i, D2) << 7 | bit(i, D4) << 6 | bit(i, A1) << 5 | bit(i, A2) << 4 |
                                    bit(i, A4) << 3 | bit(i, B1) << 2 | bit(i, B2) << 1 | bit(i, B4));
        // An odd 500-ft count runs the 100-ft count backwards, as in a reflected Gray code: f = 3
        // with h = 1 turns h into 5.
        if (f & 1) h = 6 - h;
        // Example: f = 2 with h = 3 gives 1000 + 300 - 1300 = 0 ft, the lowest entry kept; f = 0
        // with h = 1 gives -800 and stays ALT_INVALID.
        int32_t alt = static_cast<int32_t>(500 * f + 100 * h) - 1300;
        if (alt >= 0) t[i] = alt;
    }
    return t;
}

constexpr std::array<uint16_t, 8192> make_identity() {
    std::array<uint16_t, 8192> t{};
    // Field bit positions: C1 12, A1 11, C2 10, A2 9, C4 8, A4 7, X 6,
    // B1 5, D1 4, B2 3, D2 2, B4 1, D4 0.
    for (unsigned f = 0; f < 8192; ++f) {
        // Codes with X set keep the 0 of the value-initialised table.
        if (bit(f, 6)) continue;
        // Each digit takes its 4-weight bit as most significant, so A4, A2 and A1 all set give a =
        // 7, stored as 0x7000.
        unsigned a = bit(f, 7) << 2 | bit(f, 9) << 1 | bit(f, 11);
        unsigned b = bit(f, 1) << 2 | bit(f, 3) << 1 | bit(f, 5);
        unsigned c = bit(f, 8) << 2 | bit(f, 10) << 1 | bit(f, 12);
        unsigned d = bit(f, 0) << 2 | bit(f, 2) << 1 | bit(f, 4);
        t[f] = static_cast<uint16_t>(a << 12 | b << 8 | c << 4 | d);
    }
    return t;
}

}  // namespace

// Both return new arrays built by the same generators that fill the constant tables below.
std::array<int32_t, 2048> build_gillham_table() { return make_gillham(); }
std::array<uint16_t, 8192> build_identity_table() { return make_identity(); }

constexpr std::array<int32_t, 2048> g_gillham_table = make_gillham();
constexpr std::array<uint16_t, 8192> g_identity_table = make_identity();

int32_t decode_altitude(int bits, const uint8_t* p) {
    if (bits == 12) {
        // Drops the low bit of p[0], which is the flag tested next, and joins the other seven bits
        // with the top nibble of p[1] into an 11-bit index.
        unsigned n = static_cast<unsigned>((p[0] >> 1) << 4 | p[1] >> 4);
        // Flag set: linear 25-ft steps from -1000 ft, so n = 100 gives 1500 ft.
        if (p[0] & 1) return static_cast<int32_t>(n) * 25 - 1000;
        return g_gillham_table[n];
    }
    const bool m = (p[1] & 0x40) != 0, q = (p[1] & 0x10) != 0;
    if (q) {
        // Joins, in order, the 11 bits around the two flags (p[1] bits 6 and 4); n = 0 gives -1000
        // ft.
        int32_t n = (p[0] & 0x1F) << 6 | ((p[1] >> 7) & 1) << 5 | ((p[1] >> 5) & 1) << 4 | (p[1] & 0x0F);
        return n * 25 - 1000;
    }
    if (m) return ALT_INVALID;  // metric altitudes are not decoded
    // The same 11 bits index the Gillham table when neither flag is set.
    unsigned idx = static_cast<unsigned>((((p[0] & 0x1F) << 2) | (((p[1] >> 7) & 1) << 1) | ((p[1] >> 5) & 1)) << 4 |
                                         (p[1] & 0x0F));
    return g_gillham_table[idx];
}
