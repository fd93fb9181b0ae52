// The GPS supervision step against a stand-in GPS receiver, with the
// program clock and the GPS time age pinned: connect retries, the no-time
// disconnect, a position found and lost, the no-fix and antenna reports,
// fixes that are no position, the receiver position of the GPS-only thread,
// and the recorded receiver logs.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_gps_receiver.h"
#include "pipeline/decoder.h"
#include "pipeline/settings.h"
#include "service/gps_bytes.h"
#include "service/gps_supervision.h"
#include "service/mlat_fixture.h"
#include "support/command_line.h"
#include "support/test_support.h"

using namespace mlat_test;
using gps_bytes::bytes;

namespace {

// Tests one gps_supervision_step at a time against a FakeGpsReceiver on loopback TCP, capturing
// each step's log lines as a string and comparing them exactly. The fixture pins two clocks:
// g_now, which the supervision uses for fix and report times, and g_steady_ns, which the GPS time
// state ages against. Tests advance only the clock a case needs. The call order is always connect,
// which is the first step, then feed, which blocks until the client socket holds every byte, then
// step, so one poll reads the whole message. Results are read from the captured text, status keys,
// the supervision's fields and the decoder's receiver position.
std::atomic<int64_t> g_steady_ns{0};
// Installed through gps_time_set_hooks, so gps_time_age moves only when age() adds to g_steady_ns.
int64_t pinned_steady() { return g_steady_ns.load(); }

// The search resumes one byte after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t count(const std::string& out, const std::string& needle) {
    size_t n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
}

// A fix of Calgary, 1028 m above the ellipsoid, with this moment's time.
bytes nmea_fix(const char* gga = "GPGGA,150119.000,5104.2000,N,11406.0000,W,1,08,0.9,1045.0,M,-17.0,M,,") {
    // 5104.2000 N and 11406.0000 W give 51.07 and -114.10 degrees; 1045.0 + (-17.0) gives the 1028
    // m.
    return gps_bytes::fix_now(gga);
}

// A timing receiver's time, fix (radians) and PPS reply: usable time.
bytes tsip_fix(double lat_rad, double lon_rad) {
    // Flags 0x01 mark UTC; the PPS reply follows the timing packet, as usable time needs. The time
    // 22:35:35 is what the New position line then shows.
    return gps_bytes::join({gps_bytes::tsip(gps_bytes::primary_timing(0x01, 18, 2024, 3, 5, 22, 35, 35)),
                            gps_bytes::tsip(gps_bytes::pps_characteristics(1)),
                            gps_bytes::tsip(gps_bytes::supplemental_timing(0, 0, lat_rad, lon_rad, 100.0))});
}

// What a recorded log holds after its "#" header lines.
bytes recorded(const std::string& name) {
    // Only leading lines that start with '#' are skipped; a missing file yields no bytes, which
    // the tests' size check catches.
    std::ifstream in(testing_support::data_dir() + "/gps/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    size_t at = 0;
    while (at < s.size() && s[at] == '#') {
        const size_t nl = s.find('\n', at);
        at = nl == std::string::npos ? s.size() : nl + 1;
    }
    return bytes(s.begin() + static_cast<long>(at), s.end());
}

class GpsSupervision : public MlatFixture {
protected:
    // Every global touched here is process-wide, so TearDown restores each one; otherwise the next
    // test would start with this one's receiver port, hooks and position.
    void SetUp() override {
        MlatFixture::SetUp();
        ASSERT_TRUE(fake_.ok());
        g_settings.running = 1;
        g_sel.gps_nmea = 1;
        mlat_hooks().gps_port = fake_.port();
        mlat_hooks().max_wait_s = 0;  // each poll takes what waits and returns
        g_steady_ns = 5000000000000;
        gps_time_set_hooks({pinned_steady, [] {}});
        gps_time_reset();
        g_decoder.clear_position();
        cmdline_.set({"kestrad"});
    }
    void TearDown() override {
        g_sel.gps_nmea = 0;
        gps_time_reset();
        gps_time_set_hooks({});
        g_decoder.clear_position();
        libcommon_impl::ArgsData::instance()->reset();
        MlatFixture::TearDown();
    }

    // Runs one supervision step with its output captured; the returned flag (cut) is true when
    // that step dropped the connection.
    static std::string step(gps_supervision_t& s, bool* cut = nullptr) {
        bool r = false;
        const std::string out = captured([&] { r = gps_supervision_step(s); });
        if (cut) *cut = r;
        return out;
    }
    // The first step connects.
    void connect(gps_supervision_t& s) {
        // Waits for the fake to see a new, open connection, so bytes sent next go to this client
        // and not to one it has closed.
        const int before = fake_.connections();
        const std::string out = step(s);
        ASSERT_TRUE(has(out, "[gps][i]Connected to the GPS receiver\n")) << out;
        ASSERT_TRUE(testing_support::wait_until([&] { return fake_.connections() > before && fake_.client_open(); }));
    }
    // Sends `b` and waits until all of it can be read by the client.
    void feed(gps_supervision_t& s, const bytes& b) {
        ASSERT_TRUE(fake_.send(b));
        ASSERT_TRUE(testing_support::wait_until([&] {
            int q = 0;
            // FIONREAD counts the bytes waiting unread on the client's socket; at least b.size()
            // means the whole message has arrived.
            return ioctl(s.gps.socket, FIONREAD, &q) == 0 && q >= static_cast<int>(b.size());
        }));
    }
    static void age(int64_t seconds) { g_steady_ns += seconds * 1000000000; }

    FakeGpsReceiver fake_;
    testing_support::CommandLine cmdline_;
};

}  // namespace

