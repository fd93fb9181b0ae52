// Frames and a decoder for the decoder tests: extended squitters composed
// field by field, CPR encoding of a position, and a decoder whose program
// clock the test sets.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "modes_golden.h"
#include "pipeline/cpr.h"
#include "pipeline/decoder.h"
#include "pipeline/modes_message.h"

namespace decoder_test {

inline int64_t& test_clock() {
    static int64_t t = 1700000000;
    return t;
}


struct Decoder : cDecoder {
    Decoder() : cDecoder(BDSGuesserFactory().create(), [] { return test_clock(); }) {}
};

// A record as the map creates it: zero but its address.
inline aircraft_t new_record(uint32_t addr) {
    aircraft_t a;
    a.address = addr;
    return a;
}

inline modes_message_t msg(const std::string& hex, int32_t t = 1700000000) {
    modes_message_t m;
    auto b = golden::from_hex(hex);
    m.modes_copy_frame(b.data(), static_cast<int>(b.size()));
    m.rx_sec = t;
    return m;
}

inline modes_message_t es(const uint8_t me[7], int32_t t = 1700000000, uint32_t addr = 0xABCDEF, int df = 17) {
    modes_message_t m;
    m.data[0] = static_cast<uint8_t>(df << 3 | 5);
    m.data[1] = static_cast<uint8_t>(addr >> 16);
    m.data[2] = static_cast<uint8_t>(addr >> 8);
    m.data[3] = static_cast<uint8_t>(addr);
    for (int i = 0; i < 7; ++i) m.data[4 + i] = me[i];
    m.rx_sec = t;
    return m;
}

struct cpr_fields_t {
    int lat, lon;
};

// Standard airborne (or surface) CPR encoding of a position.
inline cpr_fields_t cpr_encode(double lat, double lon, int f, bool surface = false) {
    const double span = surface ? 90.0 : 360.0;
    const double dlat = span / (60 - f);
    const double yz = std::floor(131072.0 * cpr_mod(lat, dlat) / dlat + 0.5);
    const double rlat = dlat * (yz / 131072.0 + std::floor(lat / dlat));
    int ni = cpr_nl(rlat) - f;
    if (ni < 1) ni = 1;
    const double dlon = span / ni;
    const double xz = std::floor(131072.0 * cpr_mod(lon, dlon) / dlon + 0.5);
    return {static_cast<int>(yz) & 0x1FFFF, static_cast<int>(xz) & 0x1FFFF};
}

// ME of an airborne position (tc 11 by default) at an altitude (Q = 1).
inline void airborne_me(uint8_t me[7], double lat, double lon, int f, int feet = 38000, int tc = 11) {
    const cpr_fields_t c = cpr_encode(lat, lon, f);
    const unsigned n = static_cast<unsigned>((feet + 1000) / 25);
    const unsigned ac = (n >> 4) << 5 | 1u << 4 | (n & 15);  // Q bit after the 7 high bits
    me[0] = static_cast<uint8_t>(tc << 3);
    me[1] = static_cast<uint8_t>(ac >> 4);
    me[2] = static_cast<uint8_t>((ac & 15) << 4 | f << 2 | c.lat >> 15);
    me[3] = static_cast<uint8_t>(c.lat >> 7);
    me[4] = static_cast<uint8_t>((c.lat & 0x7F) << 1 | c.lon >> 16);
    me[5] = static_cast<uint8_t>(c.lon >> 8);
    me[6] = static_cast<uint8_t>(c.lon);
}

// ME of a surface position (tc 7) with movement and track fields.
inline void surface_me(uint8_t me[7], double lat, double lon, int f, int mv = 0, int track_status = 0, int track = 0,
                       int tc = 7) {
    const cpr_fields_t c = cpr_encode(lat, lon, f, true);
    me[0] = static_cast<uint8_t>(tc << 3 | mv >> 4);
    me[1] = static_cast<uint8_t>((mv & 15) << 4 | track_status << 3 | track >> 4);
    me[2] = static_cast<uint8_t>((track & 15) << 4 | f << 2 | c.lat >> 15);
    me[3] = static_cast<uint8_t>(c.lat >> 7);
    me[4] = static_cast<uint8_t>((c.lat & 0x7F) << 1 | c.lon >> 16);
    me[5] = static_cast<uint8_t>(c.lon >> 8);
    me[6] = static_cast<uint8_t>(c.lon);
}

}  // namespace decoder_test
