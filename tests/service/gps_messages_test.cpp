// What the GPS client takes from TSIP packets, NMEA sentences and UBX
// frames, fed as the receiver sends them (no socket: requests go nowhere).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gps_bytes.h"
#include "service/gps_client.h"
#include "service/gps_time.h"

namespace {

using gps_bytes::bytes;

// Tests a cGps client by feeding it byte streams built with the gps_bytes helpers, through
// take_bytes or, for single UBX frames, parse_ubx, and then reading its public fields. The fixture
// swaps the client's wall clock for fake_clock over g_now, so lapses and request intervals move
// only when a test adds seconds. It also swaps the time callback for record_time, which keeps
// every call with its struct tm and client pointer. Tests that feed NMEA or UBX set protocol to 1;
// the TSIP tests leave it as constructed.
time_t g_now = 1000000;
// Returns g_now; tests step it by hand across the client's 5, 10, 15 and 120 second limits.
time_t fake_clock() { return g_now; }

// One recorded time callback; the struct tm is stored by value, so later changes to the client's
// own time cannot alter it.
struct call_t {
    struct tm t;
    cGps* client;
};
// Grows with every callback; SetUp empties it, and table-driven tests also clear it per row where
// they count calls.
std::vector<call_t> g_calls;
void record_time(struct tm* t, cGps* client) { g_calls.push_back({*t, client}); }

constexpr double kPi = 3.14159265358979323846;

// Takes the calendar as people write it and checks struct tm's offsets: 2017-04-13 must appear as
// tm_year 117 and tm_mon 3. tm_isdst must be 0.
void expect_calendar(const struct tm& t, int year, int month, int day, int hour, int minute, int second) {
    EXPECT_EQ(t.tm_year, year - 1900);
    EXPECT_EQ(t.tm_mon, month - 1);
    EXPECT_EQ(t.tm_mday, day);
    EXPECT_EQ(t.tm_hour, hour);
    EXPECT_EQ(t.tm_min, minute);
    EXPECT_EQ(t.tm_sec, second);
    EXPECT_EQ(t.tm_isdst, 0);
}

class GpsMessages : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so gps starts from its constructor each time; only
    // the globals need resetting here.
    void SetUp() override {
        g_now = 1000000;
        g_calls.clear();
        gps.wall_clock = fake_clock;
        gps.time_callback = record_time;
    }
    // A new scanner on every call: a sentence or frame cut across two feed calls would be lost, so
    // each helper below sends whole messages.
    void feed(const bytes& b) {
        nmea_ubx_scanner_t scanner;
        gps.take_bytes(b.data(), b.size(), scanner);
    }
    // tsip frames an id-plus-data body as a TSIP packet; nmea frames a sentence body with
    // gps_bytes::nmea; nmea_raw sends a line exactly as given, so tests can supply bad checksums
    // or cut lines.
    void tsip(const bytes& id_and_data) { feed(gps_bytes::tsip(id_and_data)); }
    void nmea(const std::string& body) { feed(gps_bytes::of(gps_bytes::nmea(body))); }
    void nmea_raw(const std::string& line) { feed(gps_bytes::of(line)); }
    // A good TSIP position and time: what has_time needs.
    void tsip_fix(uint8_t flags = 0x03) {
        // Order matters: the PPS reply counts only after a primary timing packet, and has_time
        // also needs the position from supplemental timing.
        tsip(gps_bytes::primary_timing(flags, 18, 2017, 4, 13, 12, 34, 56));
        tsip(gps_bytes::supplemental_timing(0, 0, 0.5, -0.25, 123.4));
        tsip(gps_bytes::pps_characteristics(1));
    }

    cGps gps;
};

