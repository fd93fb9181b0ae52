/*
 * Tests the fixed 204-byte aircraft record encoder: the altitude, vertical-rate and track codes,
 * the saturating float conversion, whole sample records byte for byte, the write-once identity,
 * position staleness, extension rows and the class/category byte. The local read-back helpers
 * decode fields the way a wire reader would. Each code is therefore checked both against exact
 * values and by round trip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pipeline/aircraft.h"
#include "service/feed_record.h"

using namespace feed_layout;

namespace {

// Two lowercase hex digits per byte, in record order, to match the expected strings.
std::string hex(const feed_ac_record& r) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : r.bytes) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

// What a reader of the wire makes of the two codes.
int32_t read_altitude(const feed_ac_record& r) {
    // With the 25-ft flag the code counts 25-ft units, so 2520 reads 63000. Otherwise it is feet
    // plus 2000 clamped at 0, so 3000 reads 1000.
    const int32_t code = r.u16(kAltitude);
    if (r.flags() & kFlagAltitude25) return code * 25;
    return code - 2000 < 0 ? 0 : code - 2000;
}
int32_t read_rate_units(uint8_t byte, unsigned high) {
    const int32_t b = static_cast<int8_t>(byte);
    const int32_t e = static_cast<int32_t>(high);
    // The byte is the signed low part, and each high step adds 128 with the byte's sign. Byte 12
    // with high 1 reads 140; 0xF4 (-12) with high 1 reads -140.
    return b >= 0 ? b + e * 128 : b - e * 128;
}

}  // namespace

TEST(FeedRecord, NewRecordIsZeroButTheSpecialField) {
    feed_ac_record r;
    // Only the first byte of the special field is skipped. Its other three bytes must be zero
    // anyway for the little-endian 32-bit value 3.
    for (size_t i = 0; i < kRecordSize; ++i) {
        if (i == kSpecialInit) continue;
        EXPECT_EQ(r.bytes[i], 0) << i;
    }
    EXPECT_EQ(get_le32(r.bytes + kSpecialInit), 3u);
    EXPECT_EQ(sizeof r, 204u);
}

TEST(FeedRecord, AltitudeCodes) {
    const struct {
        int32_t feet;
        uint16_t code;
        bool units25;
    } cases[] = {
        {1000, 3000, false},  {0, 2000, false},      {-50, 2000, false},    {-2000000000, 2000, false},
        {62999, 64999, false}, {63000, 2520, true},  {70000, 2800, true},   {204799, 8191, true},
        {204800, 8191, true}, {300000, 8191, true},  {2147483647, 8191, true},
    };
    // Below 63000 ft the code is feet plus 2000, with negatives clamped to 2000. From 63000 ft it
    // switches to 25-ft units, so 63000 gives 2520, capped at 8191.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feet);
        // units25 is preset to the opposite answer, so the function must write it in both
        // directions.
        bool units25 = !c.units25;
        EXPECT_EQ(feed_altitude_code(c.feet, &units25), c.code);
        EXPECT_EQ(units25, c.units25);
        // Written into a record, bit 15 follows and the rest of the flags stay.
        feed_ac_record r;
        // The flags start with bit 15 opposite to the expected value and other bits 0x10FF set.
        // Afterwards only bit 15 may change.
        r.set_flags(c.units25 ? 0x10FF : 0x90FF);
        feed_put_altitude(r, c.feet);
        EXPECT_EQ(r.flags(), c.units25 ? 0x90FF : 0x10FF);
        if (c.feet >= 0 && c.feet < 204800) {
            // 25-ft units lose up to one step, so the read-back is checked within 24 ft, and only
            // where the code is not capped.
            EXPECT_NEAR(read_altitude(r), c.feet, 24);
        }
    }
}

TEST(FeedRecord, VerticalRateCodes) {
    const struct {
        int32_t fpm;
        uint8_t byte;
        unsigned high;
        int32_t units;  // read back
    } cases[] = {
        {1200, 18, 0, 18},      {-1200, 0xEE, 0, -18},   {9000, 12, 1, 140},      {-9000, 0xF4, 1, -140},
        {-16384, 0xFF, 2, -257}, {40000, 100, 3, 484},   {-31001, 0x9C, 3, -484}, {31000, 100, 3, 484},
        {-8192, 0x80, 0, -128},  {8192, 0, 1, 128},      {63, 0, 0, 0},           {-63, 0, 0, 0},
        {32767, 100, 3, 484},    {-32768, 0x9C, 3, -484},
    };
    // Rates count 64-ft/min steps truncated toward zero: 1200 gives 18 and -1200 gives -18 (byte
    // 0xEE). 9000 gives 140, stored as byte 12 with high 1. Beyond about 31000 it caps at ±484.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fpm);
        // Both outputs are prefilled with junk, so each must be written.
        uint8_t b = 0x55;
        unsigned high = 9;
        feed_vertical_rate_code(c.fpm, &b, &high);
        EXPECT_EQ(b, c.byte);
        EXPECT_EQ(high, c.high);
        EXPECT_EQ(read_rate_units(b, high), c.units);
    }
}

// Every rate within the range reads back as its 64-ft/min step, except
// that a negative step whose low seven bits are 0 reads one step lower
// (its byte is -1 so that the sign stays visible).
TEST(FeedRecord, VerticalRateReadsBackAcrossTheRange) {
    for (int32_t v = -31000; v <= 31000; ++v) {
        uint8_t b;
        unsigned high;
        feed_vertical_rate_code(v, &b, &high);
        // C++ division truncates toward zero, matching the encoder's step, so h is the expected
        // value.
        const int32_t h = v / 64;
        const int32_t back = read_rate_units(b, high);
        // For example, -16384 gives h = -256. Its byte is 0xFF with high 2, which reads -257.
        if (h < -128 && (-h & 0x7F) == 0)
            ASSERT_EQ(back, h - 1) << v;
        else
            ASSERT_EQ(back, h) << v;
    }
}

TEST(FeedRecord, TrackKeepsIdentityAndAltitudeUnitBits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float degrees;
        uint16_t track;
    } cases[] = {
        {359.7f, 359}, {0.0f, 0}, {-5.0f, 0}, {nan, 0}, {720.0f, 208}, {1e30f, 511}, {-1e30f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.degrees);
        feed_ac_record r;
        // With all flags set, the write must leave bits 0x9000 and replace the rest with the
        // track. On a zero record only the track appears.
        r.set_flags(0xFFFF);
        feed_put_track(r, c.degrees);
        EXPECT_EQ(r.flags(), 0x9000 | c.track);
        feed_ac_record z;
        feed_put_track(z, c.degrees);
        EXPECT_EQ(z.flags(), c.track);
    }
}

TEST(FeedRecord, ToUnsignedSaturates) {
    // NaN and negatives give 0, fractions truncate, and anything from 4294967295 up saturates.
    EXPECT_EQ(feed_to_u32(std::nan("")), 0u);
    EXPECT_EQ(feed_to_u32(-0.5), 0u);
    EXPECT_EQ(feed_to_u32(0.99), 0u);
    EXPECT_EQ(feed_to_u32(4294967294.5), 4294967294u);
    EXPECT_EQ(feed_to_u32(4294967295.0), 4294967295u);
    EXPECT_EQ(feed_to_u32(1e300), 4294967295u);
    EXPECT_EQ(feed_to_u32(std::numeric_limits<double>::infinity()), 4294967295u);
}

namespace {

// A 24-bit address, airborne, with a freshly updated DF17 position and no extension fields known.
aircraft_t sample_a() {
    aircraft_t a;
    a.address = 0x4840D6;
    std::memcpy(a.callsign, "KLM1023 ", 9);
    a.altitude = 37000;
    a.vertical_rate = -1216;
    a.ground_speed = 450;
    a.track = 270.4f;
    a.squawk = 0x1234;
    a.lat = 52.25;
    a.lon = 4.75;
    a.pos_df = 17;
    a.category_byte = 35;
    a.known = acbit::kAltitude | acbit::kPosition | acbit::kGroundVelocity | acbit::kTrack | acbit::kSquawk |
              acbit::kCallsign | acbit::kVerticalRate | acbit::kOnGround;
    a.updated = acbit::kPosition;
    a.last_seen = {1700000000, 250000};
    a.position_time = a.last_seen;
    return a;
}

// A 32-bit address, on the ground, with no position and every extension field known. Its 70000-ft
// altitude forces 25-ft units.
aircraft_t sample_b() {
    aircraft_t a;
    a.address = 0xA1B2C3D4;
    a.altitude = 70000;
    a.vertical_rate = 9000;
    a.ground_speed = 12;
    a.track = 123.9f;
    a.squawk = 0x7700;
    a.on_ground = 1;
    a.pos_df = 18;
    a.pos_source = 2;
    a.category_byte = 20;
    a.ias = 250;
    a.tas = 480;
    a.mach = 0.78f;
    a.mcp_altitude = 35008;
    a.fms_altitude = 35000;
    a.bds40_modes = 5;
    a.temperature = -40;
    a.wind_dir = 135;
    a.wind_speed = 40;
    a.nic = 8;
    a.geo_altitude = 70250;
    a.emergency = 3;
    a.known = acbit::kAltitude | acbit::kGroundSpeed | acbit::kTrack | acbit::kSquawk | acbit::kVerticalRate |
              acbit::kOnGround | acbit::kIas | acbit::kTas | acbit::kMach | acbit::kMcpAltitude |
              acbit::kFmsAltitude | acbit::kBds40Modes | acbit::kTemperature | acbit::kWind | acbit::kNic |
              acbit::kGeoAltitude | acbit::kEmergency;
    a.updated = acbit::kAltitude;
    a.last_seen = {1700000123, 999999};
    return a;
}

// The expected records as lowercase hex of all 204 bytes, compared whole.
const char kSampleA[] =
    "00d64048589800005142000098400e01c2013412ed4b4c4d31303233200000000000000000f1536590d00300000000000000000000000000"
    "2000000000000000000000000000a00000000000000000000000000000000000010000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000300000000000000";
const char kSampleB[] =
    "d4c3b2a1f00a00000000000000007bb00c0000770c0000000000000000030000000000007bf153653f420f00000000000000000000000000"
    "2000fa00e0010c03c088b88805d82b0000000000432808fa0a83000000003f78000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000300000000000000";

}  // namespace

TEST(FeedRecord, SampleAircraftByteForByte) {
    const struct {
        const char* legend;
        aircraft_t a;
        const char* bytes;
    } cases[] = {
        {"24-bit address, airborne, fresh DF17 position", sample_a(), kSampleA},
        {"32-bit identity, on the ground, no position, every extension row", sample_b(), kSampleB},
    };
    // Each case is taken by value, because the encoder takes a mutable aircraft.
    for (auto c : cases) {
        SCOPED_TRACE(c.legend);
        feed_ac_record r;
        feed_encode_aircraft(&c.a, &r);
        EXPECT_EQ(hex(r), c.bytes);
    }
}

// The first encode fixes the identity, and a later address is ignored. The wide flag is set when
// that first address needs more than 24 bits, as 0x10000001 does.
TEST(FeedRecord, IdentityIsWrittenOnce) {
    const struct {
        uint32_t first, later;
        const char* bytes;
        bool wide;
    } cases[] = {
        {0x4840D6, 0x123456, "00d64048", false},
        {0x81234567, 0x4840D6, "67452381", true},
        {0x10000001, 0x81234567, "01000010", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        feed_ac_record r;
        aircraft_t a = sample_a();
        a.address = c.first;
        feed_encode_aircraft(&a, &r);
        a.address = c.later;
        feed_encode_aircraft(&a, &r);
        // The first four bytes hold the identity in little-endian order.
        EXPECT_EQ(hex(r).substr(0, 8), c.bytes);
        EXPECT_EQ((r.flags() & kFlagIdentity32) != 0, c.wide);
        EXPECT_EQ(r.identity(), c.first);
        EXPECT_EQ(feed_record_identity(r.bytes), c.first);
    }
}

// A squawk-only update 60 s after the position leaves the record unchanged. At 61 s the position
// is stale: the flag is cleared, the status becomes no-position, and kPosition is removed from the
// aircraft itself.
TEST(FeedRecord, StalePositionAfterSixtySeconds) {
    const struct {
        int age;
        bool stale;
    } cases[] = {{60, false}, {61, true}, {3600, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        aircraft_t a = sample_a();
        feed_ac_record r;
        feed_encode_aircraft(&a, &r);
        const feed_ac_record before = r;
        // A squawk-only message some time later.
        a.updated = acbit::kSquawk;
        a.squawk = 0x7700;
        a.last_seen.tv_sec += c.age;
        feed_encode_aircraft(&a, &r);
        EXPECT_EQ(r.u16(kSquawk), 0x1234) << "nothing else is encoded without a new position";
        EXPECT_EQ(get_le32(r.bytes + kLastSeen), 1700000000u);
        if (c.stale) {
            EXPECT_EQ(r.bytes[kPositionFlag], 0);
            EXPECT_EQ(r.status(), kStatusNoPosition);
            EXPECT_EQ(a.known & acbit::kPosition, 0u);
        } else {
            EXPECT_EQ(0, std::memcmp(r.bytes, before.bytes, kRecordSize));
            EXPECT_NE(a.known & acbit::kPosition, 0u);
        }
    }
}

// With no position known every field is encoded, and the latitude stays 0. A later position on the
// ground sets the flag and the coordinates, and gives the on-ground status.
TEST(FeedRecord, NoPositionThenAPosition) {
    aircraft_t a = sample_a();
    a.known &= ~acbit::kPosition;
    a.updated = acbit::kAltitude;
    feed_ac_record r;
    feed_encode_aircraft(&a, &r);
    EXPECT_EQ(r.status(), kStatusNoPosition);
    EXPECT_EQ(r.bytes[kPositionFlag], 0);
    EXPECT_EQ(get_le_float(r.bytes + kLatitude), 0.0f);
    EXPECT_EQ(r.u16(kSquawk), 0x1234) << "without a position every field is encoded";

    a.known |= acbit::kPosition;
    a.updated = acbit::kPosition;
    a.on_ground = 1;
    feed_encode_aircraft(&a, &r);
    EXPECT_EQ(r.status(), kStatusOnGround);
    EXPECT_EQ(r.bytes[kPositionFlag], 1);
    EXPECT_EQ(get_le_float(r.bytes + kLatitude), 52.25f);
    EXPECT_EQ(get_le_float(r.bytes + kLongitude), 4.75f);
}

// Each case sets one extension field on sample_a, which has none, so the presence word must be
// exactly that field's bit. Worked values: mach 0.78 gives 780, geometric 37025 ft gives 1481,
// wind_dir 135 gives 67, and -56 gives 0xC8.
TEST(FeedRecord, ExtensionRows) {
    const struct {
        const char* legend;
        void (*set)(aircraft_t&);
        size_t at;
        int width;
        uint32_t value;
        uint16_t presence;
    } cases[] = {
        {"mach 0.78", [](aircraft_t& a) { a.known |= acbit::kMach; a.mach = 0.78f; }, kExtMach, 2, 780, kHasMach},
        {"negative mach", [](aircraft_t& a) { a.known |= acbit::kMach; a.mach = -0.5f; }, kExtMach, 2, 0, kHasMach},
        {"NaN mach", [](aircraft_t& a) { a.known |= acbit::kMach; a.mach = std::numeric_limits<float>::quiet_NaN(); }, kExtMach, 2, 0, kHasMach},
        {"huge mach", [](aircraft_t& a) { a.known |= acbit::kMach; a.mach = 1e20f; }, kExtMach, 2, 0xFFFF, kHasMach},
        {"wind from 270", [](aircraft_t& a) { a.known |= acbit::kWind; a.wind_dir = 135; }, kExtWindDir, 1, 67, kHasWind},
        {"wind 300 kt", [](aircraft_t& a) { a.known |= acbit::kWind; a.wind_speed = 300; }, kExtWindSpeed, 1, 255,
         kHasWind},
        {"wind 255 kt", [](aircraft_t& a) { a.known |= acbit::kWind; a.wind_speed = 255; }, kExtWindSpeed, 1, 255,
         kHasWind},
        {"geometric -100 ft", [](aircraft_t& a) { a.known |= acbit::kGeoAltitude; a.geo_altitude = -100; },
         kExtGeoAltitude, 2, 0, kHasGeoAltitude},
        {"geometric 37025 ft", [](aircraft_t& a) { a.known |= acbit::kGeoAltitude; a.geo_altitude = 37025; },
         kExtGeoAltitude, 2, 1481, kHasGeoAltitude},
        {"geometric beyond the field", [](aircraft_t& a) { a.known |= acbit::kGeoAltitude; a.geo_altitude = 2000000000; },
         kExtGeoAltitude, 2, 0xFFFF, kHasGeoAltitude},
        {"MCP 50000 ft, low 16 bits", [](aircraft_t& a) { a.known |= acbit::kMcpAltitude; a.mcp_altitude = 70000; },
         kExtMcpAltitude, 2, 70000 & 0xFFFF, kHasMcpAltitude},
        {"temperature -56", [](aircraft_t& a) { a.known |= acbit::kTemperature; a.temperature = -56; },
         kExtTemperature, 1, 0xC8, kHasTemperature},
        {"emergency has no presence bit", [](aircraft_t& a) { a.known |= acbit::kEmergency; a.emergency = 0xFF; },
         kExtEmergency, 1, 0xFF, 0},
        {"nic", [](aircraft_t& a) { a.known |= acbit::kNic; a.nic = 7; }, kExtNic, 1, 7, kHasNic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        aircraft_t a = sample_a();
        c.set(a);
        feed_ac_record r;
        feed_encode_aircraft(&a, &r);
        // Width 2 reads a 16-bit field; otherwise a single byte.
        const uint32_t got = c.width == 2 ? r.u16(c.at) : r.bytes[c.at];
        EXPECT_EQ(got, c.value);
        EXPECT_EQ(r.u16(kExtPresence), c.presence);
        EXPECT_EQ(r.u16(kExtKind), kExtKindFeed);
    }
}

// Losing the known bit clears only the presence bit. The field's last value, 280, stays in the
// record.
TEST(FeedRecord, ExtensionValueStaysWhenNoLongerPresent) {
    aircraft_t a = sample_a();
    a.known |= acbit::kIas;
    a.ias = 280;
    feed_ac_record r;
    feed_encode_aircraft(&a, &r);
    EXPECT_EQ(r.u16(kExtPresence), kHasIas);
    a.known &= ~acbit::kIas;
    feed_encode_aircraft(&a, &r);
    EXPECT_EQ(r.u16(kExtPresence), 0);
    EXPECT_EQ(r.u16(kExtIas), 280);
}

// The low three bits come from the position source: DF18 with CF 0-1 gives 2, CF 2-5 gives 3, CF
// 6-7 gives 4, and any other DF gives 0. A category above 15 adds (category - 15) << 3, so 39
// gives 24 << 3.
TEST(FeedRecord, SourceClassAndCategory) {
    const struct {
        int df, cf;
        uint8_t category;
        uint8_t byte70;
    } cases[] = {
        {18, 0, 0, 2},  {18, 1, 0, 2},   {18, 2, 0, 3},   {18, 5, 0, 3},     {18, 7, 0, 4}, {18, 6, 0, 4},
        {17, 0, 0, 0},  {0, 2, 0, 0},    {17, 0, 16, 1 << 3}, {17, 0, 39, 24 << 3}, {18, 2, 24, 3 | 9 << 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "DF" << c.df << " CF " << c.cf << " category " << int(c.category));
        aircraft_t a = sample_a();
        a.pos_df = static_cast<uint8_t>(c.df);
        a.pos_source = static_cast<uint8_t>(c.cf);
        a.category_byte = c.category;
        feed_ac_record r;
        feed_encode_aircraft(&a, &r);
        EXPECT_EQ(r.bytes[kExtClass], c.byte70);
    }
    // A category byte of 15 or less leaves the category bits as they were.
    aircraft_t a = sample_a();
    a.category_byte = 35;
    feed_ac_record r;
    feed_encode_aircraft(&a, &r);
    a.category_byte = 15;
    a.pos_df = 18;
    feed_encode_aircraft(&a, &r);
    // The category bits keep 20 from byte 35, while the class bits become 2 from DF18.
    EXPECT_EQ(r.bytes[kExtClass], 20 << 3 | 2);
}
