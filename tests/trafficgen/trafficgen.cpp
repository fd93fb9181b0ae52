/*
 * Builds Mode S and ADS-B frames bit by bit and turns them into receiver output. Each builder
 * starts from a zeroed Frame and ORs fields in with put_bits at bit offsets counted from the top
 * bit of byte 0. It finishes with put_parity, which must run last because it covers every byte
 * before the final three. Simulator moves a fleet from make_fleet along straight tracks and calls
 * the builders on per-aircraft timetables. All randomness comes from xorshift32 states, so a given
 * seed always yields the same frames.
 */
#include "trafficgen/trafficgen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace trafficgen {

namespace {

const double kPi = 3.14159265358979323846;

// State zero never changes under these shifts and XORs, which is why callers turn a zero seed into
// 1.
uint32_t next_rand(uint32_t& s) {
    // xorshift32: deterministic across platforms.
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}
// Keeps the low 24 bits and divides by 2^24, giving [0, 1) without reaching 1; 0x800000 gives 0.5.
double unit(uint32_t& s) { return (next_rand(s) & 0xFFFFFF) / double(0x1000000); }

// Stays in [0, m) for positive m even when x is negative: mod_pos(-33.9, 6) is -33.9 + 36 = 2.1.
double mod_pos(double x, double m) { return x - m * std::floor(x / m); }

// Writes `bits` bits of `value` into the frame at bit position `pos`
// (0 = most significant bit of byte 0).
void put_bits(uint8_t* b, int pos, int bits, uint32_t value) {
    // Only sets bits and never clears them, so the frame must start zeroed and each field is
    // written once; put_bits(b, 32, 5, 11) puts 01011 in the top five bits of byte 4.
    for (int i = 0; i < bits; ++i) {
        int bit = (value >> (bits - 1 - i)) & 1;
        int p = pos + i;
        if (bit) b[p / 8] |= uint8_t(0x80 >> (p % 8));
    }
}

// The last three bytes get the CRC of all earlier bytes XORed with xor_with. With 0, a CRC over
// the whole frame comes to zero; with an address, it comes to that address.
void put_parity(Frame& f, uint32_t xor_with) {
    size_t n = f.len - 3;
    uint32_t p = modes_parity(f.bytes, n) ^ xor_with;
    f.bytes[n] = uint8_t(p >> 16);
    f.bytes[n + 1] = uint8_t(p >> 8);
    f.bytes[n + 2] = uint8_t(p);
}

// Byte 0 becomes 0x8D (17 << 3 | 5) and bytes 1-3 carry the address, high byte first; the message
// bits from 32 on and the parity stay zero for the caller.
Frame es_frame(const Aircraft& a) {
    Frame f;
    f.len = 14;
    f.bytes[0] = (17 << 3) | 5;  // DF17, CA 5 (airborne)
    f.bytes[1] = uint8_t(a.icao >> 16);
    f.bytes[2] = uint8_t(a.icao >> 8);
    f.bytes[3] = uint8_t(a.icao);
    return f;
}

// A character's position in this table is its 6-bit code; '#' fills codes that have no character.
const char kCallsignChars[] = "#ABCDEFGHIJKLMNOPQRSTUVWXYZ##### ###############0123456789######";

// Characters not in the table, lower case included, get code 32; the c != '#' test keeps '#'
// itself from matching a filler slot.
uint32_t callsign_code(char c) {
    for (uint32_t i = 0; i < 64; ++i)
        if (kCallsignChars[i] == c && c != '#') return i;
    return 32;  // space
}

}  // namespace

// Long division, top bit first: each byte is XORed into bits 16-23, then eight shifts reduce by
// the generator with its x^24 term whenever bit 24 appears. Over a frame ending in its own parity
// the result is 0.
uint32_t modes_parity(const uint8_t* bytes, size_t len) {
    uint32_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= uint32_t(bytes[i]) << 16;
        for (int b = 0; b < 8; ++b) {
            crc <<= 1;
            if (crc & 0x1000000) crc ^= 0x1FFF409;
        }
    }
    return crc & 0xFFFFFF;
}

uint32_t encode_ac12(int altitude_ft) {
    // 25-ft steps from -1000 ft, masked to 11 bits; 38000 ft gives n = 1560 = 0x618, then 0xC20 |
    // 0x10 (Q) | 0x8 = 0xC38.
    uint32_t n = uint32_t((altitude_ft + 1000) / 25) & 0x7FF;
    return ((n & 0x7F0) << 1) | 0x10 | (n & 0x0F);
}