TEST_F(GpsMessages, PrimaryTimingSetsTimeOffsetAndCallsBack) {
    struct row_t {
        const char* legend;
        uint8_t flags;
        int16_t offset;
        int32_t utc_offset;
        int32_t is_utc;
    };
    // Bit 0 of the flags marks UTC. With 0x03 the times are already UTC, so utc_offset_seconds is
    // 0 even though the packet carries 18. With 0x02 or 0x00 the packet's offset is reported,
    // negative ones included.
    const row_t rows[] = {
        {"UTC times", 0x03, 18, 0, 1},
        {"GPS times", 0x02, 18, 18, 0},
        {"negative offset", 0x00, -5, -5, 0},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.legend);
        g_calls.clear();
        tsip(gps_bytes::primary_timing(r.flags, r.offset, 2017, 4, 13, 12, 34, 56));
        EXPECT_TRUE(gps.primary_timing_seen);
        EXPECT_EQ(gps.utc_offset_seconds(), r.utc_offset);
        EXPECT_EQ(gps.time_is_utc, r.is_utc);
        EXPECT_EQ(gps.timing_flags, r.flags);
        // Every accepted primary timing packet gives exactly one callback, UTC or not, with the
        // client's own address.
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].client, &gps);
        expect_calendar(g_calls[0].t, 2017, 4, 13, 12, 34, 56);
        EXPECT_STREQ(gps.time_text(), "12:34:56");
    }
}

TEST_F(GpsMessages, TsipHasTimeNeedsPpsAfterPrimaryTimingAndAPosition) {
    // A PPS reply before any primary timing is not remembered: after the timing packet and a
    // position, has_time still needs a PPS reply with its flag at 1.
    tsip(gps_bytes::pps_characteristics(1));
    EXPECT_FALSE(gps.time_ready) << "PPS before any primary timing";
    tsip(gps_bytes::primary_timing(0x03, 18, 2017, 4, 13, 12, 34, 56));
    tsip(gps_bytes::supplemental_timing(0, 0, 0.5, -0.25, 123.4));
    EXPECT_FALSE(gps.has_time());
    tsip(gps_bytes::pps_characteristics(0));
    EXPECT_FALSE(gps.has_time());
    tsip(gps_bytes::pps_characteristics(1));
    EXPECT_TRUE(gps.has_time());
    struct tm t;
    EXPECT_TRUE(gps.get_time(&t));
    EXPECT_EQ(t.tm_min, 34);

    struct row_t {
        const char* legend;
        uint8_t flags;
        bool has_time;
    };
    // Each row resends PPS after the timing packet, so has_time depends on the flags alone. Bit 2
    // (0x05) and bit 4 (0x11) each block usable time even with bit 0 set.
    const row_t rows[] = {
        {"UTC, time set", 0x01, true},
        {"time not set (bit 2)", 0x05, false},
        {"time from user (bit 4)", 0x11, false},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.legend);
        tsip(gps_bytes::primary_timing(r.flags, 18, 2017, 4, 13, 12, 34, 56));
        tsip(gps_bytes::pps_characteristics(1));
        EXPECT_EQ(gps.has_time(), r.has_time);
    }
}

TEST_F(GpsMessages, SupplementalTimingPositionAndItsLapse) {
    tsip(gps_bytes::supplemental_timing(0, 0, 0.5, -0.25, 123.4));
    double lat = 0, lon = 0, alt = 0;
    ASSERT_TRUE(gps.get_position(&lat, &lon, &alt));
    // The packet carries radians: 0.5 rad becomes 28.6479 degrees and -0.25 becomes -14.3239.
    // Altitude is taken as it is.
    EXPECT_DOUBLE_EQ(lat, 0.5 * 180 / kPi);
    EXPECT_DOUBLE_EQ(lon, -0.25 * 180 / kPi);
    EXPECT_DOUBLE_EQ(alt, 123.4);
    EXPECT_EQ(gps.decoding_status, "doing fixes");
    EXPECT_TRUE(gps.antenna_present);
    EXPECT_FALSE(gps.antenna_shorted);

    // Without fixes the last position holds for 5 seconds.
    g_now += 5;
    // Status 8 carries no usable position, yet at exactly 5 s after the last good fix the old
    // position is still returned. At 6 s it has lapsed.
    tsip(gps_bytes::supplemental_timing(8, 0, 0.1, 0.1, 1));
    EXPECT_TRUE(gps.get_position(&lat, &lon, &alt));
    EXPECT_DOUBLE_EQ(lat, 0.5 * 180 / kPi);
    EXPECT_EQ(gps.decoding_status, "no useable sats");
    g_now += 1;
    tsip(gps_bytes::supplemental_timing(8, 0, 0.1, 0.1, 1));
    EXPECT_FALSE(gps.get_position(&lat, &lon, &alt));
}