TEST_F(GpsSupervision, AFailedConnectWaitsFiveOrThirtySeconds) {
    uint16_t refused = 0;
    // The port is bound but not listening, so each connect is refused. The socket is held open
    // until the end so the port cannot be reused meanwhile.
    const int holder = testing_support::bind_loopback_tcp(&refused);  // bound, never listening
    mlat_hooks().gps_port = refused;
    struct row_t {
        gps_thread_kind kind;
        bool running;
        int sleeps;
    };
    // After a refused connect the MLAT thread's wait comes to 5 and the GPS-only thread's to 30,
    // read from g_sleeps. With running cleared the GPS-only thread does not wait. The step never
    // reports a cut.
    for (const row_t& r : std::vector<row_t>{{gps_thread_kind::mlat, true, 5},
                                             {gps_thread_kind::gps_only, true, 30},
                                             {gps_thread_kind::gps_only, false, 0}}) {
        SCOPED_TRACE(r.sleeps);
        g_sleeps = 0;
        g_settings.running = r.running ? 1 : 0;
        gps_supervision_t s(r.kind);
        bool cut = true;
        const std::string out = step(s, &cut);
        EXPECT_EQ(out, "[gps][w]Could not connect to the GPS receiver\n");
        EXPECT_FALSE(cut);
        EXPECT_EQ(g_sleeps, r.sleeps);
    }
    g_settings.running = 1;
    ::close(holder);
}

TEST_F(GpsSupervision, NoTimeFor120SecondsOr30WhileValidDisconnects) {
    gps_supervision_t s(gps_thread_kind::mlat);
    connect(s);
    // Without any time the limit is 120 s: 119 keeps the connection, 120 drops it and closes the
    // socket.
    age(119);
    bool cut = true;
    step(s, &cut);
    EXPECT_FALSE(cut);
    age(1);
    std::string out = step(s, &cut);
    EXPECT_TRUE(cut);
    EXPECT_EQ(out, "[gps][e]No time update for 30/120 seconds or more, disconnecting from GPS\n");
    EXPECT_EQ(s.gps.socket, -1);
    EXPECT_EQ(gps_time_age(), 0) << "the age restarts";

    connect(s);
    feed(s, nmea_fix());
    step(s, &cut);
    ASSERT_TRUE(gps_time_valid());
    EXPECT_TRUE(s.had_position);
    // Once time is valid with a position the limit falls to 30 s. The drop also clears
    // had_position and makes GPS time invalid.
    age(29);
    step(s, &cut);
    EXPECT_FALSE(cut);
    age(1);
    out = step(s, &cut);
    EXPECT_TRUE(cut);
    EXPECT_FALSE(s.had_position);
    EXPECT_FALSE(gps_time_valid());
}

