/*
 * Tests CPR position decoding in Decoder. It covers the NL zone helpers and airborne pairing of
 * even and odd frames, using a published pair. It checks the rules that refuse a pair: age,
 * repeated format, NL mismatch, a jump from the known position, receiver range and a NaN receiver
 * position. It also covers expiry of a stale position, crossing the antimeridian, surface decoding
 * against a reference, random frames, and one recorded track. Most cases call the decode functions
 * directly with raw CPR values from cpr_encode. The others go through process_message with frames
 * built by the fixture.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "decoder_fixture.h"
#include "support/test_support.h"

using namespace decoder_test;

namespace {
aircraft_t record(uint32_t addr = 0x40621D) { return new_record(addr); }
// These are the raw even and odd CPR latitude and longitude values of one frame pair, used
// directly by the pairing tests.
const int kEvenLat = 93000, kEvenLon = 51372, kOddLat = 74158, kOddLon = 50194;  // published pair
}  // namespace

// cpr_nl_transition(k) is the latitude at which NL falls below k, so T[1] = 90 and T[59] =
// 10.4705. A latitude exactly on T[k] still gives k: 87.0 gives 2. Latitudes beyond 90 degrees, or
// NaN, give 0.
TEST(CprTables, TransitionLatitudesAndNl) {
    EXPECT_DOUBLE_EQ(cpr_nl_transition(1), 90.0);
    EXPECT_NEAR(cpr_nl_transition(2), 87.0, 1e-9);
    EXPECT_NEAR(cpr_nl_transition(59), 10.4704713, 1e-6);
    struct Case {
        double lat;
        int nl;
    } cases[] = {{0, 59}, {10.470471, 59}, {10.4705, 58}, {-10.4705, 58}, {52.2572, 36},
                 {87.0, 2}, {87.0001, 1}, {90.0, 1}, {-90.0, 1}, {90.0001, 0}, {NAN, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lat);
        EXPECT_EQ(cpr_nl(c.lat), c.nl);
    }
    // Every k: T[k] itself belongs to NL = k.
    for (int k = 2; k <= 59; ++k) EXPECT_EQ(cpr_nl(cpr_nl_transition(k)), k) << k;
    EXPECT_EQ(cpr_mod(-1.0, 6.0), 5.0);
    EXPECT_EQ(cpr_mod(3.0, 0.0), 0.0);
    EXPECT_EQ(wrap_lon_diff(359.5), -0.5);
    EXPECT_EQ(wrap_lon_diff(-359.5), 0.5);
}

// In both orders the newer frame decides which zone the position is taken from, so the two results
// differ slightly in latitude and longitude.
TEST(CprAirborne, PublishedPairBothOrders) {
    struct Case {
        const char* legend;
        std::string first, second;
        double lat, lon;
    } cases[] = {
        {"even newer", "8D40621D58C386435CC412692AD6", "8D40621D58C382D690C8AC2863A7", 52.2572, 3.91937},
        {"odd newer", "8D40621D58C382D690C8AC2863A7", "8D40621D58C386435CC412692AD6", 52.26578, 3.93891},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        Decoder d;
        aircraft_t a = record();
        d.process_message(msg(c.first, 1700000000), a);
        EXPECT_EQ(a.cpr_state, 1);
        d.process_message(msg(c.second, 1700000001), a);
        EXPECT_EQ(a.cpr_state, 2);
        EXPECT_NEAR(a.lat, c.lat, 1e-4);
        EXPECT_NEAR(a.lon, c.lon, 1e-4);
        EXPECT_EQ(a.altitude, 38000);
        EXPECT_FALSE(a.updated & acbit::kPosition) << "the first fix is stored, not published";
        EXPECT_EQ(a.fix_count, 0u);
        // Fixes 2 and 3 count, the fourth is published.
        for (int i = 2; i <= 4; ++i) {
            d.process_message(msg(c.second, 1700000001 + i), a);
            // fix_count runs 1, 2 and then stays at 2. The position is published on the fourth fix
            // overall, and position_time takes that message's time.
            EXPECT_EQ(a.fix_count, static_cast<uint32_t>(i < 4 ? i - 1 : 2));
            EXPECT_EQ((a.updated & acbit::kPosition) != 0, i == 4) << i;
        }
        EXPECT_EQ(a.on_ground, 0);
        EXPECT_EQ(a.es_position, 1);
        EXPECT_EQ(a.position_time.tv_sec, 1700000005);
        EXPECT_EQ(a.nic, 8);
    }
}

// Each block starts a fresh record with half a pair stored. In the range block, the first argument
// to set_ranges limits airborne range: 2 degrees north is 120 NM. The surface test shows that the
// second argument limits ground range.
TEST(CprAirborne, PairRulesAndRefusals) {
    Decoder d;
    {
        SCOPED_TRACE("odd 11 s after even restarts the pair");
        aircraft_t a = record();
        a.cpr_state = 1;
        // The even half is stored at t = 100, so the odd half at 111 is 11 s apart.
        EXPECT_EQ(d.decode_airborne_position(a, kEvenLat, kEvenLon, 0, 100), 0);
        // The refused odd frame becomes the stored half in its place, as the cpr_odd and cpr_time
        // checks show.
        EXPECT_EQ(d.decode_airborne_position(a, kOddLat, kOddLon, 1, 111), 0);
        EXPECT_EQ(a.cpr_state, 1);
        EXPECT_EQ(a.cpr_odd, 1);
        EXPECT_EQ(a.cpr_time, 111);
    }
    {
        SCOPED_TRACE("odd 10 s after even decodes");
        aircraft_t a = record();
        a.cpr_state = 1;
        d.decode_airborne_position(a, kEvenLat, kEvenLon, 0, 100);
        EXPECT_EQ(d.decode_airborne_position(a, kOddLat, kOddLon, 1, 110), 1);
        EXPECT_EQ(a.cpr_state, 2);
    }
    {
        SCOPED_TRACE("same format twice is refused and not stored");
        aircraft_t a = record();
        a.cpr_state = 1;
        d.decode_airborne_position(a, kEvenLat, kEvenLon, 0, 100);
        EXPECT_EQ(d.decode_airborne_position(a, kEvenLat + 5, kEvenLon, 0, 101), 0);
        EXPECT_EQ(a.cpr_lat, kEvenLat);
        EXPECT_EQ(a.cpr_time, 100);
    }
    {
        SCOPED_TRACE("latitudes in zones of different NL");
        aircraft_t a = record();
        a.cpr_state = 1;
        auto e = cpr_encode(10.4706, 20.0, 0), o = cpr_encode(10.4703, 20.0, 1);
        d.decode_airborne_position(a, e.lat, e.lon, 0, 100);
        EXPECT_EQ(d.decode_airborne_position(a, o.lat, o.lon, 1, 101), 0);
        EXPECT_EQ(a.cpr_state, 1);
    }
    {
        SCOPED_TRACE("a jump of a degree or more from the known position");
        aircraft_t a = record();
        a.known = acbit::kPosition;
        a.lat = 52.0;
        a.lon = 4.0;
        a.cpr_state = 2;
        a.cpr_time = 100;
        auto f = cpr_encode(53.1, 4.0, 0);
        // A 1.1-degree latitude jump is refused and drops the state back to 1. A 0.999-degree
        // longitude change is still accepted.
        EXPECT_EQ(d.decode_airborne_position(a, f.lat, f.lon, 0, 101), 0);
        EXPECT_EQ(a.cpr_state, 1);
        auto g = cpr_encode(52.0, 4.999, 1);
        a.cpr_state = 2;
        EXPECT_EQ(d.decode_airborne_position(a, g.lat, g.lon, 1, 102), 1) << "0.999 degrees is fine";
    }
    {
        SCOPED_TRACE("receiver range");
        Decoder r;
        r.set_position(52.0f, 4.0f, 0);
        r.set_ranges(100.0f, 60.0f);
        aircraft_t a = record();
        a.cpr_state = 1;
        auto e = cpr_encode(54.0, 4.0, 0), o = cpr_encode(54.0, 4.0, 1);  // 120 NM north
        r.decode_airborne_position(a, e.lat, e.lon, 0, 100);
        EXPECT_EQ(r.decode_airborne_position(a, o.lat, o.lon, 1, 101), 0);
        r.set_ranges(350.0f, 60.0f);
        a.cpr_state = 1;
        r.decode_airborne_position(a, e.lat, e.lon, 0, 102);
        EXPECT_EQ(r.decode_airborne_position(a, o.lat, o.lon, 1, 103), 1);
    }
    {
        SCOPED_TRACE("a NaN receiver position refuses instead of passing");
        Decoder r;
        r.set_position(NAN, 4.0f, 0);
        aircraft_t a = record();
        a.cpr_state = 1;
        auto e = cpr_encode(52.0, 4.0, 0), o = cpr_encode(52.0, 4.0, 1);
        r.decode_airborne_position(a, e.lat, e.lon, 0, 100);
        EXPECT_EQ(r.decode_airborne_position(a, o.lat, o.lon, 1, 101), 0);
    }
}

// Ages are counted from position_time. At 29 s the position is kept. At 30 s the known bit, the
// coordinates, cpr_state, fix_count and position_time are all cleared.
TEST(CprAirborne, StalePositionDroppedAfter30Seconds) {
    Decoder d;
    aircraft_t a = record();
    a.cpr_state = 2;
    a.known = acbit::kPosition;
    a.lat = 52.0;
    a.lon = 4.0;
    a.fix_count = 5;
    a.position_time.tv_sec = 1700000000;
    uint8_t me[7] = {31 << 3, 0, 0, 0, 0, 0, 0};  // any squitter applies the rule
    d.process_message(es(me, 1700000029), a);
    EXPECT_TRUE(a.known & acbit::kPosition);
    d.process_message(es(me, 1700000030), a);
    EXPECT_FALSE(a.known & acbit::kPosition);
    EXPECT_EQ(a.lat, 0.0);
    EXPECT_EQ(a.cpr_state, 0);
    EXPECT_EQ(a.fix_count, 0u);
    EXPECT_EQ(a.position_time.tv_sec, 0);
}

// Longitude steps 0.01 degrees from 179.85 over 40 frames, wrapping to negative past 180, and the
// frames alternate even and odd. Each published position is compared through wrap_lon_diff, so
// 179.99 and -179.99 count as close. Only the first few frames may be held back.
TEST(CprAirborne, CrossesTheAntimeridian) {
    Decoder d;
    aircraft_t a = record();
    int published = 0;
    double lon = 179.85;
    for (int t = 0; t < 40; ++t, lon += 0.01) {
        double l = lon > 180.0 ? lon - 360.0 : lon;
        uint8_t me[7];
        airborne_me(me, 60.0, l, t & 1);
        d.process_message(es(me, 1700000000 + t), a);
        if (a.updated & acbit::kPosition) {
            ++published;
            EXPECT_NEAR(a.lat, 60.0, 1e-3);
            EXPECT_NEAR(wrap_lon_diff(a.lon - l), 0.0, 1e-3) << t;
        }
    }
    EXPECT_GE(published, 35) << "publication goes on across 180 degrees";
}

// surf sends a single even surface frame, so each decode depends on a reference: the receiver
// position, the known position or the nearest reference point. The decode is refused when no
// reference applies.
TEST(CprSurface, ReferencesAndRefusals) {
    auto surf = [](Decoder& d, aircraft_t& a, double lat, double lon) {
        auto c = cpr_encode(lat, lon, 0, true);
        return d.decode_surface_position(a, c.lat, c.lon, 0);
    };
    {
        SCOPED_TRACE("receiver as reference");
        Decoder d;
        d.set_position(52.0f, 4.5f, 0);
        aircraft_t a = record();
        a.altitude = 500;
        a.vertical_rate = -300;
        a.known = acbit::kGeoAltitude;
        a.cpr_state = 1;
        EXPECT_EQ(surf(d, a, 52.3, 4.76), 1);
        EXPECT_NEAR(a.lat, 52.3, 1e-4);
        EXPECT_NEAR(a.lon, 4.76, 1e-4);
        // A surface fix also clears altitude, vertical_rate and the geometric-altitude bit, resets
        // cpr_state to 0 and sets on_ground.
        EXPECT_EQ(a.updated & 0x183, 0x183u);
        EXPECT_EQ(a.altitude, 0);
        EXPECT_EQ(a.vertical_rate, 0);
        EXPECT_FALSE(a.known & acbit::kGeoAltitude);
        EXPECT_EQ(a.cpr_state, 0);
        EXPECT_EQ(a.on_ground, 1);
    }
    {
        SCOPED_TRACE("no reference at all");
        Decoder d;
        aircraft_t a = record();
        a.cpr_state = 1;
        EXPECT_EQ(surf(d, a, 52.3, 4.76), 0);
        EXPECT_EQ(a.cpr_state, 1);
    }
    {
        SCOPED_TRACE("4 NM from the known position");
        Decoder d;
        aircraft_t a = record();
        a.known = acbit::kPosition;
        a.lat = 52.3;
        a.lon = 4.76;
        // 4.1/60 degrees of latitude is 4.1 NM from the known position, which is refused. 3.9 NM
        // is accepted.
        EXPECT_EQ(surf(d, a, 52.3 + 4.1 / 60, 4.76), 0);
        EXPECT_EQ(a.cpr_state, 1);
        EXPECT_EQ(surf(d, a, 52.3 + 3.9 / 60, 4.76), 1);
    }
    {
        SCOPED_TRACE("ground range from the receiver");
        Decoder d;
        d.set_position(52.0f, 4.5f, 0);
        d.set_ranges(350.0f, 10.0f);
        aircraft_t a = record();
        EXPECT_EQ(surf(d, a, 52.3, 4.76), 0);
    }
    {
        SCOPED_TRACE("reference points");
        Decoder d;
        d.set_position(52.0f, 4.5f, 0);
        // Once points are active, they are the only reference. With none added, every surface
        // decode is refused.
        EXPECT_EQ(d.activate_reference_points(), 1);
        aircraft_t a = record();
        EXPECT_EQ(surf(d, a, 52.3, 4.76), 0) << "active and empty";
        Decoder e;
        e.set_position(52.0f, 4.5f, 0);
        EXPECT_TRUE(e.add_reference_point("EHAMX", 52.31f, 4.76f));
        EXPECT_TRUE(e.add_reference_point("FAR", 10.0f, 10.0f));
        EXPECT_EQ(e.activate_reference_points(), 1);
        // Activation succeeds only once. After it, add_reference_point returns false.
        EXPECT_EQ(e.activate_reference_points(), 0);
        EXPECT_FALSE(e.add_reference_point("LATE", 52.3f, 4.76f));
        aircraft_t b = record();
        EXPECT_EQ(surf(e, b, 52.3, 4.76), 1);
        aircraft_t c = record();
        EXPECT_EQ(surf(e, c, 52.31 + 2.6 / 60, 4.76), 0) << "2.6 NM from the nearest point";
        EXPECT_GT(e.nearest_reference_point(0.0f, 0.0f), 800.0f);
        Decoder f;
        // With no points at all, the distance returned is 99999.
        EXPECT_EQ(f.nearest_reference_point(52.3f, 4.76f), 99999.0f);
    }
}

// Random frames against random states and references: whatever is
// published is a real position.
TEST(CprProperty, PublishedPositionsAreFiniteAndInRange) {
    // The receiver moves every 500 rounds. Each round starts a record in a random state and sends
    // six random frames. Their first ME byte keeps its low 3 bits but has its top five bits set to
    // 5..18. Any position published must be finite and within ±90 latitude and ±180 longitude.
    std::mt19937 rng(12345);
    Decoder d;
    int published = 0;
    for (int round = 0; round < 20000; ++round) {
        if (round % 500 == 0) {
            const float lat = std::uniform_real_distribution<float>(-90.0f, 90.0f)(rng);
            const float lon = std::uniform_real_distribution<float>(-180.0f, 180.0f)(rng);
            d.set_position(lat, lon, 0);
        }
        aircraft_t a;
        a.address = 1;
        a.known = (rng() & 1) ? acbit::kPosition : 0;
        a.lat = std::uniform_real_distribution<double>(-90.0, 90.0)(rng);
        a.lon = std::uniform_real_distribution<double>(-180.0, 180.0)(rng);
        a.cpr_state = static_cast<int8_t>(rng() % 3);
        a.fix_count = rng() % 4;
        for (int k = 0; k < 6; ++k) {
            uint8_t me[7];
            for (auto& b : me) b = static_cast<uint8_t>(rng());
            me[0] = static_cast<uint8_t>((5 + rng() % 14) << 3 | (me[0] & 7));
            d.process_message(es(me, 1700000000 + k), a);
            if (a.updated & acbit::kPosition) {
                ++published;
                ASSERT_TRUE(std::isfinite(a.lat) && std::isfinite(a.lon));
                ASSERT_LE(std::fabs(a.lat), 90.0);
                ASSERT_LE(std::fabs(a.lon), 180.0);
            }
        }
    }
    EXPECT_GT(published, 0);
}

// Follows a single address through a recording. Every published position must stay inside the
// given box. The count must land between 900 and 940, and the callsign must come out as shown.
TEST(CprGolden, OneAircraftTrackStaysInItsBox) {
    const std::string dir = testing_support::data_dir();
    if (dir.empty()) GTEST_SKIP() << "recordings directory absent";
    auto rows = golden::read_csv(dir + "/modes/sample_data_adsb.csv");
    if (rows.empty()) GTEST_SKIP() << "sample_data_adsb.csv absent";
    Decoder d;
    aircraft_t a;
    a.address = 0x406B90;
    int published = 0;
    for (const auto& r : rows) {
        auto m = msg(r.hex, static_cast<int32_t>(std::stol(r.cols.at(0))));
        d.process_message(m, a);
        if (a.updated & acbit::kPosition) {
            ++published;
            EXPECT_TRUE(a.lat >= 51.10 && a.lat <= 51.75) << a.lat;
            EXPECT_TRUE(a.lon >= 4.70 && a.lon <= 7.30) << a.lon;
        }
    }
    EXPECT_GT(published, 900);
    EXPECT_LT(published, 940);
    EXPECT_STREQ(a.callsign, "EZY85MH");
}