TEST_F(GpsMessages, SupplementalTimingAlarms) {
    struct row_t {
        const char* legend;
        uint8_t status;
        uint16_t alarms;
        bool position_valid;
        bool present;
        bool shorted;
    };
    // Each row first sends a good fix, so position_valid starts true. Alarm bit 1 (0x0002) means
    // no antenna and bit 2 (0x0004) a short; either drops the position. 0x0200 keeps the earlier
    // fix within its 5 s hold. Bits 0 and 3 (0x0009) change nothing.
    const row_t rows[] = {
        {"good fix", 0, 0x0000, true, true, false},
        {"antenna open", 0, 0x0002, false, false, false},
        {"antenna shorted", 0, 0x0004, false, true, true},
        {"position questionable within 5 s keeps", 0, 0x0200, true, true, false},
        {"no fix and antenna open", 1, 0x0002, false, false, false},
        {"other alarms are no matter", 0, 0x0009, true, true, false},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.legend);
        tsip(gps_bytes::supplemental_timing(0, 0, 0.5, 0.5, 1));  // good position first
        tsip(gps_bytes::supplemental_timing(r.status, r.alarms, 0.7, 0.7, 2));
        EXPECT_EQ(gps.position_valid, r.position_valid);
        EXPECT_EQ(gps.antenna_present, r.present);
        EXPECT_EQ(gps.antenna_shorted, r.shorted);
    }
}

TEST_F(GpsMessages, DecodingStatusTexts) {
    // Codes 0, 1, 3 and 8 to 12 have texts; gaps such as 2 and 13, and anything above 12, read
    // "unknown".
    const std::pair<uint8_t, const char*> rows[] = {
        {0, "doing fixes"},       {1, "don't have GPS time"}, {2, "unknown"},
        {3, "PDOP is too high"},  {8, "no useable sats"},     {9, "only 1 useable sat"},
        {10, "only 2 useable sat"}, {11, "only 3 useable sat"}, {12, "the chosen sat is unusable"},
        {13, "unknown"},          {255, "unknown"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.second);
        tsip(gps_bytes::supplemental_timing(r.first, 0, 0, 0, 0));
        EXPECT_EQ(gps.decoding_status, r.second);
    }
}

TEST_F(GpsMessages, RequestTimesFollowTheirIntervals) {
    tsip(gps_bytes::primary_timing(0x03, 0, 2020, 1, 1, 0, 0, 0));
    // The first packet of either timing kind sends a PPS request at once.
    EXPECT_EQ(gps.last_pps_request, g_now);  // 0 at construction: due at once
    const time_t first = g_now;
    g_now += 15;
    // 15 s after the last request a new one is not yet due; at 16 s the supplemental packet sends
    // both the PPS and the signal-level requests.
    tsip(gps_bytes::primary_timing(0x03, 0, 2020, 1, 1, 0, 0, 15));
    EXPECT_EQ(gps.last_pps_request, first);
    g_now += 1;
    tsip(gps_bytes::supplemental_timing(0, 0, 0, 0, 0));
    EXPECT_EQ(gps.last_pps_request, g_now);
    EXPECT_EQ(gps.last_signal_request, g_now);
    // With PPS on the request repeats only every 120 seconds.
    tsip(gps_bytes::pps_characteristics(1));
    const time_t pps = g_now;
    g_now += 31;
    // With PPS on, the signal request follows its own interval (re-sent here after 31 s) while the
    // PPS request waits. The next PPS request goes out 121 s after the PPS reply.
    tsip(gps_bytes::supplemental_timing(0, 0, 0, 0, 0));
    EXPECT_EQ(gps.last_pps_request, pps);
    EXPECT_EQ(gps.last_signal_request, g_now);
    g_now += 90;
    tsip(gps_bytes::primary_timing(0x03, 0, 2020, 1, 1, 0, 2, 0));
    EXPECT_EQ(gps.last_pps_request, g_now);
}