TEST_F(GpsSupervision, PositionFoundLostAndTheNoFixReports) {
    gps_supervision_t s(gps_thread_kind::mlat);
    connect(s);
    const int64_t t0 = g_now;
    // No fix and no antenna report yet: the antenna counts as disconnected.
    std::string out = step(s);
    EXPECT_EQ(out, "[gps][e]GPS antenna disconnected\n");
    EXPECT_EQ(status("gps-status").rfind("Latitude: 0.0000;Longitude: 0.0000;", 0), 0u) << status("gps-status");

    g_now = t0 + 10;
    feed(s, nmea_fix());
    out = step(s);
    EXPECT_TRUE(has(out, "[gps][i]New position: 51.07,-114.10,1028.0,")) << out;
    EXPECT_EQ(status("mlat_problem"), "trying-to-connect");
    EXPECT_EQ(status("gps-latitude"), "51.07");
    EXPECT_EQ(status("gps-longitude"), "-114.1");
    EXPECT_EQ(status("gps-altitude"), "1028");
    // gps-last-update holds the g_now of the step that took the fix.
    EXPECT_EQ(status("gps-last-update"), std::to_string(t0 + 10));
    EXPECT_EQ(status("gps-antenna-connected"), "0");
    EXPECT_EQ(status("gps-antenna-shorted"), "0");
    EXPECT_NEAR(s.lat, 51.07, 1e-6);

    g_now = t0 + 20;
    feed(s, nmea_fix());
    out = step(s);
    EXPECT_FALSE(has(out, "New position")) << "once";

    // Lost: reported once; the no-fix report 120 s after the last fix.
    s.gps.position_valid = false;
    g_now = t0 + 21;
    out = step(s);
    EXPECT_EQ(out, "[gps][w]Position invalid\n");
    EXPECT_EQ(status("mlat_problem"), "gps-invalid-position");
    // The last fix came at t0 + 20: 120 s later (t0 + 140) nothing is said, 121 s later the no-fix
    // line comes with the antenna state. It then repeats 121 s after its last report, at t0 + 262
    // and not at t0 + 261.
    g_now = t0 + 140;
    EXPECT_EQ(step(s), "");
    g_now = t0 + 141;
    EXPECT_EQ(step(s), "[gps][w]No GPS fix/time for more than 120 seconds\n[gps][e]GPS antenna disconnected\n");
    EXPECT_TRUE(gps_time_valid()) << "the MLAT thread leaves GPS time alone";
    g_now = t0 + 261;
    EXPECT_EQ(step(s), "");
    g_now = t0 + 262;
    EXPECT_TRUE(has(step(s), "No GPS fix/time"));
}

TEST_F(GpsSupervision, AntennaShortedAndTheGpsOnlyThreadInvalidatesTime) {
    gps_supervision_t s(gps_thread_kind::gps_only);
    connect(s);
    bytes hw(68, 0);
    // The short is reported at once, before any fix.
    hw[20] = 3;  // SHORT: present and shorted
    feed(s, gps_bytes::ubx(0x0A, 0x09, hw));
    EXPECT_EQ(step(s), "[gps][e]GPS antenna/input shorted\n");
    feed(s, nmea_fix());
    step(s);
    ASSERT_TRUE(gps_time_valid());
    EXPECT_EQ(status("gps-antenna-connected"), "1");
    EXPECT_EQ(status("gps-antenna-shorted"), "1");
    s.gps.position_valid = false;
    step(s);
    // Unlike the MLAT thread, the GPS-only thread makes GPS time invalid with its no-fix report.
    g_now += 121;
    EXPECT_EQ(step(s), "[gps][w]No GPS fix/time for more than 120 seconds\n[gps][e]GPS antenna/input shorted\n");
    EXPECT_FALSE(gps_time_valid());
}

TEST_F(GpsSupervision, PositionsWithoutTimeAreNoPosition) {
    gps_supervision_t s(gps_thread_kind::mlat);
    connect(s);
    // Framed without fix_now, this GGA gives position_valid but no time. The supervision therefore
    // takes no position, and 120 s of GPS time age still disconnects.
    feed(s, gps_bytes::of(gps_bytes::nmea("GPGGA,150119.000,5104.2000,N,11406.0000,W,1,08,0.9,1045.0,M,-17.0,M,,")));
    std::string out = step(s);
    EXPECT_FALSE(has(out, "New position"));
    EXPECT_TRUE(s.gps.position_valid);
    EXPECT_FALSE(s.had_position);
    age(120);
    bool cut = false;
    out = step(s, &cut);
    EXPECT_TRUE(cut);
    EXPECT_TRUE(has(out, "disconnecting from GPS"));
}

