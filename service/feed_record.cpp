/*
 * Encodes one tracked aircraft into its 204-byte feed record, updating the record in place on each
 * call. feed_encode_aircraft is the entry point. It decides from the position's freshness whether
 * to touch the record at all, writes the identity once, and refreshes the core fields through the
 * altitude, vertical-rate and track helpers, which all share the flags word. It then rewrites the
 * extension block and the last-seen time. The helpers keep their flag bits apart by masking, but
 * feed_put_track clears bits 13-14, so the order in which they are called matters.
 */
#include "service/feed_record.h"

#include <cmath>

#include "pipeline/aircraft.h"

using namespace feed_layout;

// Truncates toward zero: 359.7 gives 359, and anything from 4294967295 up gives the maximum.
uint32_t feed_to_u32(double v) {
    // The comparisons are false for NaN, which therefore gives 0.
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

uint16_t feed_altitude_code(int32_t feet, bool* units25) {
    // Up to 62999 ft the code is feet plus 2000, with negatives floored to 2000. So 35000 ft gives
    // 37000, -500 ft gives 2000, and 62999 gives 64999, still within 16 bits.
    if (feet <= 62999) {
        *units25 = false;
        return static_cast<uint16_t>(feet > 0 ? feet + 2000 : 2000);
    }
    *units25 = true;
    // Higher altitudes switch to 25-ft units: 63000 ft gives 2520, capped at 0x1FFF from 204800 ft
    // up.
    return static_cast<uint16_t>(feet >= 204800 ? 0x1FFF : feet / 25);
}

void feed_vertical_rate_code(int32_t fpm, uint8_t* byte, unsigned* high) {
    // Beyond ±31000 fpm the code is that of ±31000 itself: 31000/64 is 484, which is high 3 with
    // low 100.
    if (fpm > 31000 || fpm < -31000) {
        *byte = static_cast<uint8_t>(fpm > 0 ? 100 : -100);
        *high = 3;
        return;
    }
    // Division truncates toward zero: 1500 fpm gives 23, which fits the byte alone, and -1500
    // gives -23.
    const int32_t h = fpm / 64;
    if (h >= -128 && h <= 127) {
        *byte = static_cast<uint8_t>(h);
        *high = 0;
        return;
    }
    // Larger rates split the magnitude into seven low bits and two high bits. 10000 fpm gives 156,
    // which is high 1 and byte 28; -10000 gives high 1 and byte -28.
    const int32_t m = h < 0 ? -h : h;
    *high = static_cast<unsigned>(m >> 7) & 3;
    const int32_t low = m & 0x7F;
    // A negative rate whose low bits are all 0 still has to read as
    // negative, so it goes out as -1.
    *byte = static_cast<uint8_t>(h > 0 ? low : (low != 0 ? -low : -1));
}

void feed_put_altitude(feed_ac_record& r, int32_t feet) {
    bool units25;
    r.set_u16(kAltitude, feed_altitude_code(feet, &units25));
    const uint16_t f = r.flags();
    r.set_flags(units25 ? static_cast<uint16_t>(f | kFlagAltitude25) : static_cast<uint16_t>(f & ~kFlagAltitude25));
}

void feed_put_vertical_rate(feed_ac_record& r, int32_t fpm) {
    uint8_t b;
    unsigned high;
    feed_vertical_rate_code(fpm, &b, &high);
    r.bytes[kVerticalRate] = b;
    // high is at most 3, so shifting it by 13 lands only in bits 13-14.
    r.set_flags(static_cast<uint16_t>((r.flags() & ~kFlagRateHigh) | (high << 13)));
}

void feed_put_track(feed_ac_record& r, float degrees) {
    const uint32_t t = feed_to_u32(degrees);
    // A track of 360 still fits the nine bits; a negative or NaN track becomes 0 through
    // feed_to_u32.
    r.set_flags(static_cast<uint16_t>((r.flags() & (kFlagIdentity32 | kFlagAltitude25)) | (t & kFlagTrackMask)));
}

namespace {

// Bits 0-2 of byte 70: what kind of source the last position came from.
uint8_t source_class(const aircraft_t& a) {
    if (a.pos_df != 18) return 0;
    switch (a.pos_source) {
    case 0:
    case 1:
        return 2;
    case 2:
    case 5:
        return 3;
    default:
        return 4;
    }
}

void put_extension(const aircraft_t& a, feed_ac_record& r) {
    uint8_t* b = r.bytes;
    const uint64_t k = a.known;
    // The presence mask is rebuilt from nothing on each call. A field not known this time loses
    // its bit, even though its old bytes stay in the record.
    uint16_t present = 0;
    r.set_u16(kExtKind, kExtKindFeed);
    // Bits 3-7 are kept and the low three take the source class. A category byte above 15 then
    // replaces bits 3-7 with its excess: 20 gives 5, which is stored as 40 plus the class.
    uint8_t cls = static_cast<uint8_t>((b[kExtClass] & 0xF8) | source_class(a));
    if (a.category_byte > 15) cls = static_cast<uint8_t>((cls & 0x07) | ((a.category_byte - 15) & 0x1F) << 3);
    b[kExtClass] = cls;
    if (k & acbit::kIas) {
        r.set_u16(kExtIas, static_cast<uint16_t>(a.ias));
        present |= kHasIas;
    }
    if (k & acbit::kTas) {
        r.set_u16(kExtTas, static_cast<uint16_t>(a.tas));
        present |= kHasTas;
    }
    if (k & acbit::kMach) {
        // In single precision, where 0.78 times 1000 is exactly 780.
        r.set_u16(kExtMach, static_cast<uint16_t>(feed_to_u32(a.mach * 1000.0f)));
        present |= kHasMach;
    }
    if (k & acbit::kMcpAltitude) {
        r.set_u16(kExtMcpAltitude, static_cast<uint16_t>(a.mcp_altitude));
        present |= kHasMcpAltitude;
    }
    if (k & acbit::kFmsAltitude) {
        r.set_u16(kExtFmsAltitude, static_cast<uint16_t>(a.fms_altitude));
        present |= kHasFmsAltitude;
    }
    if (k & acbit::kBds40Modes) {
        b[kExtBds40Modes] = a.bds40_modes;
        present |= kHasBds40Modes;
    }
    if (k & acbit::kTemperature) {
        b[kExtTemperature] = static_cast<uint8_t>(a.temperature);
        present |= kHasTemperature;
    }
    if (k & acbit::kWind) {
        // Halving fits 0-359 degrees into a byte; speeds above 255 are capped.
        b[kExtWindDir] = static_cast<uint8_t>(a.wind_dir / 2);
        b[kExtWindSpeed] = static_cast<uint8_t>(a.wind_speed > 255 ? 255 : a.wind_speed);
        present |= kHasWind;
    }
    if (k & acbit::kNic) {
        b[kExtNic] = a.nic;
        present |= kHasNic;
    }
    if (k & acbit::kGeoAltitude) {
        // A negative height taken as unsigned would read back as hundreds
        // of thousands of feet; the field holds 0 to 65535 units.
        const int32_t units = a.geo_altitude > 0 ? a.geo_altitude / 25 : 0;
        // 37000 ft gives 1480 units; from 1638375 ft up the field saturates.
        r.set_u16(kExtGeoAltitude, static_cast<uint16_t>(units > 0xFFFF ? 0xFFFF : units));
        present |= kHasGeoAltitude;
    }
    // Emergency sets no presence bit; bit 7 of its own byte marks it, and the code keeps only its
    // low seven bits.
    if (k & acbit::kEmergency) b[kExtEmergency] = static_cast<uint8_t>((a.emergency & 0x7F) | 0x80);
    r.set_u16(kExtPresence, present);
}

}  // namespace

void feed_encode_aircraft(aircraft_t* ap, feed_ac_record* rp) {
    aircraft_t& a = *ap;
    feed_ac_record& r = *rp;
    uint8_t* b = r.bytes;

    // A known position is encoded again only by messages that carry a new
    // one; a position that has not been renewed for a minute is dropped.
    if (a.known & acbit::kPosition) {
        if (!(a.updated & acbit::kPosition)) {
            const int64_t age = static_cast<int64_t>(a.last_seen.tv_sec) - a.position_time.tv_sec;
            if (age > 60) {
                b[kPositionFlag] = 0;
                a.known &= ~acbit::kPosition;
                r.set_status(static_cast<uint16_t>(r.status() | kStatusNoPosition));
            }
            // Stale or not, this return skips every other field, including the extension block and
            // the last-seen time.
            return;
        }
    } else {
        r.set_status(static_cast<uint16_t>(r.status() | kStatusNoPosition));
    }

    // The identity is written only while it reads 0, so the first encode fixes it. An address with
    // any of its top eight bits set needs the 32-bit form; 0x4840D6 goes out as bytes 00 D6 40 48.
    if (r.identity() == 0) {
        if (a.address & 0xFF000000u) {
            put_le32(b + kIdentity, a.address);
            r.set_flags(static_cast<uint16_t>(r.flags() | kFlagIdentity32));
        } else {
            b[kIdentity] = 0;
            b[kIdentity + 1] = static_cast<uint8_t>(a.address);
            b[kIdentity + 2] = static_cast<uint8_t>(a.address >> 8);
            b[kIdentity + 3] = static_cast<uint8_t>(a.address >> 16);
            r.set_flags(static_cast<uint16_t>(r.flags() & ~kFlagIdentity32));
        }
    }
    if (a.known & acbit::kCallsign) std::memcpy(b + kCallsign, a.callsign, 8);
    const uint16_t st = r.status();
    r.set_status(a.on_ground ? static_cast<uint16_t>(st | kStatusOnGround) : static_cast<uint16_t>(st & ~kStatusOnGround));
    // Track is written before vertical rate because feed_put_track clears flags bits 13-14. If it
    // came after, it would wipe the high rate bits.
    if (a.known & acbit::kTrack) feed_put_track(r, a.track);
    if (a.known & (acbit::kGroundVelocity | acbit::kGroundSpeed)) r.set_u16(kGroundSpeed, a.ground_speed);
    if (a.known & acbit::kSquawk) r.set_u16(kSquawk, a.squawk);
    if (a.known & acbit::kVerticalRate) feed_put_vertical_rate(r, a.vertical_rate);
    if (a.known & acbit::kAltitude) feed_put_altitude(r, a.altitude);
    // Only a newly received position is written, and only that clears the no-position status bit.
    if (a.updated & acbit::kPosition) {
        b[kPositionFlag] = 1;
        put_le_float(b + kLatitude, static_cast<float>(a.lat));
        put_le_float(b + kLongitude, static_cast<float>(a.lon));
        r.set_status(static_cast<uint16_t>(r.status() & ~kStatusNoPosition));
    }
    put_extension(a, r);
    // Both time values are truncated to 32 bits.
    put_le32(b + kLastSeen, static_cast<uint32_t>(a.last_seen.tv_sec));
    put_le32(b + kLastSeen + 4, static_cast<uint32_t>(a.last_seen.tv_usec));
}
