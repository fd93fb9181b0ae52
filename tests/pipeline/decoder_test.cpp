/*
 * Drives cDecoder::process_message with published frames and with frames composed by the fixture,
 * then checks the aircraft record fields and the updated, known and changed bit sets each message
 * leaves. Each record starts zero but for its address, so any bit set afterwards comes from the
 * messages shown. The standalone callsign, altitude and identity decoders are checked against case
 * tables and, when the recordings directory exists, against a golden JSON file. Receive times and
 * the decoder's clock default to 1700000000, which is why last_seen and position_time are compared
 * with that number.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "decoder_fixture.h"
#include "pipeline/code_tables.h"
#include "support/test_support.h"

using namespace decoder_test;

namespace {
// The default address equals es()'s default, so composed frames match the record they are applied
// to.
aircraft_t record(uint32_t addr = 0xABCDEF) { return new_record(addr); }
}  // namespace

TEST(DecoderIdentification, PublishedFrameAndCandidateRule) {
    Decoder d;
    aircraft_t a = record(0x4840D6);
    auto m = msg("8D4840D6202CC371C32CE0576098");
    // process_message returns 1 for an accepted frame; the first sighting only fills
    // callsign_candidate, and the second identical frame promotes it to callsign with kCallsign in
    // both updated and changed.
    ASSERT_EQ(d.process_message(m, a), 1);
    EXPECT_EQ(a.category_set, 'A');
    EXPECT_EQ(a.category_byte, 0x20);
    EXPECT_TRUE(a.updated & acbit::kNewCandidate);
    EXPECT_FALSE(a.updated & acbit::kCallsign) << "first sighting is a candidate";
    EXPECT_EQ(std::string(a.callsign_candidate, 7), "KLM1023");
    ASSERT_EQ(d.process_message(m, a), 1);
    EXPECT_TRUE(a.updated & acbit::kCallsign);
    EXPECT_STREQ(a.callsign, "KLM1023");
    EXPECT_TRUE(a.changed & acbit::kCallsign);
    // last_seen takes the message's rx_sec, here msg()'s default.
    EXPECT_EQ(a.last_seen.tv_sec, 1700000000);

    // A different callsign in between restarts the count.
    aircraft_t b = record(0x4840D6);
    // Differs from m's ME only in the last byte, so only the final character changes.
    uint8_t other[7] = {0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xC1};  // KLM1023A
    d.process_message(m, b);
    d.process_message(es(other), b);
    // The interruption leaves candidate_threshold at 4, so the single repeat of m that follows
    // cannot reach it and no callsign is set.
    EXPECT_EQ(b.candidate_count, 2u);
    EXPECT_EQ(b.candidate_threshold, 4u);
    d.process_message(m, b);
    EXPECT_FALSE(b.updated & acbit::kCallsign);
}

TEST(DecoderIdentification, CallsignText) {
    // ME of an identification from eight 6-bit codes.
    auto ident = [](std::initializer_list<unsigned> codes) {
        std::array<uint8_t, 7> me{};
        me[0] = 4 << 3;
        uint64_t v = 0;
        for (unsigned c : codes) v = v << 6 | (c & 63);
        for (int i = 0; i < 6; ++i) me[1 + i] = static_cast<uint8_t>(v >> (40 - 8 * i));
        return me;
    };
    struct Case {
        const char* legend;
        std::array<uint8_t, 7> me;
        const char* text;
    } cases[] = {
        {"KLM1023", {0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0}, "KLM1023"},
        {"first code 0", ident({0, 11, 12, 13, 32, 32, 32, 32}), ""},
        {"first code 32 (space)", ident({32, 11, 12, 13, 32, 32, 32, 32}), ""},
        {"first code 27", ident({27, 11, 12, 13, 32, 32, 32, 32}), ""},
        {"inner space closes up", ident({1, 2, 32, 3, 4, 32, 32, 32}), "ABCD"},
        {"inner code 40 counts as space", ident({1, 2, 40, 3, 4, 0, 0, 0}), "ABCD"},
        {"digits and punctuation codes", ident({48, 57, 58, 63, 26, 1, 32, 32}), "09:?ZA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        callsign_text t = decode_callsign(c.me.data());
        // Only t.len characters are compared; an unusable first code (0, 32 or 27 above) yields
        // length 0.
        EXPECT_EQ(std::string(t.c, static_cast<size_t>(t.len)), c.text);
    }
    // An empty text sets only the category.
    Decoder d;
    aircraft_t a = record();
    // Byte 0 is type code 4 with category 0 and every character code is 0: the text is empty, so
    // kCategory is the only bit set.
    uint8_t me[7] = {0x20, 0x00, 0, 0, 0, 0, 0};
    d.process_message(es(me), a);
    EXPECT_EQ(a.updated, acbit::kCategory);
}

TEST(DecoderVelocity, PublishedFrame) {
    Decoder d;
    aircraft_t a = record(0x485020);
    // A fresh barometric altitude lets the geometric difference of 550 produce geo_altitude 38000
    // + 550 = 38550.
    a.known = acbit::kAltitude;
    a.altitude = 38000;
    a.altitude_time = 1700000000;
    ASSERT_EQ(d.process_message(msg("8D485020994409940838175B284F"), a), 1);
    EXPECT_EQ(a.ground_speed, 159);
    EXPECT_NEAR(a.track, 182.88, 0.01);
    EXPECT_EQ(a.vertical_rate, -832);
    EXPECT_EQ(a.geo_diff, 550);
    EXPECT_EQ(a.geo_altitude, 38550);
    // The mask limits the comparison to the velocity bits, so other bits the message sets cannot
    // fail it.
    EXPECT_EQ(a.updated & 0x148C, acbit::kGroundVelocity | acbit::kTrack | acbit::kGroundSpeed |
                                       acbit::kVerticalRate | acbit::kGeoDiff);
    EXPECT_TRUE(a.updated & acbit::kGeoAltitude);
}

TEST(DecoderVelocity, FieldRules) {
    // ME of a subtype-1 velocity: ew/ns 10-bit fields, directions, vertical rate, geometric difference.
    auto vel = [](int st, int ew_dir, int ew, int ns_dir, int ns, int vr_sign, int vr, int gd_sign, int gd) {
        uint8_t me[7];
        me[0] = static_cast<uint8_t>(19 << 3 | st);
        me[1] = static_cast<uint8_t>(ew_dir << 2 | ew >> 8);
        me[2] = static_cast<uint8_t>(ew);
        me[3] = static_cast<uint8_t>(ns_dir << 7 | ns >> 3);
        me[4] = static_cast<uint8_t>((ns & 7) << 5 | vr_sign << 3 | vr >> 6);
        me[5] = static_cast<uint8_t>((vr & 0x3F) << 2);
        me[6] = static_cast<uint8_t>(gd_sign << 7 | gd);
        return es(me);
    };
    struct Case {
        const char* legend;
        modes_message_t m;
        float track;
        int gs;
        int vr;
        uint64_t bits;  // of 2, 3, 10, 7
    } cases[] = {
        {"0 kt north-south, west", vel(1, 1, 101, 0, 1, 0, 0, 0, 0), 270.0f, 100, 0, 0x40C},
        {"0 kt north-south, east", vel(1, 0, 101, 0, 1, 0, 0, 0, 0), 90.0f, 100, 0, 0x40C},
        {"north-south field 0: no speed", vel(1, 0, 101, 0, 0, 0, 2, 0, 0), 0.0f, 0, 64, 0x80},
        {"vertical rate field 1 is 0 ft/min", vel(1, 0, 2, 0, 2, 0, 1, 0, 0), 45.0f, 1, 0, 0x48C},
        {"vertical rate field 2 with sign", vel(1, 0, 2, 0, 2, 1, 2, 0, 0), 45.0f, 1, -64, 0x48C},
        {"south-west", vel(1, 1, 2, 1, 2, 0, 0, 0, 0), 225.0f, 1, 0, 0x40C},
        {"supersonic", vel(2, 0, 101, 1, 1, 0, 0, 0, 0), 90.0f, 400, 0, 0x40C},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // A fresh decoder and record per case keep state from carrying between cases.
        Decoder d;
        aircraft_t a = record();
        d.process_message(c.m, a);
        EXPECT_FLOAT_EQ(a.track, c.track);
        EXPECT_EQ(a.ground_speed, c.gs);
        EXPECT_EQ(a.vertical_rate, c.vr);
        // Speed fields are one above the knots (101 gives 100, 2 gives 1, subtype 2 multiplies by
        // 4 to 400); a vertical-rate field f gives (f - 1) * 64 ft/min, so 2 gives 64.
        EXPECT_EQ(a.updated & 0x48C, c.bits);
    }
}

TEST(DecoderVelocity, AirspeedSubtypes) {
    // Byte 1 sets the heading status bit and a 10-bit heading field of 512; byte 3's top bit
    // selects TAS and the airspeed field 251 across bytes 3 and 4 decodes to 250 kt.
    uint8_t me[7] = {19 << 3 | 3, 0x04 | 0x02, 0x00, 0x80 | (251 >> 3), static_cast<uint8_t>((251 & 7) << 5), 0, 0};
    Decoder d;
    aircraft_t a = record();
    d.process_message(es(me), a);
    // 512 of 1024 steps is half of 360 degrees, 180.
    EXPECT_EQ(a.heading, 512 * 45 / 128);
    EXPECT_EQ(a.tas, 250);
    EXPECT_TRUE(a.updated & acbit::kHeading);
    EXPECT_TRUE(a.updated & acbit::kTas);
    me[0] = 19 << 3 | 4;
    me[3] = 251 >> 3;  // IAS, supersonic: x4
    aircraft_t b = record();
    d.process_message(es(me), b);
    EXPECT_EQ(b.ias, 1000);
    EXPECT_TRUE(b.updated & acbit::kIas);
}

TEST(DecoderSurface, PublishedFrameWithReceiverPosition) {
    Decoder d;
    // The receiver position is the only reference this decoder has for decoding a single surface
    // frame.
    d.set_position(51.990f, 4.375f, 0);
    aircraft_t a = record(0x484175);
    a.altitude = 1200;
    ASSERT_EQ(d.process_message(msg("8C4841753AAB238733C8CD4020B1"), a), 1);
    EXPECT_NEAR(a.lat, 52.32304, 1e-4);
    EXPECT_NEAR(a.lon, 4.73047, 1e-4);
    EXPECT_EQ(a.ground_speed, 18);
    EXPECT_FLOAT_EQ(a.track, 140.0f);
    EXPECT_EQ(a.on_ground, 1);
    // The preset altitude of 1200 is replaced by 0 once the frame marks the aircraft on the
    // ground.
    EXPECT_EQ(a.altitude, 0);
    EXPECT_EQ(a.nic, 8);
    EXPECT_EQ(a.pos_df, 17);
    EXPECT_EQ(a.pos_source, 7);
    EXPECT_TRUE(a.updated & acbit::kPosition);
    EXPECT_EQ(a.position_time.tv_sec, 1700000000);
    EXPECT_EQ(a.es_position, 1);
    EXPECT_EQ(a.cpr_state, 0);

    // Without any reference nothing is decoded and the CPR state stays.
    Decoder none;
    aircraft_t b = record(0x484175);
    b.cpr_state = 1;
    // With no receiver position and no map loadable from a missing file, the frame is still
    // accepted but no position is decoded.
    none.lpmap_load("/nonexistent/lpmap.bin");
    EXPECT_EQ(none.process_message(msg("8C4841753AAB238733C8CD4020B1"), b), 1);
    EXPECT_FALSE(b.updated & acbit::kPosition);
    EXPECT_EQ(b.cpr_state, 1);
}

TEST(DecoderSurface, MovementCodes) {
    // Each row pairs a movement code with the expected ground speed in knots.
    const int table[][2] = {{4, 0}, {5, 2}, {12, 2}, {13, 2}, {38, 14}, {39, 15}, {93, 69}, {94, 70},
                            {108, 98}, {109, 100}, {123, 170}, {124, 175}, {125, 0}, {127, 0}};
    for (const auto& r : table) {
        SCOPED_TRACE(r[0]);
        Decoder d;
        aircraft_t a = record();
        uint8_t me[7];
        // Only the movement field varies between rows; position and track stay fixed.
        surface_me(me, 52.0, 4.0, 0, r[0]);
        d.process_message(es(me), a);
        EXPECT_EQ(a.ground_speed, r[1]);
        // Every code, including those giving speed 0, must set the whole expected bit group.
        EXPECT_EQ(a.updated & 0x1000504, 0x1000504u);
    }
}

TEST(DecoderSurface, VehiclesAreNotPositioned) {
    for (uint8_t cat : {0x10, 0x13}) {
        SCOPED_TRACE(cat);
        Decoder d;
        d.set_position(51.990f, 4.375f, 0);
        aircraft_t a = record(0x484175);
        // Category bytes 0x10 and 0x13 make the surface frame return 0, drop the position already
        // known and leave only kNic updated.
        a.category_byte = cat;
        a.known = acbit::kPosition;
        EXPECT_EQ(d.process_message(msg("8C4841753AAB238733C8CD4020B1"), a), 0);
        EXPECT_FALSE(a.known & acbit::kPosition);
        EXPECT_EQ(a.updated, acbit::kNic);
    }
}

TEST(DecoderReplies, AltitudeSquawkOnGround) {
    Decoder d;
    // DF4 altitude (AC13, Q = 1, N = 120 -> 2000 ft).
    auto df4 = msg("200001B8000000");
    {
        aircraft_t a = record();
        d.process_message(df4, a);
        EXPECT_EQ(a.altitude, 2000);
    }
    struct Case {
        const char* legend;
        std::string hex;
        uint8_t es_position;
        uint64_t updated;
    } cases[] = {
        {"DF4 altitude", "200001B8000000", 0, acbit::kAltitude},
        {"DF4 ignored once ES positions were seen", "200001B8000000", 1, 0},
        {"DF5 squawk", "28000808000000", 0, acbit::kSquawk},
        {"DF11 CA 4 on ground", "5C4840D6000000", 0, acbit::kOnGround},
        {"DF11 CA 5 airborne", "5D4840D6000000", 0, acbit::kOnGround},
        {"DF11 CA 6 nothing", "5E4840D6000000", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // One decoder serves every case; last_seen is preset to 5 so the test can see whether the
        // message moved it.
        aircraft_t a = record();
        a.es_position = c.es_position;
        a.last_seen.tv_sec = 5;
        EXPECT_EQ(d.process_message(msg(c.hex, 1700000100), a), 1);
        EXPECT_EQ(a.updated, c.updated);
        EXPECT_EQ(a.known, c.updated);
        // The CA 5 case also sets kOnGround: the bit marks the ground state as known, airborne or
        // not.
        EXPECT_EQ(a.last_seen.tv_sec, c.updated ? 1700000100 : 5) << "last_seen moves only with data";
    }
    aircraft_t a = record();
    d.process_message(msg("5C4840D6000000"), a);
    EXPECT_EQ(a.on_ground, 1);
    d.process_message(msg("28000808000000", 1700000050), a);
    // squawk_time takes the rx_sec of the DF5 message that carried the code.
    EXPECT_EQ(a.squawk_time, 1700000050u);
}

TEST(DecoderStatus, EmergencyTargetStateOperationalStatus) {
    Decoder d;
    aircraft_t a = record();
    // tc 28 subtype 1, emergency 1, squawk 7700 (A1 A2 A4 B1 B2 B4 -> field bits 11 9 7 5 3 1).
    const unsigned code = 1u << 11 | 1u << 9 | 1u << 7 | 1u << 5 | 1u << 3 | 1u << 1;
    uint8_t st[7] = {28 << 3 | 1, static_cast<uint8_t>(1 << 5 | code >> 8), static_cast<uint8_t>(code), 0, 0, 0, 0};
    d.process_message(es(st, 1700000200), a);
    EXPECT_EQ(a.emergency, 1);
    EXPECT_EQ(a.squawk, 0x7700);
    EXPECT_EQ(a.squawk_time, 1700000200u) << "an ADS-B squawk ages like a DF5 one";
    EXPECT_EQ(a.updated, acbit::kSquawk | acbit::kEmergency);

    // Target state: selected altitude 35000 ft (field 360), heading 90.
    const unsigned alt = (35000 + 1000) / 100;
    uint8_t ts[7] = {29 << 3, static_cast<uint8_t>(0x80 | alt >> 9), static_cast<uint8_t>(alt >> 1),
                     static_cast<uint8_t>((alt & 1) << 7 | 0x40 | 90 >> 4), static_cast<uint8_t>((90 & 15) << 4),
                     0, 0x10 | 2};
    aircraft_t b = record();
    d.process_message(es(ts), b);
    EXPECT_EQ(b.selected_altitude, 35000);
    EXPECT_EQ(b.target_heading, 90);
    EXPECT_EQ(b.tss_flag, 127);
    EXPECT_EQ(b.emergency, 2);
    EXPECT_EQ(b.updated, acbit::kTargetAltitude | acbit::kTargetHeading | acbit::kEmergency);
    // With this bit set the decoder rejects the whole target-state message and updates nothing.
    ts[1] |= 0x20;  // ME bit 11
    aircraft_t c = record();
    d.process_message(es(ts), c);
    EXPECT_EQ(c.updated, 0u);

    uint8_t os[7] = {31 << 3, 0, 0, 0, 0, 0x10, 0};
    aircraft_t e = record();
    d.process_message(es(os), e);
    // The 0x10 in byte 5 of the tc 31 ME yields nic_supplement 1.
    EXPECT_EQ(e.nic_supplement, 1);
}

TEST(DecoderExtended, Df18Cf3IsRefusedUntouched) {
    Decoder d;
    aircraft_t a = record(0x4840D6);
    // Carries the same ME as the accepted identification frame, so only the DF18 CF3 header causes
    // the refusal and the untouched record.
    auto m = msg("934840D6202CC371C32CE0576098");  // DF18 CF3
    EXPECT_EQ(d.process_message(m, a), 0);
    EXPECT_EQ(a.updated, 0u);
    EXPECT_EQ(a.cpr_state, 0);
    EXPECT_EQ(a.category_byte, 0);
}

TEST(DecoderGolden, PublishedAltitudesSquawksAndCallsigns) {
    const std::string dir = testing_support::data_dir();
    // Both skips keep the test optional where the recordings are not installed.
    if (dir.empty()) GTEST_SKIP() << "recordings directory absent";
    auto entries = golden::read_json(dir + "/modes/pymodes_golden_v2.json");
    if (entries.empty()) GTEST_SKIP() << "pymodes_golden_v2.json absent";
    int callsigns = 0, altitudes = 0, squawks = 0;
    for (const auto& e : entries) {
        SCOPED_TRACE(e.hex);
        const int df = static_cast<int>(e.num("df"));
        const uint8_t* b = e.bytes.data();
        if (df == 17 && e.has("callsign")) {
            std::string want;
            for (char c : e.str("callsign"))
                if (c != '_' && c != ' ' && c != '#') want += c;
            callsign_text t = decode_callsign(b + 4);
            EXPECT_EQ(std::string(t.c, static_cast<size_t>(t.len)), want);
            ++callsigns;
        }
        if (e.has("altitude") && e.str("altitude") != "null") {
            // DF17 takes the 12-bit field from ME byte 1 (frame byte 5); replies take the 13-bit
            // field from frame byte 2.
            const int32_t alt = df == 17 ? decode_altitude(12, b + 5) : decode_altitude(13, b + 2);
            EXPECT_EQ(alt, static_cast<int32_t>(e.num("altitude")));
            ++altitudes;
        }
        if (e.has("squawk")) {
            char sq[8];
            // The 13 identity bits are the low five of byte 2 and all of byte 3; decode_identity
            // returns the four octal digits as hex nibbles, so 7700 prints as "7700".
            std::snprintf(sq, sizeof sq, "%04x", decode_identity(static_cast<uint32_t>((b[2] & 0x1F) << 8 | b[3])));
            EXPECT_EQ(std::string(sq), e.str("squawk"));
            ++squawks;
        }
    }
    // Minimum counts make sure the file actually exercised each decoder.
    EXPECT_GE(callsigns, 1);
    EXPECT_GT(altitudes, 300);
    EXPECT_GT(squawks, 150);
}