TEST_F(GpsMessages, SatellitesAndSignalLevels) {
    // Satellite selection: the count is the high nibble of the second byte, 0x74 giving 7.
    tsip({0x6D, 0x74, 1, 2});
    EXPECT_EQ(gps.satellites_used, 7);
    bytes levels(2 + 5 * 2, 0);
    levels[0] = 0x47;
    // Each entry is five bytes: satellite number, then a big-endian float level. The parser stops
    // at the end of the data instead of reading a third entry. A number is stored modulo 64, so 70
    // lands in slot 6.
    levels[1] = 3;  // claims three, carries two
    levels[2] = 5;
    gps_bytes::put_be_float(levels, 3, 42.5f);
    levels[7] = 70;
    gps_bytes::put_be_float(levels, 8, 30.0f);
    tsip(levels);
    EXPECT_FLOAT_EQ(gps.signal_levels[5], 42.5f);
    EXPECT_FLOAT_EQ(gps.signal_levels[6], 30.0f);  // 70 modulo 64
    EXPECT_FLOAT_EQ(gps.signal_levels[0], 0.0f);
}

TEST_F(GpsMessages, ShortTsipPacketsAreIgnored) {
    struct row_t {
        const char* legend;
        bytes packet;
    };
    bytes primary = gps_bytes::primary_timing(0x03, 0, 2020, 1, 1, 0, 0, 0);
    primary.pop_back();
    bytes supplemental = gps_bytes::supplemental_timing(0, 0, 0.5, 0.5, 1);
    supplemental.resize(60);
    // Each packet lacks at least one byte its kind needs; none may set a field or call back.
    const row_t rows[] = {
        {"primary timing one byte short", primary},
        {"supplemental timing one byte short", supplemental},
        {"PPS characteristics without its flag", {0x8F, 0x4A}},
        {"satellite selection without its count", {0x6D}},
        {"bare 0x8F", {0x8F}},
        {"signal levels without a count", {0x47}},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.legend);
        tsip(r.packet);
    }
    EXPECT_FALSE(gps.primary_timing_seen);
    EXPECT_FALSE(gps.position_valid);
    EXPECT_FALSE(gps.time_ready);
    EXPECT_EQ(gps.satellites_used, 0);
    EXPECT_EQ(gps.decoding_status, "unknown");
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(GpsMessages, NmeaPositions) {
    gps.protocol = 1;
    // GGA gives ddmm.mmm: 4807.038 N is 48 + 7.038/60 = 48.1173 degrees. Altitude adds the geoid
    // separation: 545.4 + 46.9 = 592.3 m. Quality 1 counts as "3D-Fix".
    nmea_raw("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
    EXPECT_TRUE(gps.position_valid);
    EXPECT_NEAR(gps.latitude, 48 + 7.038 / 60, 1e-6);
    EXPECT_NEAR(gps.longitude, 11 + 31.0 / 60, 1e-6);
    EXPECT_NEAR(gps.altitude, 545.4 + 46.9, 1e-6);
    EXPECT_EQ(gps.decoding_status, "3D-Fix");

    // S and W make the values negative, and F fields are feet: (100.0 + 10.0) * 0.3048 = 33.528 m.
    // Quality 2 also gives a position.
    nmea_raw("$GPGGA,123519,4807.038,S,01131.000,W,2,08,0.9,100.0,F,10.0,F,,*40\r\n");
    EXPECT_NEAR(gps.latitude, -(48 + 7.038 / 60), 1e-6);
    EXPECT_NEAR(gps.longitude, -(11 + 31.0 / 60), 1e-6);
    EXPECT_NEAR(gps.altitude, 110.0 * 0.3048, 1e-6);

    // GLL with status A sets latitude and longitude only.
    nmea_raw("$GPGLL,4916.45,N,12311.12,W,225444,A,*1D\r\n");
    EXPECT_NEAR(gps.latitude, 49 + 16.45 / 60, 1e-6);
    EXPECT_NEAR(gps.longitude, -(123 + 11.12 / 60), 1e-6);
}

TEST_F(GpsMessages, NmeaSentencesThatChangeNoPosition) {
    gps.protocol = 1;
    struct row_t {
        const char* legend;
        std::string line;
    };
    // Every row must leave both the position and the status untouched. The checksum hex must be
    // upper-case, RMC is not read, and a GGA or GLL with empty or missing fields is dropped even
    // when its quality or status says fix.
    const row_t rows[] = {
        {"GLL without a valid fix", "$GPGLL,4916.45,N,12311.12,W,225444,V,*0A\r\n"},
        {"bad checksum", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*48\r\n"},
        {"lower-case checksum", "$GPGLL,4916.45,N,12311.12,W,225444,A,*1d\r\n"},
        {"other sentence", "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n"},
        {"no checksum", "$GPGLL,4916.45,N,12311.12,W,225444,A,\r\n"},
        {"truncated line", "$GPGLL,4916.45,N,12311.12,W,225444,A,*1D"},
        {"GLL with empty fields", gps_bytes::nmea("GPGLL,,,,,,A,")},
        {"GLL with too few fields", gps_bytes::nmea("GPGLL,4916.45,N,12311.12,W")},
        {"GGA with a fix but empty fields", gps_bytes::nmea("GPGGA,123519,,,,,1,08,,,,,,,")},
        {"GGA with a fix, cut short", gps_bytes::nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9")},
        {"GGA with only a name", gps_bytes::nmea("GPGGA")},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.legend);
        nmea_raw(r.line);
        EXPECT_FALSE(gps.position_valid);
        EXPECT_EQ(gps.decoding_status, "unknown");
    }
}

TEST_F(GpsMessages, GgaWithoutAFixChangesOnlyTheStatus) {
    gps.protocol = 1;
    nmea_raw("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
    // Qualities other than 1 and 2, including an empty field, set only the status text. The
    // sentence's own coordinates (40 N, 1 E) never replace the first fix.
    const std::pair<const char*, const char*> rows[] = {
        {"0", "No Fix"},
        {"3", "PPS Fix"},
        {"4", "Real Time Kinematic"},
        {"5", "Float RTK"},
        {"6", "Estimated (dead reckoning)"},
        {"7", "Manual input mode"},
        {"8", "Simulation mode"},
        {"9", "Unknown"},
        {"", "Unknown"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.second);
        nmea(std::string("GPGGA,123519,4000.000,N,00100.000,E,") + r.first + ",08,0.9,1.0,M,1.0,M,,");
        EXPECT_EQ(gps.decoding_status, r.second);
        EXPECT_TRUE(gps.position_valid);
        EXPECT_NEAR(gps.latitude, 48 + 7.038 / 60, 1e-6);
        EXPECT_NEAR(gps.altitude, 545.4 + 46.9, 1e-6);
    }
}

TEST_F(GpsMessages, ZdaSetsTheTimeAndNmeaHasTimeExpires) {
    gps.protocol = 1;
    // ZDA is hhmmss.ss, day, month, year; one callback with the full calendar, and last_zda_time
    // records when it came.
    nmea_raw("$GPZDA,123456.00,13,04,2017,00,00*63\r\n");
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].client, &gps);
    expect_calendar(g_calls[0].t, 2017, 4, 13, 12, 34, 56);
    EXPECT_TRUE(gps.time_ready);
    EXPECT_EQ(gps.last_zda_time, g_now);
    EXPECT_TRUE(gps.has_time());  // NMEA needs no position
    // With NMEA, usable time lasts 9 s after the last ZDA and is gone at 10 s.
    g_now += 9;
    EXPECT_TRUE(gps.has_time());
    g_now += 1;
    EXPECT_FALSE(gps.has_time());

    struct row_t {
        const char* legend;
        std::string line;
    };
    const row_t ignored[] = {
        {"lower-case checksum", gps_bytes::nmea("GPZDA,1234ab.00,13,04,2017,00,00")},
        {"short time", gps_bytes::nmea("GPZDA,1234,13,04,2017,00,00")},
        {"no year", gps_bytes::nmea("GPZDA,123456.00,13,04,,00,00")},
        {"cut short", gps_bytes::nmea("GPZDA,123456.00,13")},
        {"letters in the day", gps_bytes::nmea("GPZDA,123456.00,1x,04,2017,00,00")},
    };
    // Each malformed ZDA is dropped: the callback count stays at the one call from the good
    // sentence.
    for (const row_t& r : ignored) {
        SCOPED_TRACE(r.legend);
        nmea_raw(r.line);
        EXPECT_EQ(g_calls.size(), 1u);
    }
}

TEST_F(GpsMessages, UbxMessages) {
    gps.protocol = 1;
    // MON-HW is class 0x0A id 0x09 with a 68-byte payload; byte 20 is the antenna state: 2
    // present, 3 present and shorted, 4 absent.
    bytes hw(68, 0);
    hw[20] = 2;
    EXPECT_EQ(gps.parse_ubx(gps_bytes::ubx(0x0A, 0x09, hw).data(), 68), 1);
    EXPECT_TRUE(gps.antenna_present);
    EXPECT_FALSE(gps.antenna_shorted);
    hw[20] = 3;
    feed(gps_bytes::ubx(0x0A, 0x09, hw));
    EXPECT_TRUE(gps.antenna_present);
    EXPECT_TRUE(gps.antenna_shorted);
    hw[20] = 4;
    feed(gps_bytes::ubx(0x0A, 0x09, hw));
    EXPECT_FALSE(gps.antenna_present);
    EXPECT_FALSE(gps.antenna_shorted);

    const char* fixes[] = {"No Fix", "Dead Reckoning only", "2D-Fix", "3D-Fix", "GPS + dead reckoning combined",
                           "Time only fix", "Unknown"};
    // NAV-SOL (0x01 0x06, 52 bytes): byte 10 is the fix type, 0 to 5 named and anything higher
    // "Unknown"; byte 47 is the satellite count.
    for (uint8_t fix = 0; fix < 7; ++fix) {
        SCOPED_TRACE(fixes[fix]);
        bytes sol(52, 0);
        sol[10] = fix;
        sol[47] = static_cast<uint8_t>(9 + fix);
        feed(gps_bytes::ubx(0x01, 0x06, sol));
        EXPECT_EQ(gps.decoding_status, fixes[fix]);
        EXPECT_EQ(gps.satellites_used, 9 + fix);
    }

    struct timegps_t {
        const char* legend;
        uint32_t accuracy_ns;
        uint8_t valid;
        bool ready;
    };
    // NAV-TIMEGPS (0x01 0x20, 16 bytes): byte 11 holds the validity bits, and bytes 12 to 15 a
    // little-endian accuracy in ns. Time is usable only with all three low bits set and an
    // accuracy below 100 ns; higher bits do not matter. utc_offset ends at 0 in every row although
    // 18 was set before.
    const timegps_t times[] = {
        {"good", 99, 0x07, true},
        {"accuracy 100 ns", 100, 0x07, false},
        {"leap seconds not valid", 10, 0x03, false},
        {"higher bits ignored", 0, 0xFF, true},
    };
    for (const timegps_t& r : times) {
        SCOPED_TRACE(r.legend);
        gps.utc_offset = 18;
        bytes p(16, 0);
        p[11] = r.valid;
        for (int i = 0; i < 4; ++i) p[12 + i] = static_cast<uint8_t>(r.accuracy_ns >> (8 * i));
        feed(gps_bytes::ubx(0x01, 0x20, p));
        EXPECT_EQ(gps.time_ready, r.ready);
        EXPECT_EQ(gps.utc_offset, 0);
    }
    EXPECT_TRUE(g_calls.empty()) << "NAV-TIMEGPS gives no time to the callback";

    // NAV-SVINFO (0x01 0x30): byte 4 is the channel count after an 8-byte header, then 12 bytes a
    // channel, with the satellite at offset 1 and the level at offset 4. Satellite 37 is stored
    // modulo 32, in slot 5.
    bytes sv(8 + 12 * 2, 0);
    sv[4] = 2;
    sv[8 + 1] = 3;
    sv[8 + 4] = 41;
    sv[20 + 1] = 37;  // modulo 32
    sv[20 + 4] = 27;
    feed(gps_bytes::ubx(0x01, 0x30, sv));
    EXPECT_FLOAT_EQ(gps.signal_levels[3], 41);
    EXPECT_FLOAT_EQ(gps.signal_levels[5], 27);
    EXPECT_FLOAT_EQ(gps.signal_levels[37], 0);
}

TEST_F(GpsMessages, UbxFramesThatChangeNothing) {
    gps.protocol = 1;
    bytes hw(68, 0);
    hw[20] = 2;
    bytes bad = gps_bytes::ubx(0x0A, 0x09, hw);
    // Flipping a bit of the last checksum byte makes parse_ubx return 0.
    bad.back() ^= 0x40;
    EXPECT_EQ(gps.parse_ubx(bad.data(), 68), 0);
    bytes sv(8 + 12, 0);
    sv[4] = 2;  // claims two channels, carries one
    sv[9] = 1;
    sv[12] = 50;
    struct row_t {
        const char* legend;
        bytes frame;
    };
    // Payload lengths must match exactly. NAV-SVINFO must carry every channel it claims, and a
    // frame with no channels sets nothing.
    const row_t rows[] = {
        {"bad checksum", bad},
        {"MON-HW of another length", gps_bytes::ubx(0x0A, 0x09, bytes(60, 2))},
        {"NAV-SOL of another length", gps_bytes::ubx(0x01, 0x06, bytes(51, 3))},
        {"NAV-TIMEGPS of another length", gps_bytes::ubx(0x01, 0x20, bytes(15, 0x07))},
        {"NAV-SVINFO shorter than its channels", gps_bytes::ubx(0x01, 0x30, sv)},
        {"NAV-SVINFO without channels", gps_bytes::ubx(0x01, 0x30, bytes(8, 0))},
        {"other message", gps_bytes::ubx(0x01, 0x07, bytes(92, 1))},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(r.legend);
        feed(r.frame);
    }
    EXPECT_FALSE(gps.antenna_present);
    EXPECT_EQ(gps.decoding_status, "unknown");
    EXPECT_FALSE(gps.time_ready);
    for (float level : gps.signal_levels) EXPECT_EQ(level, 0.0f);
    // A well-formed frame of an unread kind still returns 1: the result means the frame was taken,
    // not that a field changed.
    EXPECT_EQ(gps.parse_ubx(gps_bytes::ubx(0x01, 0x07, bytes(92, 1)).data(), 92), 1);
}

TEST_F(GpsMessages, MixedStreamSplitWithinOnePollAndLostWithANewScanner) {
    gps.protocol = 1;
    bytes hw(68, 0);
    hw[20] = 3;
    const bytes stream = gps_bytes::join({gps_bytes::of("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"),
                                          gps_bytes::ubx(0x0A, 0x09, hw),
                                          gps_bytes::of("$GPZDA,123456.00,13,04,2017,00,00*63\r\n")});
    // Cuts every 7 bytes land inside the GGA line, the UBX frame and the ZDA line. The same
    // scanner across both calls must give the same three results as one whole feed.
    for (size_t cut = 1; cut < stream.size(); cut += 7) {
        SCOPED_TRACE(cut);
        cGps c;
        c.protocol = 1;
        nmea_ubx_scanner_t one_poll;
        c.take_bytes(stream.data(), cut, one_poll);
        c.take_bytes(stream.data() + cut, stream.size() - cut, one_poll);
        EXPECT_TRUE(c.position_valid);
        EXPECT_TRUE(c.antenna_shorted);
        EXPECT_TRUE(c.time_ready);
    }
    // A new scanner (as after a close) loses the frame cut by the first.
    const size_t frame_start = 68;
    nmea_ubx_scanner_t first, second;
    gps.take_bytes(stream.data(), frame_start + 10, first);
    gps.take_bytes(stream.data() + frame_start + 10, stream.size() - frame_start - 10, second);
    // The GGA before the cut and the ZDA after it still decode: the second scanner finds the next
    // '$' again, but the split MON-HW frame is gone.
    EXPECT_TRUE(gps.position_valid);
    EXPECT_FALSE(gps.antenna_present);
    EXPECT_TRUE(gps.time_ready);
}

TEST_F(GpsMessages, StatusText) {
    std::string out;
    // status_text replaces out on each call instead of appending, and puts the given separator
    // between fields.
    gps.status_text(out, ';');
    EXPECT_EQ(out,
              "Latitude: 0.0000;Longitude: 0.0000;Altitude: 0m;Decoding status: unknown;Antenna present: NO;"
              "Antenna port shorted: NO;Satellites used: 0;Signal levels:");
    gps.latitude = 48.1173;
    gps.longitude = -11.516666;
    gps.altitude = 592.9;
    gps.decoding_status = "3D-Fix";
    gps.antenna_present = true;
    gps.antenna_shorted = true;
    gps.satellites_used = 7;
    gps.signal_levels[5] = 42.5f;
    gps.signal_levels[0x20] = 30.0f;
    gps.status_text(out, '|');
    // Latitude and longitude get four decimals; altitude is cut to whole meters (592.9 gives 592).
    // Signal levels list only nonzero slots, as a two-digit hex index with one decimal, so slot
    // 0x20 prints as "20=30.0".
    EXPECT_EQ(out,
              "Latitude: 48.1173|Longitude: -11.5167|Altitude: 592m|Decoding status: 3D-Fix|Antenna present: YES|"
              "Antenna port shorted: YES|Satellites used: 7|Signal levels: 05=42.5 20=30.0");
    // Values of a corrupt packet neither fit a float nor an int.
    gps.latitude = 1e300;
    gps.longitude = -1e300;
    gps.altitude = std::nan("");
    gps.status_text(out, ';');
    // Out-of-range coordinates print as inf and -inf, and a NaN altitude prints as 0m.
    EXPECT_EQ(out.find("Latitude: inf;Longitude: -inf;Altitude: 0m;"), 0u) << out;
}

TEST_F(GpsMessages, TheTimeStateTakesATimeOnlyWithUsableTimeAndAPosition) {
    gps_time_reset();
    // The shared GPS time state now gets the client's callbacks instead of record_time, and it
    // checks the client before taking a time.
    gps.time_callback = gps_time_update;
    tsip(gps_bytes::primary_timing(0x02, 18, 2017, 4, 13, 12, 34, 56));
    EXPECT_FALSE(gps_time_received()) << "no position, no PPS yet";
    tsip_fix(0x02);
    // Only this packet, after tsip_fix, may set the time. 1492086897 is 2017-04-13 12:34:57
    // counted as UTC: the 18 s offset is reported apart and not subtracted.
    tsip(gps_bytes::primary_timing(0x02, 18, 2017, 4, 13, 12, 34, 57));
    EXPECT_TRUE(gps_time_received());
    EXPECT_TRUE(gps_time_valid());
    EXPECT_EQ(gps_utc_offset(), 18);
    EXPECT_EQ(gps_time_seconds(), 1492086897);
    EXPECT_EQ(gps.time.tm_isdst, 0);
    // Position lost: the next time is refused and GPS time invalid.
    tsip(gps_bytes::supplemental_timing(0, 0x0002, 0, 0, 0));
    tsip(gps_bytes::primary_timing(0x02, 18, 2017, 4, 13, 12, 34, 58));
    EXPECT_FALSE(gps_time_received());
    EXPECT_FALSE(gps_time_valid());
    EXPECT_EQ(gps_time_seconds(), 1492086897);
    // The GPS time state is global; it is reset so later tests start clean.
    gps_time_reset();
}

}  // namespace
