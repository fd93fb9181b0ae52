// Mode S parity: the 24-bit CRC of ICAO Annex 10 Vol. IV, generator
// x^24 + 0xFFF409, zero initial register, no final inversion, bits taken
// most significant first. The receiver drivers check or strip it on every
// frame, so it runs byte-at-a-time from a table built at compile time.
#pragma once

#include <cstdint>

class modes_message_t;

namespace modes_crc_detail {

constexpr uint32_t kGenerator = 0xFFF409;

// Each entry is the register after one byte, held in the top 24 bits of
// a 32-bit word: the loop then needs no mask, as the bits shifted out are
// simply lost.
struct table_t {
    uint32_t v[256];
};

constexpr table_t make_table() {
    table_t t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t reg = i << 16;
        for (int b = 0; b < 8; ++b)
            reg = (reg & 0x800000) ? ((reg << 1) ^ kGenerator) & 0xFFFFFF : (reg << 1) & 0xFFFFFF;
        t.v[i] = reg << 8;
    }
    return t;
}

inline constexpr table_t kTable = make_table();

}  // namespace modes_crc_detail

// Parity of the first n bytes of a frame.
inline uint32_t modes_parity(const uint8_t* bytes, int n) {
    uint32_t reg = 0;
    for (int i = 0; i < n; ++i) reg = (reg << 8) ^ modes_crc_detail::kTable.v[(reg >> 24) ^ bytes[i]];
    return reg >> 8;
}

// Parity of bytes 0..10 equals bytes 11..13 (112-bit frame).
bool modes_long_parity_ok(const uint8_t* frame);
// Parity of bytes 0..3 equals bytes 4..6 (56-bit frame).
bool modes_short_parity_ok(const uint8_t* frame);
// bits is 56 or 112: XORs the parity of the first bits - 24 bits into the
// last three bytes. Any other length leaves the frame alone.
void modes_apply_parity(uint8_t* frame, int bits);
// Shifts an n-byte buffer left by one bit; returns the bit shifted out.
int shift_bytes_left(uint8_t* buffer, int n);

// Why the receiver drivers keep or drop a Mode-S frame.
enum class frame_verdict : uint8_t {
    kept,
    unused_df,   // a downlink format this system does not use
    bad_length,  // byte count does not match the format's frame length
    bad_crc,     // DF11/17/18/19 whose parity does not check
};

// The downlink-format rules of the Beast/AVR drivers for a received frame of
// len message bytes. DF 0, 4, 5, 16, 20, 21 and 24 get their parity XORed
// into the parity field in place (so `frame` then carries the interrogated
// address, and so does whatever the caller re-sends from it); a kept frame
// is copied into out->data, where a DF11 reply's parity field reads 0.
frame_verdict modes_accept_frame(uint8_t* frame, int len, bool crc_check, modes_message_t* out);
