// The program clock and one synchronisation attempt, on pinned clocks with
// scripted sources (clock_fixture.h).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "pipeline/master_hooks.h"
#include "service/clock_fixture.h"

using Clock = ClockFixture;

namespace {

// Plain substring search, so a check can find one line among everything a sync appended to its
// output.
bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

}  // namespace

// The fixture pins the system clock at 1700000000.250000 and the steady clock at 1000 s, and these
// first checks show that, before any sync, the program clock adds nothing to them.
TEST_F(Clock, IsTheSystemClockPlusTheOffset) {
    struct timeval tv;
    clock_now_tv(&tv);
    EXPECT_EQ(tv.tv_sec, 1700000000);
    EXPECT_EQ(tv.tv_usec, 250000);
    EXPECT_EQ(steady_seconds(), 1000);

    struct row_t {
        double offset;
        time_t sec;
        suseconds_t usec;
    };
    // Each expected time is the pinned system time plus that row's offset alone, so a new sync
    // replaces the offset rather than adding to it. For example, -0.5 gives 1700000000.25 - 0.5 =
    // 1699999999.75, and -3600.25 lands exactly on 1699996400.0.
    for (const row_t& r : std::vector<row_t>{{5.5, 1700000005, 750000}, {-0.5, 1699999999, 750000},
                                             {0.75, 1700000001, 0}, {-3600.25, 1699996400, 0}}) {
        SCOPED_TRACE(r.offset);
        ntp.push_back({true, r.offset});
        std::string out;
        ASSERT_EQ(sync(&out), 1);
        clock_now_tv(&tv);
        EXPECT_NEAR(seconds(tv), seconds({r.sec, r.usec}), 1e-6);
        // clock_now drops the fraction: 1699999999.75 reads as 1699999999.
        EXPECT_EQ(clock_now(), r.sec);
    }
}

