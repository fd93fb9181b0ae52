// Builders for GPS receiver messages, written from the wire formats and
// independent of the code under test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/byte_join.h"

namespace gps_bytes {

using bytes = std::vector<uint8_t>;

// DLE id data... DLE ETX, every DLE of id and data doubled.
inline bytes tsip(const bytes& id_and_data) {
    bytes out{0x10};
    for (uint8_t b : id_and_data) {
        out.push_back(b);
        if (b == 0x10) out.push_back(0x10);
    }
    out.push_back(0x10);
    out.push_back(0x03);
    return out;
}

inline void put_be_double(bytes& p, size_t at, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 8; ++i) p[at + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
}

inline void put_be_float(bytes& p, size_t at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
}

// 0x8F-AB primary timing, offsets from the packet id.
inline bytes primary_timing(uint8_t flags, int16_t utc_offset, int year, int month, int day, int hour, int minute,
                            int second) {
    bytes p(18, 0);
    p[0] = 0x8F;
    p[1] = 0xAB;
    p[8] = static_cast<uint8_t>(static_cast<uint16_t>(utc_offset) >> 8);
    p[9] = static_cast<uint8_t>(utc_offset);
    p[10] = flags;
    p[11] = static_cast<uint8_t>(second);
    p[12] = static_cast<uint8_t>(minute);
    p[13] = static_cast<uint8_t>(hour);
    p[14] = static_cast<uint8_t>(day);
    p[15] = static_cast<uint8_t>(month);
    p[16] = static_cast<uint8_t>(year >> 8);
    p[17] = static_cast<uint8_t>(year);
    return p;
}

// 0x8F-AC supplemental timing: position in radians and metres.
inline bytes supplemental_timing(uint8_t decoding_status, uint16_t minor_alarms, double lat_rad, double lon_rad,
                                 double alt_m) {
    bytes p(69, 0);
    p[0] = 0x8F;
    p[1] = 0xAC;
    p[11] = static_cast<uint8_t>(minor_alarms >> 8);
    p[12] = static_cast<uint8_t>(minor_alarms);
    p[13] = decoding_status;
    put_be_double(p, 37, lat_rad);
    put_be_double(p, 45, lon_rad);
    put_be_double(p, 53, alt_m);
    return p;
}

inline bytes pps_characteristics(uint8_t pps_on) { return bytes{0x8F, 0x4A, pps_on, 0, 0, 0, 0, 0, 0, 0}; }

inline bytes of(const std::string& s) { return bytes(s.begin(), s.end()); }

// "$" body "*" checksum, CR LF.
inline std::string nmea(const std::string& body) {
    uint8_t x = 0;
    for (char c : body) x ^= static_cast<uint8_t>(c);
    static const char hex[] = "0123456789ABCDEF";
    return "$" + body + "*" + hex[x >> 4] + hex[x & 15] + "\r\n";
}

// A GGA sentence (body without "$" and checksum) followed by a ZDA of this
// very moment: an NMEA receiver's fix with usable time (NMEA time counts
// for 9 s).
inline bytes fix_now(const std::string& gga) {
    struct tm t;
    const time_t now = std::time(nullptr);
    gmtime_r(&now, &t);
    char zda[64];
    std::snprintf(zda, sizeof zda, "GPZDA,%02d%02d%02d.00,%02d,%02d,%04d,00,00", t.tm_hour, t.tm_min, t.tm_sec,
                  t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
    return of(nmea(gga) + nmea(zda));
}

// Sized up front and filled by index (see support/byte_join.h).
inline bytes ubx(uint8_t cls, uint8_t id, const bytes& payload) {
    const size_t n = payload.size();
    bytes out(6 + n + 2);
    out[0] = 0xB5;
    out[1] = 0x62;
    out[2] = cls;
    out[3] = id;
    out[4] = static_cast<uint8_t>(n);
    out[5] = static_cast<uint8_t>(n >> 8);
    std::copy(payload.begin(), payload.end(), out.begin() + 6);
    uint8_t a = 0, b = 0;
    for (size_t i = 2; i < 6 + n; ++i) {
        a = static_cast<uint8_t>(a + out[i]);
        b = static_cast<uint8_t>(b + a);
    }
    out[6 + n] = a;
    out[7 + n] = b;
    return out;
}

using testing_support::join;

}  // namespace gps_bytes
