// Altitude and identity codes of Mode S replies and extended squitters.
// Both lookup tables are computed at compile time and only read afterwards.
#pragma once

#include <array>
#include <cstdint>

// Result for an altitude that cannot be decoded (0xAAAAAAAA as int32).
constexpr int32_t ALT_INVALID = static_cast<int32_t>(0xAAAAAAAAu);

// Gillham (Mode C) altitudes in feet, indexed by C1 A1 C2 A2 C4 A4 B1 B2 D2
// B4 D4 (C1 most significant); ALT_INVALID for illegal codes and for the
// codes below 0 ft.
std::array<int32_t, 2048> build_gillham_table();
// Squawks (four octal digits as hex nibbles) indexed by the 13-bit identity
// field C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4; 0 where X is set.
std::array<uint16_t, 8192> build_identity_table();

extern const std::array<int32_t, 2048> g_gillham_table;
extern const std::array<uint16_t, 8192> g_identity_table;

// bits 12: p points at ME byte 1 (b[5]) of an airborne position (AC12);
// anything else: p points at b[2] of a surveillance reply (AC13).
// Reads p[0] and p[1] only.
int32_t decode_altitude(int bits, const uint8_t* p);

// The identity field of DF 5/21 (b[2..3]) or of an aircraft status message.
inline uint16_t decode_identity(uint32_t field13) { return g_identity_table[field13 & 0x1FFF]; }