TEST_F(GpsSupervision, FixesOffTheEarthAreNoPosition) {
    // gps_nmea set to 0 makes the client read TSIP, which tsip_fix sends.
    g_sel.gps_nmea = 0;
    const double deg = M_PI / 180.0;
    struct row_t {
        const char* legend;
        double lat, lon;
        bool position;
    };
    // NaN, infinite and out-of-range coordinates must not become a position; only the real place
    // gives a New position line.
    for (const row_t& r : std::vector<row_t>{
             {"not a number", NAN, 10 * deg, false},
             {"latitude 91", 91 * deg, 10 * deg, false},
             {"longitude -181", 10 * deg, -181 * deg, false},
             {"infinite", INFINITY, 10 * deg, false},
             {"a real place", 44.0688 * deg, -121.3143 * deg, true},
         }) {
        SCOPED_TRACE(r.legend);
        gps_supervision_t s(gps_thread_kind::mlat);
        connect(s);
        feed(s, tsip_fix(r.lat, r.lon));
        const std::string out = step(s);
        EXPECT_EQ(has(out, "[gps][i]New position: 44.07,-121.31,100.0,22:35:35\n"), r.position) << out;
        EXPECT_EQ(s.had_position, r.position);
        s.gps.close();
        // Each row's client is closed, and the fake must see it close before the next row
        // connects.
        ASSERT_TRUE(testing_support::wait_until([&] { return !fake_.client_open(); }));
    }
}

TEST_F(GpsSupervision, TheGpsOnlyThreadMovesTheReceiverWhenMobileOrOffline) {
    struct row_t {
        const char* legend;
        gps_thread_kind kind;
        uint8_t mobile;
        bool offline;
        bool moved;
    };
    // The GPS-only thread writes its fix into the decoder's receiver position for a mobile feed or
    // when offline. For a fixed station it leaves the position unknown, and the MLAT thread never
    // sets it.
    for (const row_t& r : std::vector<row_t>{
             {"fixed station", gps_thread_kind::gps_only, 0, false, false},
             {"mobile station", gps_thread_kind::gps_only, 1, false, true},
             {"offline", gps_thread_kind::gps_only, 0, true, true},
             {"the MLAT thread never moves it", gps_thread_kind::mlat, 1, true, false},
         }) {
        SCOPED_TRACE(r.legend);
        g_decoder.clear_position();
        feed_set_mobile(r.mobile);
        gps_supervision_t s(r.kind);
        s.offline = r.offline;
        connect(s);
        feed(s, nmea_fix());
        step(s);
        ASSERT_TRUE(s.had_position);
        const receiver_position_t p = g_decoder.position();
        EXPECT_EQ(p.known, r.moved);
        if (r.moved) {
            EXPECT_FLOAT_EQ(p.lat, 51.07f);
            EXPECT_FLOAT_EQ(p.lon, -114.1f);
            EXPECT_FLOAT_EQ(p.altitude, 1028.0f);
        }
        s.gps.close();
        ASSERT_TRUE(testing_support::wait_until([&] { return !fake_.client_open(); }));
    }
    // The mobile setting is global, so it is set back to 0 after the rows.
    feed_set_mobile(0);
}

TEST_F(GpsSupervision, TheGpsOnlyThreadRunsUntilTheStop) {
    g_settings.running = 0;
    // Earlier status values are cleared, so the two keys checked below come from this run.
    forget_status();
    // With running already 0 the thread returns nullptr at once and marks itself finished and not
    // OK.
    EXPECT_EQ(mlat_thread_gps_only(nullptr), nullptr);
    EXPECT_EQ(status("mlat-started"), "FINISHED");
    EXPECT_EQ(status("mlat-ok"), "NO");
    g_settings.running = 1;
}

