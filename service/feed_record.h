// The feed's per-aircraft record: 204 bytes, little-endian, written byte by
// byte. The first 32 bytes are the wire record a feed batch carries; bytes
// 56-87 are the extension block sent in extended mode.
//
//   0-3   identity: flags bit 12 set -> 32-bit identifier in 0-3;
//         otherwise byte 0 is 0 and 1-3 hold the 24-bit address
//   4-5   altitude code (flags bit 15: 25-ft units)
//   6-9   latitude, 10-13 longitude: IEEE single precision, degrees
//   14-15 flags: 0-8 track, 12 32-bit identity, 13-14 vertical-rate high
//         bits, 15 altitude in 25-ft units
//   16-17 ground speed, 18-19 squawk, 20 vertical-rate code (signed)
//   21-28 callsign, 29-30 status (0 on ground, 1 no current position)
//   31    time offset within a sent batch (0 in a stored record)
//   36-43 last seen: u32 seconds, u32 microseconds
//   56-87 extension block, presence mask in 86-87
//   88    position flag: the last encode carried a new position
//   89-203 used by the special clients; the u32 at 196 starts as 3
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/bytes.h"

struct aircraft_t;

namespace feed_layout {
constexpr size_t kRecordSize = 204;
constexpr size_t kWireSize = 32;
constexpr size_t kIdentity = 0;
constexpr size_t kAltitude = 4;
constexpr size_t kLatitude = 6;
constexpr size_t kLongitude = 10;
constexpr size_t kFlags = 14;
constexpr size_t kGroundSpeed = 16;
constexpr size_t kSquawk = 18;
constexpr size_t kVerticalRate = 20;
constexpr size_t kCallsign = 21;
constexpr size_t kStatus = 29;
constexpr size_t kTimeOffset = 31;
constexpr size_t kLastSeen = 36;
constexpr size_t kExtension = 56;
constexpr size_t kExtensionSize = 32;
constexpr size_t kPositionFlag = 88;
constexpr size_t kSpecialInit = 196;  // u32, 3 in a new record

// Flags word.
constexpr uint16_t kFlagTrackMask = 0x01FF;
constexpr uint16_t kFlagIdentity32 = 0x1000;
constexpr uint16_t kFlagRateHigh = 0x6000;  // bits 13-14
constexpr uint16_t kFlagAltitude25 = 0x8000;
// Status word.
constexpr uint16_t kStatusOnGround = 0x1;
constexpr uint16_t kStatusNoPosition = 0x2;

// Extension block, as offsets into the record.
constexpr size_t kExtKind = 56;
constexpr uint16_t kExtKindFeed = 32;
constexpr size_t kExtIas = 58;
constexpr size_t kExtTas = 60;
constexpr size_t kExtMach = 62;
constexpr size_t kExtMcpAltitude = 64;
constexpr size_t kExtFmsAltitude = 66;
constexpr size_t kExtBds40Modes = 68;
constexpr size_t kExtTemperature = 69;
constexpr size_t kExtClass = 70;  // bits 0-2 source class, 3-7 category
constexpr size_t kExtWindDir = 76;
constexpr size_t kExtWindSpeed = 77;
constexpr size_t kExtNic = 78;
constexpr size_t kExtGeoAltitude = 79;
constexpr size_t kExtEmergency = 81;
constexpr size_t kExtPresence = 86;
// Presence bits.
constexpr uint16_t kHasIas = 0x1;
constexpr uint16_t kHasTas = 0x2;
constexpr uint16_t kHasMach = 0x4;
constexpr uint16_t kHasMcpAltitude = 0x8;
constexpr uint16_t kHasFmsAltitude = 0x10;
constexpr uint16_t kHasBds40Modes = 0x20;
constexpr uint16_t kHasWind = 0x800;
constexpr uint16_t kHasNic = 0x1000;
constexpr uint16_t kHasGeoAltitude = 0x2000;
constexpr uint16_t kHasTemperature = 0x4000;
}  // namespace feed_layout

struct feed_ac_record {
    uint8_t bytes[feed_layout::kRecordSize];

    // A new record: zero but for the u32 at byte 196, which is 3.
    feed_ac_record() {
        std::memset(bytes, 0, sizeof bytes);
        put_le32(bytes + feed_layout::kSpecialInit, 3);
    }

    uint16_t u16(size_t at) const { return get_le16(bytes + at); }
    void set_u16(size_t at, uint16_t v) { put_le16(bytes + at, v); }
    uint16_t flags() const { return u16(feed_layout::kFlags); }
    void set_flags(uint16_t v) { set_u16(feed_layout::kFlags, v); }
    uint16_t status() const { return u16(feed_layout::kStatus); }
    void set_status(uint16_t v) { set_u16(feed_layout::kStatus, v); }
    uint32_t identity() const;
};

// The identity of a wire record (its first 32 bytes will do).
inline uint32_t feed_record_identity(const uint8_t* wire) {
    if (get_le16(wire + feed_layout::kFlags) & feed_layout::kFlagIdentity32) return get_le32(wire);
    return static_cast<uint32_t>(wire[1]) | static_cast<uint32_t>(wire[2]) << 8 | static_cast<uint32_t>(wire[3]) << 16;
}
inline uint32_t feed_ac_record::identity() const { return feed_record_identity(bytes); }

// Field codes, shared with whoever builds records of its own.
// Altitude in feet: the code for bytes 4-5; *units25 says whether flags
// bit 15 is to be set.
uint16_t feed_altitude_code(int32_t feet, bool* units25);
// Vertical rate in feet per minute: the signed byte for byte 20 and the
// two high bits for flags bits 13-14 (0 to 3).
void feed_vertical_rate_code(int32_t fpm, uint8_t* byte, unsigned* high);
// Writes the altitude code and flags bit 15.
void feed_put_altitude(feed_ac_record& r, int32_t feet);
// Writes byte 20 and flags bits 13-14.
void feed_put_vertical_rate(feed_ac_record& r, int32_t fpm);
// Writes the track into flags bits 0-8, clearing bits 9-11 and 13-14 and
// keeping 12 and 15.
void feed_put_track(feed_ac_record& r, float degrees);

// Float to unsigned 32 bits: negative values and NaN give 0, values beyond
// the range saturate.
uint32_t feed_to_u32(double v);

// Updates r from the aircraft in place. Clears bit 1 of a's `known` when
// its position went stale, so the caller holds the aircraft map lock.
void feed_encode_aircraft(aircraft_t* a, feed_ac_record* r);
