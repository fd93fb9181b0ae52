/*
 * Exercises the program's supervision pieces against their globals: clock-step classification and
 * its log lines, the 32 per-format message counters and how they are published, the start-up
 * self-tests, finish_process's exit or re-execution, the signal handlers, and the supervision loop
 * and start-up clock wait driven through main_hooks by scripted clocks. Those globals
 * (g_settings.running, g_restart, g_df_counts, g_sel, ArgsData and the Monitor singleton) outlive
 * each test. Each test therefore sets what it reads and restores what later tests rely on.
 * Anything that ends or kills the process runs inside EXPECT_EXIT in a child, with stdout joined
 * to stderr so its lines can be matched.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/supervision.h"
#include "foundation/config.h"
#include "foundation/monitor.h"
#include "foundation/output_filter.h"
#include "pipeline/df_stats.h"
#include "pipeline/message_ring.h"
#include "service/entry.h"
#include "service/program_clock.h"
#include "support/test_support.h"

using libcommon_impl::ArgsData;
using testing_support::TempDir;

// Each case gives the wall and monotonic advances in ms over one pass. A negative wall advance is
// backward. Otherwise a gap of more than 1000 ms between the two is forward, even when the wall
// clock advanced less: 0 against 2000 reports forward by 2.00s. The size printed is the wall
// advance minus the monotonic one, to two decimals, so -1 against 2000 prints -2.00s.
TEST(ClockStep, Classification) {
    struct Case {
        const char* legend;
        int64_t wall, mono;
        clock_step_kind kind;
        bool limit;
        const char* message;
    };
    // The restart limit in ms. A gap of exactly 120000 reaches it, both forward (122000 - 2000)
    // and backward (-118000 - 2000). A gap of 119999 prints as 120.00s but only resynchronises.
    const int64_t L = 120000;
    const Case cases[] = {
        {"steady", 2000, 2000, clock_step_kind::none, false, ""},
        {"small drift ignored", 2900, 2000, clock_step_kind::none, false, ""},
        {"exactly 1000 ms ignored", 3000, 2000, clock_step_kind::none, false, ""},
        {"1001 ms forward", 3001, 2000, clock_step_kind::forward, false,
         "[time][w]Time jumped forward by 1.00s, resynchronizing\n"},
        {"wall slower than monotonic", 0, 2000, clock_step_kind::forward, false,
         "[time][w]Time jumped forward by 2.00s, resynchronizing\n"},
        {"any backward step", -1, 2000, clock_step_kind::backward, false,
         "[time][e]Time jumped backward by -2.00s, resynchronizing\n"},
        {"back 10 s", -8000, 2000, clock_step_kind::backward, false,
         "[time][e]Time jumped backward by -10.00s, resynchronizing\n"},
        {"forward 200 s", 202000, 2000, clock_step_kind::forward, true,
         "[time][w]Time jumped forward by 200.00s, restarting\n"},
        {"exactly the limit", 122000, 2000, clock_step_kind::forward, true,
         "[time][w]Time jumped forward by 120.00s, restarting\n"},
        {"one below the limit", 121999, 2000, clock_step_kind::forward, false,
         "[time][w]Time jumped forward by 120.00s, resynchronizing\n"},
        {"back over the limit", -118000, 2000, clock_step_kind::backward, true,
         "[time][e]Time jumped backward by -120.00s, restarting\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        clock_step_t s = classify_clock_step(c.wall, c.mono, L);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.limit_reached, c.limit);
        EXPECT_EQ(clock_step_message(s), c.message);
    }
}

TEST(DfStats, FormatAndReset) {
    uint32_t counts[32] = {};
    // All 32 counts in hex, without padding or prefix, comma-separated, format 0 first.
    EXPECT_EQ(format_df_stats(counts), "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
    counts[0] = 255;
    counts[17] = 0x1234;
    counts[31] = 0xffffffffu;
    EXPECT_EQ(format_df_stats(counts),
              "ff,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1234,0,0,0,0,0,0,0,0,0,0,0,0,0,ffffffff");

    // The counters and the since-stamp are globals shared with other tests, so this test starts
    // them from zero.
    for (auto& c : g_df_counts) c = 0;
    g_df_since = 0;
    df_count(11);
    df_count(11);
    // Formats are taken modulo 32, so 49 counts as format 17.
    df_count(17 + 32);  // masked to 17
    g_df_counts[20] = 0xfffffffeu;
    for (int i = 0; i < 3; ++i) df_count(20);  // saturates, never wraps
    // Publishes the counts as "df-stats" and the previous start stamp (0 here) as
    // "df-stats-since". It then zeroes every counter and stamps a new start, which the last three
    // checks see.
    write_df_stats();
    Monitor* m = Monitor::instance();
    m->lock();
    std::string stats = m->values().at("df-stats");
    std::string since = m->values().at("df-stats-since");
    m->unlock();
    EXPECT_EQ(stats, "0,0,0,0,0,0,0,0,0,0,0,2,0,0,0,0,0,1,0,0,ffffffff,0,0,0,0,0,0,0,0,0,0,0");
    EXPECT_EQ(since, "0");
    EXPECT_NE(g_df_since.load(), 0u);
    for (auto& c : g_df_counts) EXPECT_EQ(c.load(), 0u);
}

TEST(SelfTest, PassesOnThisPlatform) {
    // The arithmetic self-test must return 1 and the platform must report little-endian byte
    // order.
    EXPECT_EQ(math_self_test(), 1);
    EXPECT_EQ(platform_is_big_endian(), 0);
}

TEST(SelfTest, Bounds) {
    const struct {
        int d;
        bool ok;
    } cases[] = {{5289, false}, {5290, true}, {5296, true}, {5300, true}, {5301, false}, {0, false}, {-5000, false}};
    for (const auto& c : cases) EXPECT_EQ(self_test_distance_ok(c.d), c.ok) << c.d;
}

TEST(Finish, PlainExitIsZero) {
    // With no restart pending, finish_process ends the process with status 0 instead of returning.
    g_restart = 0;
    char* argv[] = {const_cast<char*>("kestrad"), nullptr};
    EXPECT_EXIT(finish_process(argv), testing::ExitedWithCode(0), "");
}

TEST(Finish, RestartExecutesTheProgramAgain) {
    if (KESTRAD_CROSS) GTEST_SKIP() << "re-execution is tested natively only";
    // With a restart pending, finish_process executes argv. The shell's status 42 and its "again"
    // on stderr show that the process image was replaced, argv[0] included.
    g_restart = 1;
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("echo again >&2; exit 42"), nullptr};
    EXPECT_EXIT(finish_process(argv), testing::ExitedWithCode(42), "again");
    g_restart = 0;
}

TEST(Finish, RestartFallsBackToRunningImage) {
    if (KESTRAD_CROSS) GTEST_SKIP() << "re-execution is tested natively only";
    g_restart = 1;
    // argv[0] cannot be executed; the running image (this test program) is
    // started again and, with a filter that matches nothing, ends with 0.
    char* argv[] = {const_cast<char*>("/nonexistent/kestrad"),
                    const_cast<char*>("--gtest_filter=NoSuchTest.None"), nullptr};
    // Stdout is joined to stderr so the "restarting" line can be matched. The re-executed test
    // binary, given a filter that matches nothing, exits 0.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            finish_process(argv);
        },
        testing::ExitedWithCode(0), "restarting");
    g_restart = 0;
}

TEST(SignalHandler, TerminateWhileStoppingForcesExit) {
    // With running already cleared, a SIGTERM arrives during a stop, so the handler ends the
    // process at once with status 245.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            install_signal_handlers();
            g_settings.running = 0;
            raise(SIGTERM);
        },
        testing::ExitedWithCode(245), "Forcing process termination");
}

// Under log capture the forced line cannot go through the capture's pipe:
// the capture thread dies with the process. It goes straight, unstamped, to
// the console and to the log file.
TEST(SignalHandler, ForcedExitLineReachesConsoleAndLogUnderCapture) {
    TempDir dir;
    const std::string base = dir.file("kestrad");
    // The capture starts only in the child, so the parent's output is untouched. A failed start
    // exits 1, which fails the status match.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            if (!OutputFilter::instance()->start(false, true, base.c_str(), 1)) _exit(1);
            std::printf("[main][i]captured before\n");
            install_signal_handlers();
            g_settings.running = 0;
            raise(SIGTERM);
        },
        testing::ExitedWithCode(245), "(^|\n)\\[main\\]\\[i\\]Forcing process termination\n");
    const std::string log = testing_support::read_file(base + ".log");
    EXPECT_NE(log.find("[main][i]Forcing process termination\n"), std::string::npos) << log;
    // 36 is the line's length without its newline. The line must stand on its own, either as the
    // file's first line or after a newline.
    EXPECT_TRUE(log.compare(0, 36, "[main][i]Forcing process termination") == 0 ||
                log.find("\n[main][i]Forcing process termination\n") != std::string::npos)
        << "written straight, not by the capture thread: " << log;
}

// SIGUSR1 on a receiver box: the first 128 bytes of the counter file become
// the 32 counts, little-endian, format 0 first; the rest of the file stays;
// the counts are published and zeroed.
TEST(SignalHandler, UserSignalWritesTheCounterFile) {
    TempDir dir;
    dir.write("stats.bin", std::string(200, 'x'));
    // The signal path writes through g_sel.stats_file. "r+" opens for update without truncating,
    // which keeps the bytes past the first 128.
    g_sel.stats_file = std::fopen(dir.file("stats.bin").c_str(), "r+e");
    ASSERT_NE(g_sel.stats_file, nullptr);
    for (auto& c : g_df_counts) c = 0;
    g_df_counts[0] = 1;
    g_df_counts[11] = 0x01020304;
    g_df_counts[17] = 300;
    g_df_counts[31] = 0xFFFFFFFFu;
    // The handler only records the signal. The file write and the publication happen in
    // handle_pending_signal_work, which the test calls straight after it.
    signal_handler(SIGUSR1);
    handle_pending_signal_work();
    std::fclose(g_sel.stats_file);
    g_sel.stats_file = nullptr;

    std::string want(128, '\0');
    want[0] = 1;
    // Count i sits at byte 4*i, least significant byte first. Count 11 (0x01020304) is at 44..47
    // as 04 03 02 01, count 17 (300 = 0x12C) at 68..69 as 0x2C 0x01, and count 31 at 124..127.
    want[44] = 4, want[45] = 3, want[46] = 2, want[47] = 1;
    want[68] = static_cast<char>(300 & 0xFF), want[69] = 1;
    for (int i = 124; i < 128; ++i) want[static_cast<size_t>(i)] = static_cast<char>(0xFF);
    const std::string file = dir.read("stats.bin");
    ASSERT_EQ(file.size(), 200u);
    EXPECT_TRUE(file.substr(0, 128) == want);
    EXPECT_EQ(file.substr(128), std::string(72, 'x'));
    for (auto& c : g_df_counts) EXPECT_EQ(c.load(), 0u);
    Monitor* m = Monitor::instance();
    m->lock();
    EXPECT_EQ(m->values().at("df-stats"),
              "1,0,0,0,0,0,0,0,0,0,0,1020304,0,0,0,0,0,12c,0,0,0,0,0,0,0,0,0,0,0,0,0,ffffffff");
    m->unlock();
}

TEST(SignalHandler, FirstTerminateRequestsShutdown) {
    // The first SIGINT while running must clear running and restore SIGINT's default action. The
    // child exits 1 if running stayed set, 2 if the handler is still installed, and 7 only when
    // both hold.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            install_signal_handlers();
            g_settings.running = 1;
            raise(SIGINT);
            if (g_settings.running) _exit(1);
            // SIGINT is back to its default action: a second one kills.
            struct sigaction sa;
            sigaction(SIGINT, nullptr, &sa);
            _exit(sa.sa_handler == SIG_DFL ? 7 : 2);
        },
        testing::ExitedWithCode(7), "Terminating on user request");
}

namespace {

// A scripted pair of clocks: each sleep advances them by the next step.
struct FakeClocks {
    struct Step {
        int64_t wall_ms, mono_ms;
    };
    // The script of per-sleep advances in ms, shared by all the loop tests and replaced by each
    // run.
    static std::vector<Step> steps;
    static size_t next;
    static int64_t mono, wall;
    static int syncs;
    static int sync_result;
    static int64_t mono_ns() { return mono; }
    static int64_t wall_ns() { return wall; }
    static void sleep_s(unsigned) {
        // Past the script, both clocks move by 2000 ms. Running is cleared at the sleep after the
        // last scripted step, so a script of n steps allows n + 1 sleeps.
        Step s = next < steps.size() ? steps[next] : Step{2000, 2000};
        ++next;
        mono += s.mono_ms * 1000000;
        wall += s.wall_ms * 1000000;
        if (next >= steps.size() + 1) g_settings.running = 0;
    }
    // Stands in for the time synchronisation: it counts calls and returns sync_result, which SetUp
    // sets to 1.
    static int sync() {
        ++syncs;
        return sync_result;
    }
};
std::vector<FakeClocks::Step> FakeClocks::steps;
size_t FakeClocks::next;
int64_t FakeClocks::mono, FakeClocks::wall;
int FakeClocks::syncs, FakeClocks::sync_result;

class SupervisionLoop : public ::testing::Test {
protected:
    // Every loop test starts from the same state: 1 s on the monotonic clock, a nonzero wall time
    // (both in ns), no syncs, running set, no restart pending and no configuration options.
    void SetUp() override {
        ArgsData::instance()->reset();
        FakeClocks::next = 0;
        FakeClocks::mono = 1000000000LL;
        FakeClocks::wall = 1700000000LL * 1000000000LL;
        FakeClocks::syncs = 0;
        FakeClocks::sync_result = 1;
        main_hooks() = {FakeClocks::mono_ns, FakeClocks::wall_ns, FakeClocks::sleep_s, FakeClocks::sync};
        g_settings.running = 1;
        g_restart = 0;
    }
    // The real hooks and the globals are put back for later tests, whether or not the loop cleared
    // running.
    void TearDown() override {
        reset_main_hooks();
        g_settings.running = 1;
        g_restart = 0;
        ArgsData::instance()->reset();
    }
    // The loop runs on the test's thread until a sleep clears running; its stdout is returned for
    // matching.
    std::string run(std::vector<FakeClocks::Step> steps) {
        FakeClocks::steps = std::move(steps);
        testing::internal::CaptureStdout();
        supervision_loop();
        return testing::internal::GetCapturedStdout();
    }
};

}  // namespace

TEST_F(SupervisionLoop, BackwardStepResynchronises) {
    // Four sleeps. On the second pass the wall clock falls 8 s while the monotonic clock gains 2
    // s, a gap of 10 s.
    std::string out = run({{2000, 2000}, {-8000, 2000}, {2000, 2000}});
    EXPECT_NE(out.find("[time][e]Time jumped backward by -10.00s, resynchronizing\n"), std::string::npos) << out;
    EXPECT_EQ(g_restart.load(), 0);
    // The hook stands in for the synchronisation and never makes the program
    // clock trusted, so every pass synchronises, and the step pass does so
    // twice (once at once, once regularly).
    EXPECT_EQ(FakeClocks::syncs, 5);
}

// With a trusted clock the loop synchronises again once `time-sync-interval`
// seconds of the monotonic clock have passed since the last success.
TEST_F(SupervisionLoop, TrustedClockResynchronisesEveryInterval) {
    struct Case {
        const char* legend;
        int interval_s;
        size_t passes;  // of 2 s each
        int syncs;
    };
    const Case cases[] = {
        {"one pass short of 600 s", 600, 299, 0},
        {"600 s", 600, 300, 1},
        {"twice 600 s", 600, 600, 2},
        {"900 s, one pass short", 900, 449, 0},
        {"900 s", 900, 450, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Trusted: as after a GPS setting. The hook does not change that.
        gps_time_enable(1);
        struct timeval now;
        gettimeofday(&now, nullptr);
        // A GPS setting makes the clock trusted, and GPS time is then disabled again.
        // time_is_valid confirms the trust before the loop starts.
        ASSERT_EQ(clock_set_from_gps(now), 1);
        gps_time_enable(0);
        ASSERT_TRUE(time_is_valid());
        g_settings.time_sync_interval = c.interval_s;
        g_settings.running = 1;
        FakeClocks::next = 0;
        FakeClocks::syncs = 0;
        // passes - 1 steps give passes sleeps of 2 s each. 300 sleeps are 600 s, exactly one
        // interval, so one sync; 299 sleeps (598 s) give none.
        run(std::vector<FakeClocks::Step>(c.passes - 1, FakeClocks::Step{2000, 2000}));
        EXPECT_EQ(FakeClocks::next, c.passes);
        EXPECT_EQ(FakeClocks::syncs, c.syncs);
    }
    // Restores the default interval and clears the trusted state for later tests.
    g_settings.time_sync_interval = 600;
    clock_state_reset();
}

TEST_F(SupervisionLoop, StepOverLimitRestarts) {
    // The step pass gains 202 s of wall time against 2 s monotonic, a gap of 200 s, which is over
    // the 120 s limit.
    std::string out = run({{2000, 2000}, {202000, 2000}, {2000, 2000}, {2000, 2000}});
    EXPECT_NE(out.find("[time][w]Time jumped forward by 200.00s, restarting\n"), std::string::npos) << out;
    EXPECT_EQ(g_restart.load(), 1);
    EXPECT_EQ(g_settings.running.load(), 0);
    EXPECT_EQ(FakeClocks::next, 2u);  // left at the step
    Monitor* m = Monitor::instance();
    m->lock();
    // The reason and the shutdown flag are published through the Monitor.
    EXPECT_EQ(m->values().at("termination_reason"), "max time jump exceeded");
    EXPECT_EQ(m->values().at("shutdown"), "yes");
    m->unlock();
}

TEST_F(SupervisionLoop, IgnoreTimeJumpsKeepsRunning) {
    // The option only has to be present; its value is empty.
    ArgsData::instance()->config["ignore-time-jumps"] = "";
    std::string out = run({{202000, 2000}, {2000, 2000}});
    // The jump is still logged as over the limit, but no restart is set and the loop carries on.
    // Two steps plus the sleep past the script make three.
    EXPECT_NE(out.find("restarting"), std::string::npos);
    EXPECT_EQ(g_restart.load(), 0);
    EXPECT_EQ(FakeClocks::next, 3u);
}

TEST_F(SupervisionLoop, NotEnteredWhenAlreadyStopped) {
    // With running cleared before the call, the loop makes no pass: no sleep and no output.
    g_settings.running = 0;
    std::string out = run({});
    EXPECT_EQ(FakeClocks::next, 0u);
    EXPECT_EQ(out, "");
}

TEST_F(SupervisionLoop, PublishesAfterFourthPass) {
    Monitor* m = Monitor::instance();
    m->lock();
    // values() is read-only, so the key is erased through a const_cast. Its later appearance then
    // shows this run published it.
    const_cast<std::map<std::string, std::string>&>(m->values()).erase("msg_ring_length");
    m->unlock();
    // Three steps end the loop before it publishes the ring figures.
    run({{2000, 2000}, {2000, 2000}, {2000, 2000}});
    m->lock();
    EXPECT_EQ(m->values().count("msg_ring_length"), 0u);
    m->unlock();
    // The first run cleared running and used up the script, so both are reset. One more step is
    // enough for the ring figures and the time-update stamp to appear.
    g_settings.running = 1;
    FakeClocks::next = 0;
    run({{2000, 2000}, {2000, 2000}, {2000, 2000}, {2000, 2000}});
    m->lock();
    EXPECT_EQ(m->values().at("msg_ring_length"), "0");
    EXPECT_EQ(m->values().at("msg_ring_full"), "0");
    EXPECT_EQ(m->values().count("time_update_utc_s"), 1u);
    m->unlock();
}

// Messages a stalled master lost to the reader's pushes are published.
TEST(PublishStatus, RingOverwritesAreCounted) {
    modes_message_t drop;
    // The ring is global, so it is drained first and the pushes below start from an empty ring.
    while (g_msg_ring.get(&drop, 0)) {
    }
    const uint64_t before = g_msg_ring.overwrites();
    modes_message_t m;
    // Each of the seven pushes beyond the slot count overwrites an unread message.
    for (int i = 0; i < kMessageRingSlots + 7; ++i) g_msg_ring.push(m);
    publish_status();
    // Drained again so later tests find the ring empty.
    while (g_msg_ring.get(&drop, 0)) {
    }
    Monitor* mon = Monitor::instance();
    mon->lock();
    EXPECT_EQ(mon->values().at("msg_ring_full"), "1");
    // The overwrite count is cumulative across tests, hence the baseline taken before the pushes.
    EXPECT_EQ(mon->values().at("msg_ring_overwrites"), std::to_string(before + 7));
    mon->unlock();
}

namespace {

// Start-up clock wait with scripted sleeps and synchronisation results.
struct ClockWaitScript {
    // Counts of sleeps and syncs, and the call number at which each clears running. Counts start
    // at 1, so 0 or -1 never match.
    static int sleeps, syncs, stop_after_sleeps, stop_after_syncs;
    static void sleep_s(unsigned) {
        if (++sleeps == stop_after_sleeps) g_settings.running = 0;
    }
    static int sync() {
        if (++syncs == stop_after_syncs) g_settings.running = 0;
        // Every synchronisation fails, so only the running flag ends the wait early.
        return 0;
    }
    static int64_t zero() { return 0; }
};
int ClockWaitScript::sleeps, ClockWaitScript::syncs, ClockWaitScript::stop_after_sleeps,
    ClockWaitScript::stop_after_syncs;

}  // namespace

TEST(StartupClockWait, EndsOnceTheRunningFlagClears) {
    struct Case {
        const char* legend;
        bool mlat;
        int stop_after_sleeps, stop_after_syncs;  // 0: never
        int sleeps, syncs;
    };
    // The counts show the order within a pass: one synchronisation, then five one-second sleeps.
    // Stopping at the second sync leaves 5 sleeps, and stopping at the 7th sleep comes after 2
    // syncs. With mlat on, the wait for GPS time sleeps without syncing.
    const Case cases[] = {
        // Eight failed passes of five one-second sleeps each.
        {"never stopped", false, 0, 0, 40, 8},
        {"stopped by a failed synchronisation", false, 0, 2, 5, 2},
        {"stopped inside a pass's wait", false, 7, 0, 7, 2},
        {"stopped while waiting for GPS time", true, 3, 0, 3, 0},
        {"stopped before the wait", false, -1, 0, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.legend);
        ClockWaitScript::sleeps = ClockWaitScript::syncs = 0;
        ClockWaitScript::stop_after_sleeps = k.stop_after_sleeps;
        ClockWaitScript::stop_after_syncs = k.stop_after_syncs;
        main_hooks() = {ClockWaitScript::zero, ClockWaitScript::zero, ClockWaitScript::sleep_s, ClockWaitScript::sync};
        // Settings are reset before g_sel.mlat is set, so each case's mlat survives.
        reset_settings();
        g_sel.mlat = k.mlat;
        // A negative stop_after_sleeps marks the case that starts with running already cleared;
        // the wait then neither sleeps nor syncs.
        g_settings.running = k.stop_after_sleeps < 0 ? 0 : 1;
        testing::internal::CaptureStdout();
        startup_clock_wait();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ClockWaitScript::sleeps, k.sleeps) << out;
        EXPECT_EQ(ClockWaitScript::syncs, k.syncs) << out;
        // Hooks and settings are restored after each case, so every row starts fresh.
        reset_main_hooks();
        reset_settings();
    }
}

// The test hook's value: whole seconds up to the system's pause, else
// ignored.
TEST(StartupClockWait, TestHookTakesSecondsUpToTheSystemPause) {
    struct Case {
        const char* text;
        bool ok;
        unsigned seconds;
    };
    // Only plain decimal digits from 0 to 5 are taken. A value above 5, an empty text, a sign, a
    // leading space, a suffix or a number too large to hold are refused.
    const Case cases[] = {
        {"0", true, 0}, {"1", true, 1}, {"5", true, 5},  {"6", false, 0},   {"", false, 0},
        {"-1", false, 0}, {" 1", false, 0}, {"1s", false, 0}, {"99999999999999999999", false, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        // 77 detects writes: a refused text must leave the output untouched.
        unsigned seconds = 77;
        EXPECT_EQ(parse_test_clock_wait(k.text, &seconds), k.ok);
        EXPECT_EQ(seconds, k.ok ? k.seconds : 77u);
    }
    unsigned seconds = 77;
    // A null text is refused as well.
    EXPECT_FALSE(parse_test_clock_wait(nullptr, &seconds));
}

// A stop during the start-up clock wait starts neither the feed nor the
// "raw" server afterwards.
TEST(LateStarts, NothingAfterAStop) {
    struct Case {
        const char* legend;
        bool running, online, raw;
        const char* key;
        bool feed_started, raw_started;
    };
    // As the rows show, the feed starts only when running, online and a key is configured. The raw
    // server starts only when running with raw output on. A cleared running flag prevents both.
    const Case cases[] = {
        {"running, online, raw output", true, true, true, "0123456789ABCDEF", true, true},
        {"running, offline", true, false, true, nullptr, false, true},
        {"running, online without a key", true, true, false, nullptr, false, false},
        {"stopped during the wait", false, true, true, "0123456789ABCDEF", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        reset_settings();
        ArgsData::instance()->reset();
        // A row without a key leaves qorvkey unset after the reset.
        if (c.key) ArgsData::instance()->config["qorvkey"] = c.key;
        g_sel.online = c.online;
        g_sel.offline = !c.online;
        g_sel.feed_mode = "feed";
        g_sel.out_raw = c.raw;
        g_settings.running = c.running;
        const late_starts_t l = late_starts();
        EXPECT_EQ(l.feed, c.feed_started);
        EXPECT_EQ(l.raw_server, c.raw_started);
    }
    // Settings and options are reset so no row's choices leak into later tests.
    reset_settings();
    ArgsData::instance()->reset();
}
