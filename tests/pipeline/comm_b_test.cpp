/*
 * Tests the Comm-B register layer. comm_b_word turns reply bytes 4..10 into a bit-reversed 56-bit
 * word. Each BDS register's check() accepts or refuses a word and keeps the decoded values in the
 * object, which the value lambdas then read. The guesser returns a register only when exactly one
 * fits. A register is reset() before every check, so values from an earlier word cannot leak into
 * the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "comm_b_fixture.h"
#include "modes_golden.h"
#include "pipeline/comm_b.h"
#include "support/test_support.h"

namespace {

// The reset comes first because check() leaves decoded fields in the object.
template <class R>
bool run(R& reg, const Mb& mb) {
    reg.reset();
    return reg.check(mb.word());
}

std::shared_ptr<BDSGuesser> guesser() { return BDSGuesserFactory().create(); }

// Returns 0 when the guesser finds no single register. Otherwise it returns the type number, which
// the golden test maps: 1,0 is 1, 1,7 is 2, 2,0 is 3, 4,0 is 6, 5,0 is 7 and 6,0 is 8.
int guess_type(const BDSGuesser& g, const Mb& mb) {
    auto r = mb.reply();
    auto p = g.guess(r.data());
    return p ? p->type() : 0;
}

}  // namespace

// The most significant bit of reply byte 4 is MB bit 1, and the least significant bit of byte 10
// is MB bit 56. mb_from_word reverses the word back, so MB bit 1 lands at bit 55, the same place
// Mb::set puts it.
TEST(CommBWord, BytesAreBitReversedLowestFirst) {
    uint8_t reply[14] = {0xA0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0x01, 0, 0, 0};
    // MB bit 1 -> W bit 0; MB bit 56 -> W bit 55.
    EXPECT_EQ(comm_b_word(reply), (1ull << 0) | (1ull << 55));
    EXPECT_EQ(BDSInterface::mb_from_word(comm_b_word(reply)), (1ull << 55) | 1ull);
}

// The limits are pinned with adjacent raw values. MCP 3125 * 16 = 50000 is accepted and 3126 is
// refused. Radio height 250 * 16 = 4000 is accepted and 251 is refused. IAS 549 is accepted and
// 550 refused. Mach 249 * 0.004 = 0.996 is accepted and 250 refused. Ground speed 251 * 2 = 502 is
// refused. Signed fields use two's complement: roll 342 with the sign set gives (342 - 512) *
// 45/256 = -29.88, and the 4,4 temperature 2048 - 200 gives -200 * 0.25 = -50.
TEST(CommBRegisters, ChecksAndDecodedValues) {
    BDS10 r10;
    BDS17 r17;
    BDS20 r20;
    BDS40 r40;
    BDS43 r43;
    BDS44 r44;
    BDS45 r45;
    BDS50 r50;
    BDS60 r60;
    auto chars = [](std::initializer_list<int> codes) {
        Mb m;
        m.set(1, 8, 0x20);
        int i = 0;
        for (int c : codes) {
            m.set(9 + 6 * i, 14 + 6 * i, static_cast<uint64_t>(c));
            ++i;
        }
        return m;
    };
    struct Case {
        const char* legend;
        BDSInterface* reg;
        Mb mb;
        bool accepted;
        std::function<void()> values;
    } cases[] = {
        {"1,0 header", &r10, Mb().set(1, 8, 0x10).on(9).set(17, 56, 0x123), true, nullptr},
        {"1,0 with MB 10-16 set", &r10, Mb().set(1, 8, 0x10).on(12), false, nullptr},
        {"1,7 all zero", &r17, Mb(), true, nullptr},
        {"1,7 with MB 29 only", &r17, Mb().set(1, 24, 0xABCDEF).on(29), true, nullptr},
        {"1,7 with MB 30 set", &r17, Mb().on(30), false, nullptr},
        {"2,0 ABC and spaces", &r20, chars({1, 2, 3, 32, 32, 32, 32, 32}), true,
         [&] { EXPECT_EQ(r20.callsign(), "ABC"); }},
        {"2,0 inner space closes up", &r20, chars({11, 12, 13, 32, 49, 50, 32, 32}), true,
         [&] { EXPECT_EQ(r20.callsign(), "KLM12"); }},
        {"2,0 eight spaces", &r20, chars({32, 32, 32, 32, 32, 32, 32, 32}), true,
         [&] { EXPECT_EQ(r20.callsign(), ""); }},
        {"2,0 code 0", &r20, chars({1, 2, 0, 32, 32, 32, 32, 32}), false, nullptr},
        {"2,0 code 27", &r20, chars({1, 2, 3, 27, 32, 32, 32, 32}), false, nullptr},
        {"2,0 wrong header", &r20, chars({1, 2, 3, 32, 32, 32, 32, 32}).set(1, 8, 0x21), false, nullptr},
        {"4,0 MCP 50000 ft", &r40, Mb().on(1).set(2, 13, 3125), true,
         [&] {
             EXPECT_TRUE(r40.hasMcpAltitude());
             EXPECT_EQ(r40.mcpAltitude(), 50000);
             EXPECT_FALSE(r40.hasFmsAltitude());
         }},
        {"4,0 MCP 50016 ft", &r40, Mb().on(1).set(2, 13, 3126), false, nullptr},
        {"4,0 FMS and pressure", &r40, Mb().on(14).set(15, 26, 2000).on(27).set(28, 39, 2132), true,
         [&] {
             EXPECT_EQ(r40.fmsAltitude(), 32000);
             EXPECT_TRUE(r40.hasBaroSetting());
             EXPECT_FLOAT_EQ(r40.baroSetting(), 1013.2f);
         }},
        {"4,0 mode status alone", &r40, Mb().on(48), true,
         [&] {
             EXPECT_TRUE(r40.hasModes());
             EXPECT_TRUE(r40.hasModesOrSource());
             EXPECT_EQ(r40.modeByte(), 0);
         }},
        {"4,0 modes and source", &r40, Mb().on(48).set(49, 51, 5).on(54).set(55, 56, 3), true,
         [&] {
             EXPECT_EQ(r40.modeByte(), 5 + 24);
             EXPECT_TRUE(r40.vnavMode());
             EXPECT_FALSE(r40.altHoldMode());
             EXPECT_TRUE(r40.approachMode());
             EXPECT_EQ(r40.targetSource(), 3);
         }},
        {"4,0 reserved bit", &r40, Mb().on(48).on(44), false, nullptr},
        {"4,0 value without status", &r40, Mb().on(48).set(15, 26, 1), false, nullptr},
        {"4,0 no status", &r40, Mb(), false, nullptr},
        {"4,3 one field", &r43, Mb().on(13).set(14, 25, 77), true, nullptr},
        {"4,3 reserved", &r43, Mb().on(13).on(50), false, nullptr},
        {"4,4 wind and temperature", &r44, Mb().set(1, 4, 2).on(5).set(6, 14, 45).set(15, 23, 100).set(24, 34, 2048 - 200), true,
         [&] {
             EXPECT_EQ(r44.windSpeed(), 45);
             EXPECT_FLOAT_EQ(r44.staticAirTemperature(), -50.0f);
             EXPECT_EQ(r44.figureOfMerit(), 2);
         }},
        {"4,4 temperature without wind status", &r44, Mb().on(35).set(25, 34, 3), false, nullptr},
        {"4,4 figure of merit 5", &r44, Mb().set(1, 4, 5).on(35), false, nullptr},
        {"4,4 wind 251 kt", &r44, Mb().on(5).set(6, 14, 251), false, nullptr},
        {"4,5 radio height 4000 ft", &r45, Mb().on(39).set(40, 51, 250), true,
         [&] { EXPECT_EQ(r45.radioHeight(), 4000); }},
        {"4,5 radio height 4016 ft", &r45, Mb().on(39).set(40, 51, 251), false, nullptr},
        {"4,5 radio height without status", &r45, Mb().on(1).set(40, 51, 3), false, nullptr},
        {"4,5 hazards and negative temperature", &r45, Mb().on(1).set(2, 3, 2).on(13).set(14, 15, 1).on(16).set(17, 26, 1024 - 40), true,
         [&] {
             EXPECT_EQ(r45.turbulence(), 2);
             EXPECT_EQ(r45.wakeVortex(), 1);
             EXPECT_EQ(r45.icing(), 0);
             EXPECT_FLOAT_EQ(r45.staticAirTemperature(), -10.0f);
         }},
        {"5,0 roll 29.88", &r50, Mb().on(1).set(3, 11, 170), true,
         [&] { EXPECT_NEAR(r50.rollAngle(), 29.8828, 1e-3); }},
        {"5,0 roll 30.06", &r50, Mb().on(1).set(3, 11, 171), false, nullptr},
        {"5,0 left roll -29.88", &r50, Mb().on(1).on(2).set(3, 11, 342), true,
         [&] { EXPECT_NEAR(r50.rollAngle(), -29.8828, 1e-3); }},
        {"5,0 left roll -30.06", &r50, Mb().on(1).on(2).set(3, 11, 341), false, nullptr},
        {"5,0 speeds 300/400", &r50, Mb().on(24).set(25, 34, 150).on(46).set(47, 56, 200), true,
         [&] {
             EXPECT_EQ(r50.groundSpeed(), 300);
             EXPECT_EQ(r50.trueAirspeed(), 400);
         }},
        {"5,0 speeds 300/402", &r50, Mb().on(24).set(25, 34, 150).on(46).set(47, 56, 201), false, nullptr},
        {"5,0 ground speed 502", &r50, Mb().on(24).set(25, 34, 251), false, nullptr},
        {"5,0 track with sign", &r50, Mb().on(12).on(13).set(14, 23, 100), true,
         [&] {
             EXPECT_TRUE(r50.hasTrueTrack());
             EXPECT_FLOAT_EQ(r50.trueTrack(), 197.578125f);
         }},
        {"5,0 track rate -0.5", &r50, Mb().on(35).on(36).set(37, 45, 512 - 16), true,
         [&] { EXPECT_FLOAT_EQ(r50.trackAngleRate(), -0.5f); }},
        {"5,0 roll sign alone is allowed", &r50, Mb().on(2).on(46).set(47, 56, 100), true, nullptr},
        {"6,0 IAS 0", &r60, Mb().on(13), false, nullptr},
        {"6,0 IAS 549", &r60, Mb().on(13).set(14, 23, 549), true, [&] { EXPECT_EQ(r60.indicatedAirspeed(), 549); }},
        {"6,0 IAS 550", &r60, Mb().on(13).set(14, 23, 550), false, nullptr},
        {"6,0 Mach 1.0", &r60, Mb().on(24).set(25, 34, 250), false, nullptr},
        {"6,0 Mach 0.996", &r60, Mb().on(24).set(25, 34, 249), true, [&] { EXPECT_FLOAT_EQ(r60.mach(), 0.996f); }},
        {"6,0 descending -4992", &r60, Mb().on(35).on(36).set(37, 45, 356), true,
         [&] { EXPECT_EQ(r60.baroAltitudeRate(), -4992); }},
        {"6,0 descending -5024", &r60, Mb().on(35).on(36).set(37, 45, 355), false, nullptr},
        {"6,0 heading west", &r60, Mb().on(1).on(2).set(3, 12, 512), true,
         [&] { EXPECT_FLOAT_EQ(r60.magneticHeading(), 270.0f); }},
        {"6,0 climbing inertial", &r60, Mb().on(46).set(48, 56, 40), true,
         [&] { EXPECT_EQ(r60.inertialVerticalRate(), 1280); }},
    };
    // ASSERT stops at the first case whose acceptance differs. The value lambda runs only after
    // check() has filled the register it captured by reference.
    for (auto& c : cases) {
        SCOPED_TRACE(c.legend);
        c.reg->reset();
        ASSERT_EQ(c.reg->check(c.mb.word()), c.accepted);
        if (c.values) c.values();
    }
    // An empty word and a bare 3,0 header are both refused by these two registers.
    BDS25 r25;
    BDS30 r30;
    EXPECT_FALSE(run(r25, Mb()));
    EXPECT_FALSE(run(r30, Mb().set(1, 8, 0x30)));
}

// An all-zero word fits only 1,7. A bare 1,0 header also fits 1,7, so nothing is returned. The
// last word sets only 6,0 fields, with IAS 200, Mach, and rates with their sign bits, and so gives
// type 8.
TEST(CommBGuesser, ExactlyOneRegister) {
    auto g = guesser();
    EXPECT_EQ(guess_type(*g, Mb()), 2) << "all zero fits only 1,7";
    EXPECT_EQ(guess_type(*g, Mb().set(1, 8, 0x10)), 0) << "1,0 that also fits 1,7";
    EXPECT_EQ(guess_type(*g, Mb().on(35).on(36).set(37, 45, 356).on(46).on(47).set(48, 56, 400).on(24).set(25, 34, 200)), 8);

    // A reply of 4,0 that is also a valid 5,0 gives nothing, and the
    // registers after the second match are left as they were.
    auto r60 = Mb().on(13).set(14, 23, 250).on(46);
    ASSERT_EQ(guess_type(*g, r60), 8);
    Mb both;
    both.on(1).on(9).on(12).on(14).on(24).on(27);
    BDS40 r40;
    BDS50 r50;
    ASSERT_TRUE(run(r40, both));
    ASSERT_TRUE(run(r50, both));
    auto reply = both.reply();
    EXPECT_EQ(g->guess(reply.data()), nullptr);
    // The 6,0 object still holds the airspeed of the earlier guess.
    auto rr = r60.reply();
    auto p60 = std::static_pointer_cast<BDS60>(g->guess(rr.data()));
    ASSERT_NE(p60, nullptr);
    // Between the two guesses p60 was decoded with IAS 250. The ambiguous guess that follows must
    // not disturb it.
    EXPECT_EQ(g->guess(reply.data()), nullptr);
    EXPECT_EQ(p60->indicatedAirspeed(), 250);
}

namespace {
// The tolerance is 1e-3 absolute plus a relative part of one millionth of the expected value.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-3 + 1e-6 * std::fabs(b); }
}  // namespace

// Only golden entries naming a single register are compared. The guess must match that register's
// type before any field is checked. A field is compared only when the register has it and the
// entry lists it. The counts pin the data set at 363 entries, with at least 330 agreeing.
TEST(CommBGuesser, AgreesWithPublishedDecodings) {
    const std::string dir = testing_support::data_dir();
    if (dir.empty()) GTEST_SKIP() << "recordings directory absent";
    auto entries = golden::read_json(dir + "/modes/pymodes_golden_v2.json");
    if (entries.empty()) GTEST_SKIP() << "pymodes_golden_v2.json absent";
    auto g = guesser();
    const std::map<std::string, int> types = {{"BDS10", 1}, {"BDS17", 2}, {"BDS20", 3}, {"BDS40", 6}, {"BDS50", 7}, {"BDS60", 8}};
    int single = 0, agreed = 0;
    for (const auto& e : entries) {
        if (!e.has("bds") || e.str("bds").find(',') != std::string::npos) continue;
        ++single;
        auto p = g->guess(e.bytes.data());
        if (!p || p->type() != types.at(e.str("bds"))) continue;
        ++agreed;
        SCOPED_TRACE(e.hex);
        auto num = [&](const char* k, double v) {
            if (e.has(k)) {
                EXPECT_TRUE(near(v, e.num(k))) << k << ": " << v << " vs " << e.num(k);
            }
        };
        switch (p->type()) {
        case 3: {
            std::string cs = e.str("callsign");
            // The reference writes padding as '_' or spaces. BDS20::callsign drops spaces, so both
            // are stripped before comparing.
            std::string want;
            for (char c : cs)
                if (c != '_' && c != ' ') want += c;
            EXPECT_EQ(static_cast<BDS20&>(*p).callsign(), want);
            break;
        }
        case 6: {
            auto& r = static_cast<BDS40&>(*p);
            if (r.hasMcpAltitude()) num("selected_altitude_mcp", r.mcpAltitude());
            if (r.hasFmsAltitude()) num("selected_altitude_fms", r.fmsAltitude());
            if (r.hasBaroSetting()) num("baro_pressure_setting", r.baroSetting());
            break;
        }
        case 7: {
            auto& r = static_cast<BDS50&>(*p);
            if (r.hasRollAngle()) num("roll", r.rollAngle());
            if (r.hasGroundSpeed()) num("groundspeed", r.groundSpeed());
            if (r.hasTrueTrack()) num("true_track", r.trueTrack());
            if (r.hasTrackAngleRate()) num("track_rate", r.trackAngleRate());
            if (r.hasTrueAirspeed()) num("true_airspeed", r.trueAirspeed());
            break;
        }
        case 8: {
            auto& r = static_cast<BDS60&>(*p);
            if (r.hasHeading()) num("magnetic_heading", r.magneticHeading());
            if (r.hasIndicatedAirspeed()) num("indicated_airspeed", r.indicatedAirspeed());
            if (r.hasMach()) num("mach", r.mach());
            if (r.hasBaroAltitudeRate()) num("baro_vertical_rate", r.baroAltitudeRate());
            if (r.hasInertialVerticalRate()) num("inertial_vertical_rate", r.inertialVerticalRate());
            break;
        }
        default:
            break;
        }
    }
    EXPECT_EQ(single, 363);
    EXPECT_GE(agreed, 330) << "of " << single;
    RecordProperty("agreed", agreed);
}

// Each recorded reply must be 14 bytes long and be guessed without throwing. When nothing is
// guessed, every register from BDSPossibilitiesFactory is tried. If none fits, the reply counts as
// no_register; otherwise it counts as ambiguous. The printed line reports both numbers per file.
TEST(CommBGuesser, RealRepliesGuessOneOrNone) {
    const std::string dir = testing_support::data_dir();
    if (dir.empty()) GTEST_SKIP() << "recordings directory absent";
    auto g = guesser();
    for (const char* name : {"sample_data_commb_df20.csv", "sample_data_commb_df21.csv"}) {
        SCOPED_TRACE(name);
        auto rows = golden::read_csv(dir + "/modes/" + name);
        if (rows.empty()) GTEST_SKIP() << name << " absent";
        int none = 0, no_register = 0;
        BDSPossibilitiesFactory all;
        for (const auto& r : rows) {
            auto bytes = golden::from_hex(r.hex);
            ASSERT_EQ(bytes.size(), 14u);
            std::shared_ptr<BDSInterface> p;
            ASSERT_NO_THROW(p = g->guess(bytes.data()));
            if (!p) {
                ++none;
                int fits = 0;
                for (const auto& reg : all.possibilities()) {
                    reg->reset();
                    fits += reg->check(comm_b_word(bytes.data())) ? 1 : 0;
                }
                if (fits == 0) ++no_register;
            } else {
                EXPECT_GE(p->type(), 1);
            }
        }
        EXPECT_EQ(rows.size(), 5000u);
        // Read as two's complement, few real replies fit no register at all
        // (sign and magnitude would leave about a quarter of them).
        EXPECT_LT(no_register, 250);
        EXPECT_LT(none, 1000);
        std::printf("%s: %d fit no register, %d more than one\n", name, no_register, none - no_register);
    }
}