uint32_t encode_ac13(int altitude_ft) {
    uint32_t n = uint32_t((altitude_ft + 1000) / 25) & 0x7FF;
    // The upper six bits move to bits 7-12 and bit 4 of n to bit 5, leaving bit 6 (M) zero: 38000
    // ft gives 0x1800 | 0x20 | 0x10 | 0x8 = 0x1838.
    return ((n & 0x7E0) << 2) | ((n & 0x010) << 1) | 0x10 | (n & 0x0F);
}

uint32_t encode_id13(uint16_t sq) {
    // Splits the squawk into octal digits A B C D, whose bits are interleaved in the listed order;
    // bit 6 (X) stays zero.
    uint32_t a = (sq >> 9) & 7, b = (sq >> 6) & 7, c = (sq >> 3) & 7, d = sq & 7;
    auto bit = [](uint32_t digit, int weight) { return (digit >> weight) & 1u; };
    // C1 A1 C2 A2 C4 A4 X B1 D1 B2 D2 B4 D4
    return bit(c, 0) << 12 | bit(a, 0) << 11 | bit(c, 1) << 10 | bit(a, 1) << 9 | bit(c, 2) << 8 |
           bit(a, 2) << 7 | bit(b, 0) << 5 | bit(d, 0) << 4 | bit(b, 1) << 3 | bit(d, 1) << 2 |
           bit(b, 2) << 1 | bit(d, 2);
}

int cpr_nl(double lat) {
    lat = std::fabs(lat);
    if (lat >= 87.0) return 1;
    // Near zero the formula gives 59, but at exactly zero it reaches 2π/(π/30) = 60, right on a
    // floor boundary, so zero is answered directly.
    if (lat == 0) return 59;
    const double nz = 15;
    double a = 1 - std::cos(kPi / (2 * nz));
    double b = std::pow(std::cos(kPi / 180.0 * lat), 2);
    return int(std::floor(2 * kPi / std::acos(1 - a / b)));
}

// Each coordinate becomes its fraction of a zone, 6° for even and 360/59° for odd, scaled by 2^17
// and rounded. Longitude zones come from rlat, the latitude a decoder rebuilds from yz. Example,
// even 52.2572, 3.9194: 4.2572/6 × 131072 rounds to 93000, and NL 36 gives 10° zones and about
// 51372.
void encode_cpr_airborne(double lat, double lon, int odd, uint32_t* cpr_lat, uint32_t* cpr_lon) {
    const double scale = 131072.0;
    double dlat = 360.0 / (60 - odd);
    double yz = std::floor(scale * mod_pos(lat, dlat) / dlat + 0.5);
    double rlat = dlat * (yz / scale + std::floor(lat / dlat));
    int ni = cpr_nl(rlat) - odd;
    // An odd encoding where NL is 1 would give zero zones; one is the minimum.
    if (ni < 1) ni = 1;
    double dlon = 360.0 / ni;
    double xz = std::floor(scale * mod_pos(lon, dlon) / dlon + 0.5);
    *cpr_lat = uint32_t(yz) & 0x1FFFF;
    *cpr_lon = uint32_t(xz) & 0x1FFFF;
}

Frame df17_identification(const Aircraft& a) {
    Frame f = es_frame(a);
    put_bits(f.bytes, 32, 5, 4);  // TC 4: identification, category set A
    put_bits(f.bytes, 37, 3, 3);  // large aircraft
    std::string cs = a.callsign;
    // Cuts the callsign or pads it with spaces to eight characters, each becoming a 6-bit code in
    // bits 40-87.
    cs.resize(8, ' ');
    for (int i = 0; i < 8; ++i) put_bits(f.bytes, 40 + 6 * i, 6, callsign_code(cs[size_t(i)]));
    put_parity(f, 0);
    return f;
}

// Altitude fills bits 40-51, the odd flag bit 53 and the CPR values bits 54-87; bits 37-39 and 52
// stay zero. Callers alternate odd so a decoder gets pairs.
Frame df17_airborne_position(const Aircraft& a, int odd) {
    Frame f = es_frame(a);
    uint32_t clat, clon;
    encode_cpr_airborne(a.lat, a.lon, odd, &clat, &clon);
    put_bits(f.bytes, 32, 5, 11);  // TC 11: barometric altitude, NIC 8
    put_bits(f.bytes, 40, 12, encode_ac12(a.altitude_ft));
    put_bits(f.bytes, 53, 1, uint32_t(odd));
    put_bits(f.bytes, 54, 17, clat);
    put_bits(f.bytes, 71, 17, clon);
    put_parity(f, 0);
    return f;
}