TEST_F(Clock, SetFromGps) {
    struct row_t {
        const char* legend;
        bool enabled;
        struct timeval gps;
        int result;
    };
    // The rows bracket the accepted distance from the system clock. 1700007201.15 - 1700000000.25
    // = 7200.9 s ahead is taken and 7201 s is not; 1700000000.25 - 1699992799.75 = 7200.5 s behind
    // is taken and 7201 s is not.
    const std::vector<row_t> rows = {
        {"GPS time switched off", false, {1700000010, 250000}, 0},
        {"7201 s ahead", true, {1700007201, 250000}, 0},
        {"7201 s behind", true, {1699992799, 250000}, 0},
        {"7200.9 s ahead", true, {1700007201, 150000}, 1},
        {"7200.5 s behind", true, {1699992799, 750000}, 1},
        {"10 s ahead", true, {1700000010, 250000}, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        clock_state_reset();
        gps_time_enable(r.enabled);
        EXPECT_EQ(gps_time_enabled(), r.enabled);
        EXPECT_EQ(clock_set_from_gps(r.gps), r.result);
        EXPECT_EQ(time_is_valid(), r.result);
        struct timeval tv;
        clock_now_tv(&tv);
        if (r.result) {
            EXPECT_EQ(tv.tv_sec, r.gps.tv_sec);
            EXPECT_EQ(tv.tv_usec, r.gps.tv_usec);
            // An accepted GPS time is recorded as a step equal to its distance from the pinned
            // system time.
            EXPECT_NEAR(seconds(clock_last_step()), seconds(r.gps) - seconds(now), 1e-6);
        } else {
            // A rejected GPS time leaves the offset at zero.
            EXPECT_EQ(seconds(clock_offset()), 0.0);
        }
    }
    // time_valid_clear drops the validity that the last accepted row set.
    time_valid_clear();
    EXPECT_EQ(time_is_valid(), 0);
}

TEST_F(Clock, GpsSettingWhileTimeSyncWaits) {
    gps_time_enable(1);
    gps_valid = true;
    gps_time = {1700000003, 250000};
    // With set_from_gps_at = 2, the attempt sleeps twice and asks GPS once. It never reaches NTP,
    // and the logged offset is 1700000003.25 - 1700000000.25 = +3.0000.
    set_from_gps_at = 2;  // the reader takes a GPS time during the second sleep
    std::string out;
    EXPECT_NE(sync(&out), 0);
    EXPECT_EQ(gps_requests, 1);
    EXPECT_EQ(sleeps, 2);
    EXPECT_EQ(ntp_calls, 0);
    EXPECT_EQ(out, "[time][i]Synchronized from GPS, offset +3.0000 seconds\n");
    EXPECT_EQ(status("timing_source"), "GPS");
    EXPECT_EQ(status("timing_last_result"), "success");
    EXPECT_EQ(status("timing_is_valid"), "1");
    // A GPS setting is reported as the source and makes the time valid, but it is left out of the
    // success count that the drift checks rely on.
    EXPECT_EQ(clock_success_count(), 0u) << "GPS settings are not counted";
}

TEST_F(Clock, GpsThatNeverAnswersCostsTenSecondsThenNtp) {
    gps_time_enable(1);
    gps_valid = true;
    ntp.push_back({true, 0.5});
    std::string out;
    EXPECT_NE(sync(&out), 0);
    // With GPS switched on and valid but silent, the attempt sleeps ten times and then falls back
    // to NTP once.
    EXPECT_EQ(sleeps, 10);
    EXPECT_EQ(ntp_calls, 1);
    EXPECT_EQ(status("timing_source"), "NTP");

    // An answer during the tenth sleep comes too late: no check follows it.
    clock_state_reset();
    gps_time_enable(1);
    sleeps = 0;
    // The GPS time arrives during the tenth sleep, no check follows it, and NTP fails, so the
    // whole attempt fails.
    set_from_gps_at = 10;
    gps_time = {1700000001, 250000};
    ntp.push_back({false, 0});
    EXPECT_EQ(sync(&out), 0);
    EXPECT_EQ(sleeps, 10);
}

// A stop ends an attempt's waits: the GPS checks and the sources after it
// are not waited out.
TEST_F(Clock, StopEndsTheAttempt) {
    struct Case {
        const char* legend;
        int stop_at_sleep;
        bool stop_in_ntp;
        int sleeps, ntp_calls;
    };
    // Stopping at the third GPS sleep ends the attempt with no NTP call. Stopping inside the NTP
    // call, with GPS off, skips the service time server even though builtin_system would otherwise
    // allow it.
    const Case cases[] = {
        {"during the GPS checks", 3, false, 3, 0},
        {"while NTP is asked: no service time server after it", 0, true, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        clock_state_reset();
        g_settings.running = 1;
        // GPS is switched on only for the case that stops during the GPS sleeps.
        gps_time_enable(c.stop_at_sleep != 0);
        gps_valid = true;
        // The system is marked built-in so that the service time server is allowed, which makes
        // the empty service_calls check meaningful.
        g_sel.builtin_system = 1;
        sleeps = ntp_calls = 0;
        service_calls.clear();
        stop_at_sleep = c.stop_at_sleep;
        stop_in_ntp = c.stop_in_ntp;
        std::string out;
        EXPECT_EQ(sync(&out), 0);
        EXPECT_EQ(sleeps, c.sleeps);
        EXPECT_EQ(ntp_calls, c.ntp_calls);
        EXPECT_TRUE(service_calls.empty());
    }
}

TEST_F(Clock, GpsSwitchedOnWithoutValidTimeGoesStraightOn) {
    gps_time_enable(1);
    gps_valid = false;
    ntp.push_back({true, 1.0});
    std::string out;
    EXPECT_NE(sync(&out), 0);
    // GPS time that is not valid costs neither a sleep nor a request.
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(gps_requests, 0);
    EXPECT_EQ(ntp_calls, 1);
}

TEST_F(Clock, OfflineArgumentEndsTheAttempt) {
    struct row_t {
        const char* legend;
        std::vector<std::string> args;
        bool offline;
    };
    // Offline is recognised only as exactly --offline or --offline= with any value, even "no". A
    // longer word or a single dash does not count.
    for (const row_t& r : std::vector<row_t>{
             {"--offline", {"--offline"}, true},
             {"--offline=no still counts", {"--x=1", "--offline=no"}, true},
             {"--offline=", {"--offline="}, true},
             {"--offlinex", {"--offlinex"}, false},
             {"-offline", {"-offline"}, false},
             {"no argument", {}, false},
         }) {
        SCOPED_TRACE(r.legend);
        clock_state_reset();
        forget_status();
        args(r.args);
        feed_set_timestamps_required(true);
        gps_time_enable(1);
        // The time is made valid first, to show that an offline attempt keeps that flag instead of
        // clearing it.
        clock_set_from_gps(now);  // valid before: offline leaves the flag alone
        ntp_calls = 0;
        ntp.push_back({false, 0});
        std::string out;
        EXPECT_EQ(sync(&out), 0);
        // Offline skips NTP, clears the timestamps-required flag and writes nothing. It is still
        // recorded as a failed attempt at the pinned second, 1700000000.
        EXPECT_EQ(ntp_calls, r.offline ? 0 : 1);
        EXPECT_EQ(feed_timestamps_required(), !r.offline);
        EXPECT_EQ(status("timing_last_result"), "failure");
        EXPECT_EQ(status("timing_time_last_attempt"), "1700000000");
        if (r.offline) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(time_is_valid(), 1);
        }
    }
    // The configuration file's key does not count.
    args({});
    // Only command-line arguments are read for offline, so the same key in the configuration still
    // leads to an NTP call.
    libcommon_impl::ArgsData::instance()->config["offline"] = "yes";
    ntp_calls = 0;
    std::string out;
    sync(&out);
    EXPECT_EQ(ntp_calls, 1);
}

TEST_F(Clock, FirstTwoSuccessesAreTrustedWhateverTheirOffsets) {
    ntp.push_back({true, 100.0});
    ntp.push_back({true, -250.0});
    std::string out;
    ASSERT_NE(sync(&out), 0);
    EXPECT_EQ(out, "[time][i]Synchronizing time via NTP\n[time][i]Time synchronized correctly, offset +100.0000 seconds\n");
    EXPECT_EQ(time_is_valid(), 1);
    // Moving the monotonic clock 60 s puts time between the two successes; no drift is computed
    // from them.
    mono_ns += 60 * 1000000000LL;
    ASSERT_NE(sync(&out), 0);
    EXPECT_TRUE(has(out, "Time synchronized correctly, offset -250.0000 seconds\n")) << out;
    EXPECT_EQ(time_is_valid(), 1);
    EXPECT_EQ(clock_success_count(), 2u);
    EXPECT_EQ(clock_drift(), 0.0);
    // The last-drift status already carries the change of offset: -250 - 100 = -350.
    EXPECT_EQ(status("timing_last_drift"), "-350.0000");
}

TEST_F(Clock, DriftFromTheThirdSuccessOn) {
    struct row_t {
        const char* legend;
        double move;  // seconds the offset moved since the second success
        bool timestamps_required;
        double drift;
        bool valid;
        const char* line;
        bool warning;
    };
    const std::vector<row_t> rows = {
        {"0.02 s in 600 s", 0.02, true, 0.002, true,
         "[time][i]Time synchronized correctly, offset +1.0200 seconds, drift 0.0020 seconds/minute\n", false},
        {"0.1 s in 600 s", 0.1, true, 0.01, false,
         "[time][e]Time synchronized, offset +1.1000 seconds, drift 0.0100 seconds/minute\n", true},
        {"0.1 s, timestamps not required", 0.1, false, 0.01, false,
         "[time][e]Time synchronized, offset +1.1000 seconds, drift 0.0100 seconds/minute\n", false},
        {"-0.04 s in 600 s", -0.04, true, -0.004, true,
         "[time][i]Time synchronized correctly, offset +0.9600 seconds, drift -0.0040 seconds/minute\n", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        clock_state_reset();
        feed_set_timestamps_required(r.timestamps_required);
        // The offsets are 0.9, then 1.0 thirty seconds later, then 1.0 + move six hundred seconds
        // after that. Drift per minute is move / 600 × 60, so 0.02 gives 0.002 and stays valid,
        // while 0.1 gives 0.01 and invalidates the time. The suspension warning appears only when
        // timestamps are required.
        ntp.assign({{true, 0.9}, {true, 1.0}, {true, 1.0 + r.move}});
        std::string out;
        ASSERT_NE(sync(&out), 0);
        mono_ns += 30 * 1000000000LL;
        ASSERT_NE(sync(&out), 0);
        mono_ns += 600 * 1000000000LL;
        ASSERT_NE(sync(&out), 0);
        EXPECT_NEAR(clock_drift(), r.drift, 1e-9);
        EXPECT_EQ(time_is_valid(), r.valid ? 1 : 0);
        EXPECT_TRUE(has(out, r.line)) << out;
        EXPECT_EQ(has(out, "is too high, suspending data feed"), r.warning) << out;
        EXPECT_EQ(status("timing_is_valid"), r.valid ? "1" : "0");
    }
}

TEST_F(Clock, LaterDriftsDivideBySinceTheSecondSuccess) {
    // Offsets 0, 0, 0.01, 0.02 at 0, 100, 700 and 1300 s. The third success gives 0.01 / 600 × 60
    // = 0.001. The fourth divides its own step of 0.01 by the 1200 s since the second success,
    // giving 0.0005.
    ntp.assign({{true, 0}, {true, 0}, {true, 0.01}, {true, 0.02}});
    std::string out;
    sync(&out);
    mono_ns += 100 * 1000000000LL;
    sync(&out);
    mono_ns += 600 * 1000000000LL;
    sync(&out);
    EXPECT_NEAR(clock_drift(), 0.001, 1e-9);
    mono_ns += 600 * 1000000000LL;
    sync(&out);
    EXPECT_NEAR(clock_drift(), 0.0005, 1e-9) << "the latest step (0.01 s) over 1200 s";
}

TEST_F(Clock, TwoSuccessesInOneSecondDoNotDivideByZero) {
    // No monotonic time passes between the successes. The zero interval is taken as one second, so
    // 0.001 × 60 = 0.06 per minute.
    ntp.assign({{true, 0}, {true, 0}, {true, 0.001}});
    std::string out;
    sync(&out);
    sync(&out);
    sync(&out);
    EXPECT_TRUE(std::isfinite(clock_drift()));
    EXPECT_NEAR(clock_drift(), 0.06, 1e-9) << "taken as one second";
}

TEST_F(Clock, FailedAttempts) {
    struct row_t {
        const char* legend;
        int successes;
        double last_move;
        bool timestamps_required;
        bool valid_after;
        bool warning;
    };
    const std::vector<row_t> rows = {
        {"after three good successes", 3, 0.001, true, true, false},
        {"after three, the last drift too high", 3, 1.0, true, false, true},
        {"after only two", 2, 0, true, false, true},
        {"after only two, timestamps not required", 2, 0, false, false, false},
        {"with none", 0, 0, true, false, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        clock_state_reset();
        forget_status();
        feed_set_timestamps_required(r.timestamps_required);
        ntp.clear();
        // Successes are spaced 600 s apart, with the third moving by last_move. A move of 0.001
        // gives a drift of 0.0001 and keeps the time valid through the failure; a move of 1.0
        // gives 0.1, which is too high.
        for (int i = 0; i < r.successes; ++i) ntp.push_back({true, i == 2 ? r.last_move : 0});
        ntp.push_back({false, 0});
        std::string out;
        for (int i = 0; i < r.successes; ++i) {
            ASSERT_NE(sync(&out), 0);
            mono_ns += 600 * 1000000000LL;
        }
        // A failed attempt must leave the offset exactly as the last success set it.
        struct timeval before = clock_offset();
        EXPECT_EQ(sync(&out), 0);
        EXPECT_TRUE(has(out, "[time][e]Failed to synchronize time\n")) << out;
        EXPECT_EQ(time_is_valid(), r.valid_after ? 1 : 0);
        EXPECT_EQ(has(out, "[time][w]Clock drift "), r.warning) << out;
        if (r.warning) {
            char line[128];
            // The warning prints the current drift to four places. With fewer than three successes
            // the drift is unknown, so the warning prints 0.0000.
            std::snprintf(line, sizeof line,
                          "[time][w]Clock drift %.4f seconds/minute is too high or not known, suspending data feed\n",
                          clock_drift());
            EXPECT_TRUE(has(out, line)) << out;
        }
        EXPECT_EQ(seconds(clock_offset()), seconds(before));
        EXPECT_EQ(status("timing_last_result"), "failure");
        // The attempt time comes from the program clock, not from the raw system clock.
        EXPECT_EQ(status("timing_time_last_attempt"), std::to_string(clock_now()));
    }
}

TEST_F(Clock, ServiceTimeServerOnlyOnBuiltInSystems) {
    ntp.push_back({false, 0});
    std::string out;
    // Without the built-in flag, a failed NTP attempt never tries the service time server.
    EXPECT_EQ(sync(&out), 0);
    EXPECT_TRUE(service_calls.empty());
    EXPECT_FALSE(has(out, "QORV"));

    struct row_t {
        const char* legend;
        const char* server;
        const char* port;
        std::string expect;
    };
    // The host and port come from the configuration, defaulting to port 8099. The port keeps only
    // its leading digits ("8101x" becomes 8101) and is cut to 16 bits: 70000 - 65536 = 4464.
    for (const row_t& r : std::vector<row_t>{
             {"defaults", nullptr, nullptr, std::string(kServiceTimeServerHost) + ":8099"},
             {"configured", "10.1.2.3", "8100", "10.1.2.3:8100"},
             {"port with a tail", "h", "8101x", "h:8101"},
             {"port cut to 16 bits", "h", "70000", "h:4464"},
         }) {
        SCOPED_TRACE(r.legend);
        clock_state_reset();
        service_calls.clear();
        g_sel.builtin_system = 1;
        auto& cfg = libcommon_impl::ArgsData::instance()->config;
        cfg.clear();
        if (r.server) cfg["time-server"] = r.server;
        if (r.port) cfg["time-server-port"] = r.port;
        ntp.assign({{false, 0}});
        service.assign({{true, -2.5}});
        ASSERT_NE(sync(&out), 0);
        ASSERT_EQ(service_calls.size(), 1u);
        EXPECT_EQ(service_calls[0], r.expect);
        EXPECT_TRUE(has(out, "[time][i]Synchronizing time with QORV (NTP failed)\n")) << out;
        EXPECT_EQ(status("timing_source"), "QORV");
        EXPECT_EQ(status("timing_last_offset"), "-2.5000");
        // A success from the service time server counts toward the success count, unlike a GPS
        // setting.
        EXPECT_EQ(clock_success_count(), 1u);
    }
    // When both NTP and the service time server fail, the attempt fails.
    ntp.assign({{false, 0}});
    service.assign({{false, 0}});
    EXPECT_EQ(sync(&out), 0);
    EXPECT_TRUE(has(out, "[time][e]Failed to synchronize time\n"));
}

TEST_F(Clock, TimingReport) {
    ntp.assign({{true, 0.5}, {true, 0.52}});
    std::string out;
    ASSERT_NE(sync(&out), 0);
    EXPECT_EQ(status("timing_time_last_attempt"), "1700000000");
    EXPECT_EQ(status("timing_last_result"), "success");
    EXPECT_EQ(status("timing_last_offset"), "+0.5000");
    // With no earlier offset, the first drift status equals the offset itself, +0.5000.
    EXPECT_EQ(status("timing_last_drift"), "+0.5000");
    EXPECT_EQ(status("timing_is_valid"), "1");
    EXPECT_EQ(status("timing_time_since_last_success"), "1700000000") << "the last success starts at 0";
    EXPECT_EQ(status("timing_time_last_success"), "1700000000");
    EXPECT_EQ(status("timing_source"), "NTP");

    // Only the system clock moves here. The second success reports the change of offset, 0.52 -
    // 0.5 = +0.0200, and 600 s since the last success.
    now.tv_sec += 600;
    ASSERT_NE(sync(&out), 0);
    EXPECT_EQ(status("timing_last_drift"), "+0.0200") << "the change of offset";
    EXPECT_EQ(status("timing_time_since_last_success"), "600");
    EXPECT_EQ(status("timing_time_last_success"), "1700000600");
}
