// BaseStation text records and CSV field lines, byte-exact, through a
// "bs" client pair; and the printf-free number formatting against snprintf.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pipeline/aircraft.h"
#include "pipeline/modes_message.h"
#include "pipeline/output_servers.h"
#include "pipeline/settings.h"
#include "pipeline/text_format.h"
#include "pipeline/text_output.h"
#include "support/test_support.h"

namespace {

class TextOutput : public ::testing::Test {
protected:
    // Fixing TZ to UTC makes the record times independent of the host zone. The resets make the
    // first aircraft number 1. sv_[0] is the one listener, and the test reads what it is sent from
    // sv_[1].
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        reset_settings();
        reset_basestation_numbers();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
        g_settings.bs_server.clients = &clients_;
        clients_.add(sv_[0]);
        ac_.address = 0x4ca1b2;
        ac_.last_seen.tv_sec = 1700000000;  // 2023-11-14 22:13:20 UTC
        // 123456 microseconds prints as .123 in kWhen, so the fraction is milliseconds cut, not
        // rounded.
        ac_.last_seen.tv_usec = 123456;
    }
    void TearDown() override {
        // close_all also closes sv_[0], so only sv_[1] is closed here.
        clients_.close_all();  // sv_[0]
        close(sv_[1]);
        reset_settings();
    }
    // MSG_DONTWAIT stops at the first empty receive, so this returns everything written so far, or
    // "" when nothing was sent.
    std::string take() {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(sv_[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        return out;
    }
    int sv_[2];
    cClientList clients_{"bs", kOutputServerMaxClients, cClientList::report::output_server};
    aircraft_t ac_;
};

// Both date and time fields of a record carry the same last_seen value.
const char* kWhen = "2023/11/14,22:13:20.123,2023/11/14,22:13:20.123";

// The fixed fields carry aircraft number 1, address 4CA1B2 and 101 (number plus 100, as line() in
// a later test shows).
std::string rec(const char* head, const char* tail) {
    return std::string(head) + ",333,1,4CA1B2,101," + kWhen + tail;
}

}  // namespace

TEST_F(TextOutput, BaseStationRecords) {
    // A new aircraft with only an altitude: AIR, then MSG,5.
    ac_.known = ac_.updated = acbit::kAltitude;
    ac_.altitude = 38000;
    // The first record for an unannounced aircraft is preceded by an AIR line and assigns bs_id 1.
    output_basestation_text(&ac_, 4);
    EXPECT_EQ(take(), rec("AIR,", "\r\n") + rec("MSG,5", ",,38000,,,,,,,0,,0,0\r\n"));
    EXPECT_EQ(ac_.bs_id, 1u);

    // DF11 of an announced aircraft.
    ac_.updated = 0;
    output_basestation_text(&ac_, 11);
    EXPECT_EQ(take(), rec("MSG,8", ",,,,,,,,,,,,0\r\n"));

    // Callsign becomes known: ID; later callsign updates: MSG,1.
    ac_.known |= acbit::kCallsign;
    ac_.updated = acbit::kCallsign;
    std::snprintf(ac_.callsign, sizeof ac_.callsign, "KLM1023 ");
    output_basestation_text(&ac_, 17);
    EXPECT_EQ(take(), rec("ID,", ",KLM1023 \r\n"));
    output_basestation_text(&ac_, 17);
    EXPECT_EQ(take(), rec("MSG,1", ",KLM1023 ,,,,,,,,,,,\r\n"));

    // Velocity.
    ac_.updated = acbit::kGroundSpeed | acbit::kTrack | acbit::kVerticalRate;
    ac_.ground_speed = 420;
    // 123.45f is stored slightly below 123.45, so one decimal gives 123.4.
    ac_.track = 123.45f;
    ac_.vertical_rate = -640;
    output_basestation_text(&ac_, 17);
    EXPECT_EQ(take(), rec("MSG,4", ",,,420.0,123.4,,,-640,,,,,\r\n"));

    // Airborne and surface positions.
    ac_.updated = acbit::kPosition | acbit::kAltitude;
    ac_.lat = 52.257202;
    ac_.lon = -3.919373;
    output_basestation_text(&ac_, 17);
    EXPECT_EQ(take(), rec("MSG,3", ",,38000,,,52.25720,-3.91937,,,0,0,0,0\r\n"));
    // On the ground the record becomes MSG,2 and its last field is -1 instead of 0.
    ac_.on_ground = 1;
    output_basestation_text(&ac_, 17);
    EXPECT_EQ(take(), rec("MSG,2", ",,38000,,,52.25720,-3.91937,,,,,,-1\r\n"));

    // Squawk.
    ac_.on_ground = 0;
    ac_.updated = acbit::kSquawk;
    // The squawk prints as the hex digits of the value, so 0x7700 gives 7700.
    ac_.squawk = 0x7700;
    output_basestation_text(&ac_, 5);
    EXPECT_EQ(take(), rec("MSG,6", ",,38000,,,,,,7700,0,0,0,0\r\n"));

    // Removal pair.
    output_basestation_text(&ac_, 255);
    EXPECT_EQ(take(), rec("STA,", ",SL\r\n") + rec("STA,", ",RM\r\n"));
}

TEST_F(TextOutput, NewAircraftWithKnownCallsignGetsIdAndNumbersGrow) {
    ac_.known = acbit::kCallsign;
    ac_.updated = acbit::kCallsign;
    std::snprintf(ac_.callsign, sizeof ac_.callsign, "DLH4AB");
    output_basestation_text(&ac_, 17);
    EXPECT_EQ(take(), rec("AIR,", "\r\n") + rec("ID,", ",DLH4AB\r\n"));
    // Clearing bs_known makes the copy unannounced, so it gets AIR with the next number, 2 and
    // 102, and its address 0xABC is zero-padded to 000ABC.
    aircraft_t other = ac_;
    other.bs_known = 0;
    other.address = 0xABC;
    other.known = other.updated = 0;
    output_basestation_text(&other, 11);
    EXPECT_EQ(take(), std::string("AIR,,333,2,000ABC,102,") + kWhen + "\r\n");
}

// Aircraft numbered 1024 apart, and a number handed out again after the
// count restarts, each keep their own numbers and address in every record.
TEST_F(TextOutput, EveryRecordCarriesItsOwnAircraftsNumbers) {
    auto altitude_record = [&](aircraft_t& a) {
        a.known = a.updated = acbit::kAltitude;
        output_basestation_text(&a, 4);
        return take();
    };
    auto line = [](uint32_t id, const char* addr) {
        return "MSG,5,333," + std::to_string(id) + "," + addr + "," + std::to_string(id + 100) + "," + kWhen +
               ",,38000,,,,,,,0,,0,0\r\n";
    };
    ac_.altitude = 38000;
    // 1025 aircraft are announced in order, numbers 1 to 1025. The last address is 0x100000 + 1024
    // = 0x100400, and its records must carry 1025 and 1125.
    std::vector<aircraft_t> fleet(1025, ac_);
    for (size_t i = 0; i < fleet.size(); ++i) {
        fleet[i].address = static_cast<uint32_t>(0x100000 + i);
        altitude_record(fleet[i]);  // announced: numbers 1 to 1025
    }
    ASSERT_EQ(fleet[1024].bs_id, 1025u);
    struct Step {
        aircraft_t* a;
        std::string want;
    };
    const Step steps[] = {
        {&fleet[0], line(1, "100000")},
        {&fleet[1024], line(1025, "100400")},
        {&fleet[0], line(1, "100000")},
        {&fleet[1], line(2, "100001")},
    };
    for (const Step& s : steps) EXPECT_EQ(altitude_record(*s.a), s.want);

    // Numbering restarts: number 1 again, for another address.
    reset_basestation_numbers();
    aircraft_t again = ac_;
    again.address = 0xABCDEF;
    altitude_record(again);
    EXPECT_EQ(altitude_record(again), line(1, "ABCDEF"));
}

TEST_F(TextOutput, NothingWithoutListener) {
    clients_.close_all();
    ac_.known = ac_.updated = acbit::kAltitude;
    output_basestation_text(&ac_, 4);
    EXPECT_EQ(ac_.bs_known, 0u);  // not even announced
}

TEST_F(TextOutput, CsvFieldLines) {
    modes_message_t msg;
    // The top five bits of data[0] are 4 here, so the line ends DF04; the first field is
    // last_seen's seconds.
    msg.data[0] = 4 << 3;
    ac_.known = ac_.updated = acbit::kAltitude;
    ac_.altitude = 1200;
    output_csv_fields(&ac_, &msg);
    EXPECT_EQ(take(), "1700000000,4ca1b2,,,,1200,,,,,,,,,,,,,,,,,,,,,,,,,,DF04\n");

    // With mlat set, the first field is time of day from ts_sod and ts_nsec: 12307 s gives
    // 03:25:07, and 45600000 ns gives .045.
    g_sel.mlat = 1;
    msg.ts_sod = 3 * 3600 + 25 * 60 + 7;
    msg.ts_nsec = 45600000;
    msg.data[0] = 17 << 3;
    ac_.known |= acbit::kPosition;
    ac_.lat = 1.5;
    ac_.lon = -2.25;
    output_csv_fields(&ac_, &msg);
    EXPECT_EQ(take(), "03:25:07.045( 0),,4ca1b2,1.500000,-2.250000,1200,,,,,,,,,,,,,,,,,,,,,,,,,,DF17\n");

    // With nothing updated, no line is written at all.
    ac_.updated = 0;
    output_csv_fields(&ac_, &msg);
    EXPECT_EQ(take(), "");
}

TEST(TextFormat, MatchesPrintf) {
    // A fixed seed keeps the 20000 random values the same on every run; each is checked at 1, 5
    // and 6 decimals against snprintf.
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> wide(-200.0, 200.0);
    auto check = [](double v, int d) {
        char want[64];
        std::snprintf(want, sizeof want, "%.*f", d, v);
        text_line l;
        l.fixed(v, d);
        EXPECT_EQ(std::string(l.data(), l.size()), want) << v << " decimals " << d;
    };
    for (int i = 0; i < 20000; ++i) {
        double v = wide(rng);
        for (int d : {1, 5, 6}) check(v, d);
    }
    // Rounding boundaries and small magnitudes.
    const double edge[] = {0.0,       -0.0,     0.05,      0.15,     0.25,   -0.05,     -0.00000049, 0.000005,
                           0.0000049, 2.675,    52.123455, 52.12345, -1e-9,  179.999995, 99.95,      9.99999951,
                           1e8 + 0.5, -123.45f, 0.35f,     1.25,     -1.25};
    for (double v : edge)
        for (int d : {1, 5, 6}) check(v, d);

    // Integer output is checked against %d, %u and zero-padded upper- and lower-case hex over the
    // whole int32 range.
    std::uniform_int_distribution<int64_t> ints(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 5000; ++i) {
        int32_t v = int32_t(ints(rng));
        char want[64];
        std::snprintf(want, sizeof want, "%d|%u|%06X|%04x", v, uint32_t(v), uint32_t(v) & 0xFFFFFF, uint32_t(v) & 0xFFFF);
        text_line l;
        l.i32(v).ch('|').u32(uint32_t(v)).ch('|').hex(uint32_t(v) & 0xFFFFFF, 6, true).ch('|');
        l.hex(uint32_t(v) & 0xFFFF, 4, false);
        EXPECT_EQ(std::string(l.data(), l.size()), want);
    }
}

// Zero padding at every width the outputs use and beyond, and fixed-point
// values on both sides of 2^32 units (where the arithmetic changes) and far
// beyond.
TEST(TextFormat, WidthsAndLargeValuesMatchPrintf) {
    const uint32_t values[] = {0, 7, 42, 999, 1000, 65535, 123456789, UINT32_MAX};
    for (uint32_t v : values) {
        // Widths 0 to 12 cover no padding, padding shorter than the number, and widths past any
        // 32-bit value's digits.
        for (int w = 0; w <= 12; ++w) {
            char want[64];
            std::snprintf(want, sizeof want, "%0*u|%0*x|%0*X", w, v, w, v, w, v);
            text_line l;
            l.u32_pad(v, w).ch('|').hex(v, w, false).ch('|').hex(v, w, true);
            EXPECT_EQ(std::string(l.data(), l.size()), want) << v << " width " << w;
        }
    }
    struct Case {
        double v;
        int decimals;
    };
    // 4294.967295 at 6 decimals is 4294967295 millionths, 2^32 - 1; the next case is exactly 2^32.
    // The rest reach far past that, and infinities must match printf's text too.
    const Case cases[] = {
        {4294.967295, 6},       {4294.967296, 6},       {-4294.967297, 6},     {5000.123456, 6},
        {99999999.123456, 6},   {123456789.987654321, 9}, {-999999999.4, 1},   {999999999.96, 1},
        {0.000000001, 9},       {-0.987654321, 9},      {180.0, 5},            {-179.99999, 5},
        {4.294967295, 9},       {4.294967296, 9},       {0.5, 0},              {2.5, 0},
        // Longer than any coordinate: printf's text, whole.
        {1e300, 5},             {-1.7976931348623157e308, 9}, {HUGE_VAL, 1},   {-HUGE_VAL, 5},
    };
    for (const Case& c : cases) {
        char want[400];
        std::snprintf(want, sizeof want, "%.*f", c.decimals, c.v);
        text_line l;
        l.fixed(c.v, c.decimals);
        EXPECT_EQ(std::string(l.data(), l.size()), want) << c.v << " decimals " << c.decimals;
    }

    // A full line keeps what fits, the leading characters.
    struct Cut {
        size_t room;
        void (*add)(text_line&);
        const char* kept;
    };
    // Each cut fills the line up to room free bytes, then adds. For room 5, -52.123456 at 5
    // decimals keeps only "-52.1", and room 0 keeps nothing.
    const Cut cuts[] = {
        {3, [](text_line& l) { l.u32(123456); }, "123"},
        {2, [](text_line& l) { l.u32_pad(7, 4); }, "00"},
        {4, [](text_line& l) { l.hex(0xABCDEF, 6, true); }, "ABCD"},
        {5, [](text_line& l) { l.fixed(-52.123456, 5); }, "-52.1"},
        {0, [](text_line& l) { l.str("more"); }, ""},
    };
    for (const Cut& c : cuts) {
        text_line l;
        const std::string fill(text_line::kCapacity - c.room, '.');
        l.raw(fill.data(), fill.size());
        c.add(l);
        EXPECT_EQ(std::string(l.data(), l.size()), fill + c.kept);
    }
}
