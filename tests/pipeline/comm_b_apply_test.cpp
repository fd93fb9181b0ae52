/*
 * Tests how Decoder::process_message applies Comm-B replies to an aircraft_t record. The helpers
 * compose an MB field with Mb, wrap it in a 14-byte reply and stamp the receive time in rx_sec.
 * Each test then reads the record's value fields and its updated mask. Judging by the sighting
 * counts below, updated reflects only the most recent message. The derived temperature and wind
 * rules are also tested directly and through 5,0 replies.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "comm_b_fixture.h"
#include "decoder_fixture.h"
#include "support/test_support.h"

using namespace decoder_test;

namespace {

// Only the 14-byte frame and rx_sec are filled in. The first byte defaults to 0xA0, and t is the
// receive time the rules below measure ages against.
modes_message_t reply(const Mb& mb, int32_t t = 1700000000, uint8_t first = 0xA0) {
    auto r = mb.reply(first);
    modes_message_t m;
    m.modes_copy_frame(r.data(), 14);
    m.rx_sec = t;
    return m;
}

// 2,0 with a callsign of letters (codes 1..26) and spaces.
Mb bds20(const char* text) {
    // The 0x20 header goes in MB bits 1-8, and eight 6-bit characters follow from bit 9. A space
    // or the end of text becomes 32, a digit becomes 48 plus its value, and a letter becomes 1 for
    // 'A' onward.
    Mb m;
    m.set(1, 8, 0x20);
    for (int i = 0; i < 8; ++i) {
        const char c = text[i];
        const unsigned code = c == 0 || c == ' ' ? 32 : (c >= '0' && c <= '9') ? 48 + (c - '0') : 1 + (c - 'A');
        m.set(9 + 6 * i, 14 + 6 * i, code);
        // Moving the pointer back as i advances keeps text[i] on the terminator. A short text is
        // therefore padded with spaces: for "AB", positions 2..7 all read the terminator.
        if (c == 0) text -= 1;  // stay on the terminator
    }
    return m;
}

}  // namespace

// A reply that fits two registers, or none, must leave the record untouched. The checks cover
// updated and two fields that the 4,0 and 5,0 registers would set.
TEST(CommBApply, AmbiguousOrUnknownRepliesChangeNothing) {
    Decoder d;
    Mb both;
    both.on(1).on(9).on(12).on(14).on(24).on(27);  // fits 4,0 and 5,0
    Mb none;
    none.set(1, 8, 0x33).on(30);                  // fits no register
    for (const Mb* mb : {&both, &none}) {
        aircraft_t a = new_record(1);
        d.process_message(reply(*mb), a);
        EXPECT_EQ(a.updated, 0u);
        EXPECT_EQ(a.mcp_altitude, 0);
        EXPECT_EQ(a.tas, 0);
    }
    // An all-zero MB is 1,7: recognised, nothing copied.
    aircraft_t a = new_record(1);
    d.process_message(reply(Mb()), a);
    EXPECT_EQ(a.updated, 0u);
}

// The same 2,0 reply must be seen four times before kCallsign is set. kNewCandidate appears only
// on the first sighting, and the stored callsign drops the trailing space.
TEST(CommBApply, CallsignAtTheFourthSighting) {
    Decoder d;
    aircraft_t a = new_record(1);
    const auto m = reply(bds20("KLM1023 "));
    for (int i = 1; i <= 4; ++i) {
        d.process_message(m, a);
        // Because updated is checked after every call, the flag must appear only on the fourth
        // call, not stay set from an earlier one.
        EXPECT_EQ((a.updated & acbit::kCallsign) != 0, i == 4) << i;
        EXPECT_EQ((a.updated & acbit::kNewCandidate) != 0, i == 1) << i;
    }
    EXPECT_STREQ(a.callsign, "KLM1023");

    // With the last-position map and an ES position the reply is ignored.
    Decoder withmap;
    // The path does not exist, yet the test still expects a record with es_position set to ignore
    // the reply. Record c, handled by the decoder without the call, shows the difference.
    withmap.lpmap_load("/nonexistent/lpmap.bin");
    aircraft_t b = new_record(1);
    b.es_position = 1;
    withmap.process_message(m, b);
    EXPECT_EQ(b.updated, 0u);
    EXPECT_EQ(b.callsign_candidate[0], 0);
    aircraft_t c = new_record(1);
    c.es_position = 1;
    d.process_message(m, c);
    EXPECT_TRUE(c.updated & acbit::kNewCandidate) << "without the map it counts";
    // Eight spaces give an empty text: skipped.
    aircraft_t e = new_record(1);
    d.process_message(reply(bds20("        ")), e);
    EXPECT_EQ(e.updated, 0u);
}

// The worked numbers are: MCP raw 2500 * 16 = 40000 ft, FMS 2563 * 16 = 41008 ft, and baro 2132 *
// 0.1 + 800 = 1013.2 mb, stored as 1013. The register's mode byte 5 carries VNAV at 4 and approach
// at 1. The record repacks these as approach 1 and VNAV 2, with the source shifted left by 3,
// giving 19.
TEST(CommBApply, SelectedAltitudesModesAndTarget) {
    Decoder d;
    aircraft_t a = new_record(1);
    a.altitude = 36000;
    // MCP 40000 ft, FMS 41008 ft, 1013.2 mb, VNAV + approach, target source 2 (MCP).
    Mb mb;
    mb.on(1).set(2, 13, 2500).on(14).set(15, 26, 2563).on(27).set(28, 39, 2132).on(48).set(49, 51, 5).on(54).set(55, 56, 2);
    d.process_message(reply(mb), a);
    EXPECT_EQ(a.mcp_altitude, 40000);
    EXPECT_EQ(a.fms_altitude, 41008);
    EXPECT_EQ(a.baro_setting, 1013);
    EXPECT_EQ(a.bds40_modes, 1 | 2 | 2 << 3) << "approach bit 0, VNAV bit 1, source in bits 3..4";
    EXPECT_EQ(a.target_altitude, 40000) << "no 16-bit wrap above 32767 ft";
    EXPECT_EQ(a.updated, acbit::kMcpAltitude | acbit::kFmsAltitude | acbit::kBaroSetting | acbit::kBds40Modes |
                             acbit::kTargetAltitude);
    struct Case {
        int source;
        int32_t target;
    } cases[] = {{0, 0}, {1, 36000}, {2, 40000}, {3, 41008}};
    // Later replies carry only the source (bit 54) and no mode status (bit 48). The target follows
    // the source: 0 gives 0, 1 gives the current altitude, 2 gives MCP and 3 gives FMS. The mode
    // bits from the first reply must survive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        Mb s;
        s.on(54).set(55, 56, static_cast<uint64_t>(c.source));
        d.process_message(reply(s), a);
        EXPECT_EQ(a.target_altitude, c.target);
        EXPECT_EQ(a.bds40_modes >> 3, c.source);
        EXPECT_EQ(a.bds40_modes & 7, 3) << "mode bits kept";
    }
}

// The 5,0 track with the sign set and raw value 100 decodes to 197.578 and is stored rounded as
// 198. TAS is raw 240 * 2 = 480 kt. In the 6,0 reply, heading raw 512 with the sign set gives 270,
// and Mach raw 200 * 0.004 gives 0.8.
TEST(CommBApply, TrackAirspeedHeadingMach) {
    Decoder d;
    aircraft_t a = new_record(1);
    // 5,0: track 197.58 (sign set, raw 100), TAS 480.
    Mb r50;
    r50.on(12).on(13).set(14, 23, 100).on(46).set(47, 56, 240);
    d.process_message(reply(r50, 1700000000), a);
    EXPECT_EQ(a.true_track, 198);
    EXPECT_EQ(a.tas, 480);
    EXPECT_EQ(a.tas_time, 1700000000u);
    // 6,0: heading 270 (sign set, raw 512), IAS 250, Mach 0.8 (raw 200).
    Mb r60;
    r60.on(1).on(2).set(3, 12, 512).on(13).set(14, 23, 250).on(24).set(25, 34, 200).on(46).set(48, 56, 1);
    d.process_message(reply(r60, 1700000010, 0xA8), a);
    EXPECT_EQ(a.heading, 270);
    EXPECT_EQ(a.ias, 250);
    EXPECT_FLOAT_EQ(a.mach, 0.8f);
    EXPECT_EQ(a.heading_time, 1700000010u);
    EXPECT_EQ(a.mach_time, 1700000010u);
    // Mach arrives 10 s after the TAS. Both are fresh enough, so temperature is derived in the
    // same call.
    EXPECT_TRUE(a.updated & acbit::kTemperature) << "TAS 10 s old and a new Mach";
    EXPECT_EQ(a.temperature, -36) << "480 kt at Mach 0.8";
}

// The cases bracket the accepted range of -70..52 C. Values just outside each end are discarded,
// and a zero Mach sets nothing.
TEST(CommBApply, TemperatureRule) {
    struct Case {
        const char* legend;
        int16_t tas;
        float mach;
        bool set;
        int t;
    } cases[] = {
        {"480 kt at Mach 0.8", 480, 0.8f, true, -36},
        {"Mach 0 never divides", 480, 0.0f, false, 0},
        {"-71 C discarded", 400, 0.72201f, false, 0},
        {"-70 C kept", 400, 0.7205f, true, -70},
        {"53 C discarded", 480, 0.68219f, false, 0},
        {"52 C kept", 480, 0.68332f, true, 52},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        aircraft_t a = new_record(1);
        a.tas = c.tas;
        a.mach = c.mach;
        // Called directly, derive_temperature needs only the record's tas and mach.
        derive_temperature(a);
        EXPECT_EQ((a.updated & acbit::kTemperature) != 0, c.set);
        if (c.set) {
            EXPECT_EQ(a.temperature, c.t);
        }
    }
    // Both bits from one 5,0 reply when a fresh Mach is known.
    Decoder d;
    aircraft_t a = new_record(1);
    a.known = acbit::kMach;
    a.mach = 0.8f;
    a.mach_time = 1700000000;
    Mb r50;
    r50.on(46).set(47, 56, 240);
    // The reply arrives 29 s after mach_time and sets TAS, so temperature is derived from the
    // stored Mach.
    d.process_message(reply(r50, 1700000029), a);
    EXPECT_EQ(a.updated & (acbit::kTas | acbit::kTemperature), acbit::kTas | acbit::kTemperature);
    a.known |= acbit::kMach;
    // This time is 60 s after mach_time, well past the age limit, so only TAS may be set.
    d.process_message(reply(r50, 1700000030 + 29 + 1), a);
    EXPECT_FALSE(a.updated & acbit::kTemperature) << "Mach older than 29 s";
}

// Wind comes from ground speed and track against TAS and heading. The direction is stored in units
// of 2 degrees. A heading 29 s old is used and one 30 s old is not. A zero difference gives no
// wind, and 200 kt or more is discarded.
TEST(CommBApply, WindRule) {
    struct Case {
        const char* legend;
        uint16_t gs, track;
        int16_t tas, heading;
        int64_t heading_age;
        bool set;
        uint16_t dir, speed;
    } cases[] = {
        // Ground and air velocity 20 kt apart along east: the formula gives
        // 270 degrees (where the wind comes from), 135 in units of 2.
        {"tail wind from the west", 400, 90, 380, 90, 0, true, 135, 20},
        {"head wind from the north", 380, 0, 400, 0, 29, true, 0, 20},
        {"heading 30 s old", 400, 90, 380, 90, 30, false, 0, 0},
        {"no wind", 400, 90, 400, 90, 0, false, 0, 0},
        {"200 kt is discarded", 500, 90, 300, 90, 0, false, 0, 0},
        {"199 kt is kept", 499, 90, 300, 90, 0, true, 135, 199},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        Decoder d;
        aircraft_t a = new_record(1);
        a.known = acbit::kGroundSpeed | acbit::kHeading | acbit::kTas | acbit::kTrueTrack;
        a.ground_speed = c.gs;
        a.heading = c.heading;
        a.heading_time = static_cast<uint32_t>(1700000000 - c.heading_age);
        // The 5,0 reply carries the track; its airspeed is the record's TAS.
        Mb r50;
        // Bit 12 is the track status. The track is scaled by 512/90, so 90 degrees becomes raw
        // 512. TAS is halved because the field counts 2-kt units.
        r50.on(12).set(14, 23, static_cast<uint64_t>(c.track * 512 / 90)).on(46).set(47, 56, static_cast<uint64_t>(c.tas / 2));
        d.process_message(reply(r50), a);
        EXPECT_EQ((a.updated & acbit::kWind) != 0, c.set);
        if (c.set) {
            EXPECT_EQ(a.wind_dir, c.dir);
            EXPECT_EQ(a.wind_speed, c.speed);
        }
    }
}

// Plays recorded reply files through the decoder, keeping one record per address. Each message
// must print nothing, and more than 6000 messages must update something other than altitude or
// squawk. The test skips when the recordings are absent.
TEST(CommBApply, RealRepliesDecodeWithoutFault) {
    const std::string dir = testing_support::data_dir();
    if (dir.empty()) GTEST_SKIP() << "recordings directory absent";
    Decoder d;
    int updated = 0;
    for (const char* name : {"sample_data_commb_df20.csv", "sample_data_commb_df21.csv"}) {
        auto rows = golden::read_csv(dir + "/modes/" + name);
        if (rows.empty()) GTEST_SKIP() << name << " absent";
        std::map<uint32_t, aircraft_t> recs;
        for (const auto& r : rows) {
            auto m = msg(r.hex, static_cast<int32_t>(std::stol(r.cols.at(0))));
            aircraft_t& a = recs[m.modes_address()];
            a.address = m.modes_address();
            testing::internal::CaptureStdout();
            d.process_message(m, a);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no exception line";
            if (a.updated & ~(acbit::kAltitude | acbit::kSquawk)) ++updated;
        }
    }
    EXPECT_GT(updated, 6000);
}