// East and north speeds get separate sign bits, and their magnitudes are sent as value + 1 in 10
// bits, clamped at 1021 so that fits. Vertical rate uses 64 fpm units and 9 bits. Example: 300 kt
// on track 90 sends east 301 and north 1.
Frame df17_velocity(const Aircraft& a) {
    Frame f = es_frame(a);
    double rad = a.track_deg * kPi / 180.0;
    double vx = a.ground_speed_kt * std::sin(rad);  // east
    double vy = a.ground_speed_kt * std::cos(rad);  // north
    long ew = std::lround(std::fabs(vx)), ns = std::lround(std::fabs(vy));
    if (ew > 1021) ew = 1021;
    if (ns > 1021) ns = 1021;
    long vr = std::lround(std::fabs(double(a.vertical_rate_fpm)) / 64.0);
    if (vr > 510) vr = 510;
    put_bits(f.bytes, 32, 5, 19);
    put_bits(f.bytes, 37, 3, 1);  // subsonic ground speed
    put_bits(f.bytes, 42, 3, 0);  // NUC
    put_bits(f.bytes, 45, 1, vx < 0);
    put_bits(f.bytes, 46, 10, uint32_t(ew + 1));
    put_bits(f.bytes, 56, 1, vy < 0);
    put_bits(f.bytes, 57, 10, uint32_t(ns + 1));
    put_bits(f.bytes, 67, 1, 1);  // barometric rate
    put_bits(f.bytes, 68, 1, a.vertical_rate_fpm < 0);
    put_bits(f.bytes, 69, 9, uint32_t(vr + 1));
    put_parity(f, 0);
    return f;
}

Frame df11_all_call(const Aircraft& a) {
    Frame f;
    f.len = 7;
    // 0x5D (11 << 3 | 5); the parity carries no address, so a CRC over all seven bytes is zero.
    f.bytes[0] = (11 << 3) | 5;
    f.bytes[1] = uint8_t(a.icao >> 16);
    f.bytes[2] = uint8_t(a.icao >> 8);
    f.bytes[3] = uint8_t(a.icao);
    put_parity(f, 0);
    return f;
}

Frame df4_altitude(const Aircraft& a) {
    Frame f;
    f.len = 7;
    f.bytes[0] = (4 << 3) | 0;
    // Bits 19-31 carry AC13. The address appears only folded into the parity, so the CRC of the
    // first four bytes XORed with the last three yields it.
    put_bits(f.bytes, 19, 13, encode_ac13(a.altitude_ft));
    put_parity(f, a.icao);  // address/parity
    return f;
}

Frame df5_identity(const Aircraft& a) {
    Frame f;
    f.len = 7;
    f.bytes[0] = (5 << 3) | 0;
    put_bits(f.bytes, 19, 13, encode_id13(a.squawk));
    put_parity(f, a.icao);
    return f;
}

// Writes 0x1a, then '2' for short or '3' for long frames, six counter bytes most significant
// first, the signal byte and the payload. Every 0x1a after the type byte is doubled, and reserve
// allows for all of them doubling.
std::string beast_encode(const Frame& f) {
    std::string out;
    out.reserve(2 + 2 * (7 + f.len));
    out.push_back(0x1a);
    out.push_back(f.len == 7 ? '2' : '3');
    auto put = [&](uint8_t b) {
        out.push_back(char(b));
        if (b == 0x1a) out.push_back(char(b));
    };
    for (int i = 5; i >= 0; --i) put(uint8_t(f.ticks >> (8 * i)));
    put(f.signal);
    for (int i = 0; i < f.len; ++i) put(f.bytes[i]);
    return out;
}

std::string avr_encode(const Frame& f) {
    char buf[40];
    int n = 0;
    buf[n++] = '*';
    // At most 31 characters for a 14-byte frame, well inside buf.
    for (int i = 0; i < f.len; ++i) n += std::snprintf(buf + n, sizeof buf - size_t(n), "%02X", f.bytes[i]);
    buf[n++] = ';';
    buf[n++] = '\n';
    return std::string(buf, size_t(n));
}

std::string avr_mlat_encode(const Frame& f) {
    char buf[56];
    // The low 48 bits of the counter go out as 12 hex digits; a 14-byte frame needs 43 characters.
    int n = std::snprintf(buf, sizeof buf, "@%012llX", (unsigned long long)(f.ticks & 0xFFFFFFFFFFFFULL));
    for (int i = 0; i < f.len; ++i) n += std::snprintf(buf + n, sizeof buf - size_t(n), "%02X", f.bytes[i]);
    buf[n++] = ';';
    buf[n++] = '\n';
    return std::string(buf, size_t(n));
}