// The recorded logs, as a receiver would send them.
TEST_F(GpsSupervision, RecordedLogsAreReadAlikeWholeOrSplitBetweenPolls) {
    // Without a data directory there are no logs to read, so the test is skipped.
    if (testing_support::data_dir().empty()) GTEST_SKIP() << "no recordings";
    struct row_t {
        const char* file;
        int protocol;
        bool times;  // TSIP timing packets or ZDA sentences
    };
    // Protocol 0 for the Trimble logs (TSIP), 1 for the rest; times says whether the callback must
    // fire at least once.
    for (const row_t& r : std::vector<row_t>{{"trimble-smt-360.log", 0, true},
                                             {"trimble-smtx.log", 0, true},
                                             {"trimble-ressmt360-dr.log", 0, true},
                                             {"ublox-8-time.log", 1, false},
                                             {"ublox-neo-m8t-s.log", 1, false},
                                             {"ublox8-uniqid-monhw.log", 1, false},
                                             {"ublox-lea-4h.log", 1, true},
                                             {"quectel-L70.log", 1, true}}) {
        SCOPED_TRACE(r.file);
        const bytes log = recorded(r.file);
        ASSERT_GT(log.size(), 1000u);
        // The callbacks are captureless lambdas turned into plain function pointers, so their
        // counts live in a static array: index 0 for the whole run, 1 for the split runs.
        static int callbacks[2];
        // Joins the status text with the flags and the time of day, so any difference between a
        // whole and a split run shows up in one string.
        auto state = [](cGps& c) {
            std::string st;
            c.status_text(st, ';');
            char t[64];
            std::snprintf(t, sizeof t, "|%d|%d|%d|%d|%d|%d|%d", c.position_valid, c.time_ready, c.antenna_present,
                          c.antenna_shorted, c.time.tm_hour, c.time.tm_min, c.time.tm_sec);
            return st + t;
        };
        cGps whole;
        whole.protocol = r.protocol;
        whole.time_callback = [](struct tm*, cGps*) { ++callbacks[0]; };
        callbacks[0] = 0;
        nmea_ubx_scanner_t one;
        whole.take_bytes(log.data(), log.size(), one);
        EXPECT_EQ(callbacks[0] > 0, r.times);
        const std::string want = state(whole);
        cGps fresh;
        EXPECT_NE(want, state(fresh)) << "the log was understood";
        // Every 97th offset: a cut inside every kind of sentence and packet.
        for (size_t cut = 1; cut < log.size(); cut += 97) {
            cGps split;
            split.protocol = r.protocol;
            split.time_callback = [](struct tm*, cGps*) { ++callbacks[1]; };
            callbacks[1] = 0;
            nmea_ubx_scanner_t kept;  // one poll's scanner, then the next's: the client keeps it
            split.take_bytes(log.data(), cut, kept);
            split.take_bytes(log.data() + cut, log.size() - cut, kept);
            // ASSERT stops the loop at the first cut whose state or callback count differs.
            ASSERT_EQ(state(split), want) << "cut at " << cut;
            ASSERT_EQ(callbacks[1], callbacks[0]) << "cut at " << cut;
        }
    }
}

TEST_F(GpsSupervision, RecordedLogsThroughTheSupervision) {
    if (testing_support::data_dir().empty()) GTEST_SKIP() << "no recordings";
    {
        // Second by second: the position comes with the first GGA of quality 1.
        SCOPED_TRACE("ublox-lea-4h.log");
        gps_supervision_t s(gps_thread_kind::gps_only);
        connect(s);
        const bytes log = recorded("ublox-lea-4h.log");
        const std::string text(log.begin(), log.end());
        std::string out;
        size_t from = 0;
        int seconds = 0;
        // Bytes go up to the end of each ZDA line, one step for each, so every step sees about one
        // second of the receiver's output.
        for (size_t at = text.find("$GPZDA"); at != std::string::npos; at = text.find("$GPZDA", at + 1)) {
            const size_t end = text.find('\n', at) + 1;
            feed(s, bytes(log.begin() + static_cast<long>(from), log.begin() + static_cast<long>(end)));
            const std::string o = step(s);
            ++seconds;
            if (has(o, "New position")) {
                // The position must appear exactly once, with the ZDA time of that second.
                EXPECT_EQ(o, "[gps][i]New position: 49.13,-122.72,500.0,03:08:58\n");
            }
            out += o;
            from = end;
        }
        EXPECT_EQ(count(out, "New position"), 1u) << out;
        // The log holds 14 ZDA sentences, so 14 steps.
        EXPECT_EQ(seconds, 14);
        s.gps.close();
        ASSERT_TRUE(testing_support::wait_until([&] { return !fake_.client_open(); }));
    }
    {
        SCOPED_TRACE("quectel-L70.log");
        gps_supervision_t s(gps_thread_kind::gps_only);
        connect(s);
        // The whole log in one poll still gives exactly one New position, with the coordinates of
        // its fixes.
        feed(s, recorded("quectel-L70.log"));
        const std::string out = step(s);
        EXPECT_EQ(count(out, "New position"), 1u) << out;
        EXPECT_TRUE(has(out, "[gps][i]New position: 51.07,-114.10,")) << out;
        EXPECT_NEAR(s.lat, 51.068, 0.001);
        EXPECT_NEAR(s.lon, -114.096, 0.001);
        s.gps.close();
        ASSERT_TRUE(testing_support::wait_until([&] { return !fake_.client_open(); }));
    }
    // Timing receivers without a PPS reply in their logs: no usable time.
    g_sel.gps_nmea = 0;
    for (const char* file : {"trimble-smt-360.log", "trimble-smtx.log", "trimble-ressmt360-dr.log"}) {
        SCOPED_TRACE(file);
        gps_supervision_t s(gps_thread_kind::gps_only);
        connect(s);
        feed(s, recorded(file));
        const std::string out = step(s);
        EXPECT_FALSE(has(out, "New position")) << out;
        s.gps.close();
        ASSERT_TRUE(testing_support::wait_until([&] { return !fake_.client_open(); }));
    }
}