std::vector<Aircraft> make_fleet(size_t count, uint32_t seed, double clat, double clon, double radius_nm) {
    // Aircraft draw from one stream in a fixed order, so adding a draw changes every later
    // aircraft.
    uint32_t s = seed ? seed : 1;
    std::vector<Aircraft> fleet;
    fleet.reserve(count);
    static const char* airlines[] = {"KLM", "DLH", "BAW", "AFR", "SAS", "IBE", "EZY", "RYR"};
    for (size_t i = 0; i < count; ++i) {
        Aircraft a;
        // Addresses fall in 0x400001-0x7FFFFF.
        a.icao = 0x400000u + uint32_t(i * 7919 % 0x3FFFFF) + 1;
        char cs[16];
        // i = 9 gives "DLH109".
        std::snprintf(cs, sizeof cs, "%s%u", airlines[i % 8], unsigned(100 + i % 9000));
        a.callsign = cs;
        // Taking the square root spreads aircraft evenly over the disc's area instead of bunching
        // them at the centre.
        double r = radius_nm * std::sqrt(unit(s)) / 60.0;  // degrees of latitude
        double ang = 2 * kPi * unit(s);
        a.lat = clat + r * std::cos(ang);
        // Widened by 1/cos(centre latitude), since a degree of longitude shrinks away from the
        // equator.
        a.lon = clon + r * std::sin(ang) / std::cos(clat * kPi / 180.0);
        a.altitude_ft = 25 * int(40 + unit(s) * 1400);  // 1000 .. 36000 ft
        a.ground_speed_kt = 180 + unit(s) * 300;
        a.track_deg = unit(s) * 360;
        a.vertical_rate_fpm = 0;
        // 07777 keeps 12 bits, which is four octal digits.
        a.squawk = uint16_t(next_rand(s) & 07777);
        fleet.push_back(a);
    }
    return fleet;
}

// First due times are spread over one period of each kind so aircraft do not all transmit at t =
// 0.
Simulator::Simulator(std::vector<Aircraft> fleet, uint32_t seed) : fleet_(std::move(fleet)), rng_(seed ? seed : 1) {
    sched_.reserve(fleet_.size());
    for (size_t i = 0; i < fleet_.size(); ++i) {
        Schedule s;
        s.next_pos = unit(rng_) * 0.5;
        s.next_vel = unit(rng_) * 0.5;
        s.next_ident = unit(rng_) * 5.0;
        s.next_df11 = unit(rng_) * 1.0;
        s.next_surv = unit(rng_) * 1.0;
        s.odd = int(i & 1);
        sched_.push_back(s);
    }
}

void Simulator::step(double dt, std::vector<Frame>& out) {
    // Marks where this call's frames begin, so the sort below touches only them and keeps equal
    // times in generation order.
    size_t first = out.size();
    double t1 = t_ + dt;
    for (size_t i = 0; i < fleet_.size(); ++i) {
        Aircraft& a = fleet_[i];
        Schedule& s = sched_[i];
        // Aircraft move before emitting, so every frame of the interval carries the end position.
        double nm = a.ground_speed_kt * dt / 3600.0;
        double rad = a.track_deg * kPi / 180.0;
        a.lat += nm * std::cos(rad) / 60.0;
        a.lon += nm * std::sin(rad) / 60.0 / std::cos(a.lat * kPi / 180.0);
        auto emit = [&](Frame f, double when) {
            // Converts to the 12 MHz counter, so 1.5 s is 18,000,000 ticks; signal lies in
            // 0x20-0x9F.
            f.ticks = uint64_t(when * 12e6);
            f.signal = uint8_t(0x20 + (next_rand(rng_) & 0x7F));
            out.push_back(f);
        };
        // Due times advance by fixed periods, so a long dt yields several frames per kind with no
        // drift: 2 + 2 + 0.2 + 1 + 1 = 6.2 frames per aircraft per second.
        while (s.next_pos < t1) {
            emit(df17_airborne_position(a, s.odd), s.next_pos);
            s.odd ^= 1;
            s.next_pos += 0.5;
        }
        while (s.next_vel < t1) {
            emit(df17_velocity(a), s.next_vel);
            s.next_vel += 0.5;
        }
        while (s.next_ident < t1) {
            emit(df17_identification(a), s.next_ident);
            s.next_ident += 5.0;
        }
        while (s.next_df11 < t1) {
            emit(df11_all_call(a), s.next_df11);
            s.next_df11 += 1.0;
        }
        while (s.next_surv < t1) {
            // One random bit picks DF4 or DF5 for each surveillance slot.
            emit((next_rand(rng_) & 1) ? df4_altitude(a) : df5_identity(a), s.next_surv);
            s.next_surv += 1.0;
        }
    }
    // A receiver delivers frames in the order it heard them.
    std::stable_sort(out.begin() + long(first), out.end(),
                     [](const Frame& x, const Frame& y) { return x.ticks < y.ticks; });
    t_ = t1;
}

}  // namespace trafficgen
