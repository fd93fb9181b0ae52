// The MLAT client against servers that fail it: one that stops reading
// after the registration (neither the master thread nor the MLAT thread may
// wait on it, and the registration is dropped), one that trickles its
// answer (a receive has one deadline, and a stop ends it), one that is
// down or refuses every registration (the log sums the repeated lines), and
// every way a registration is lost ("mlat-ok" says "NO").
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fakes/stalled_mlat_server.h"
#include "service/mlat_client_fixture.h"
#include "support/test_support.h"

using namespace mlat_test;
using Reg = FakeMlatServer::registration_reply;
using Ping = FakeMlatServer::ping_reply;
using std::chrono::milliseconds;

namespace {

// Runs `fn` on a thread of its own and waits for it to end. When it has not
// ended by the deadline, `unblock` must make it end; the result is then
// false.
bool ends_within(milliseconds deadline, const std::function<void()>& fn, const std::function<void()>& unblock) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    const bool in_time = testing_support::wait_until([&] { return done.load(); }, deadline);
    if (!in_time) unblock();
    t.join();
    return in_time;
}

size_t count_of(const std::string& out, const std::string& needle) {
    size_t n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
}

class MlatOutage : public MlatClient {
protected:
    void tcp() { args({"--mlat-mode=tcp"}); }
    // Frames of one requested aircraft, so many that each data packet goes
    // out full, until `until` holds.
    static void push_packets(const std::function<bool()>& until) {
        aircraft_t a = plane(0x4CA123);
        const int64_t now = g_now.load();
        uint32_t nsec = 0;
        while (!until()) {
            const modes_message_t m = frame(17, a.address, 50000, nsec += 1000);
            mlat_push_message(&a, &m, now);
        }
    }
};

}  // namespace

// The server registers the station and then reads nothing. The master
// thread's packets fill the socket; then each packet that finds no room is
// dropped and counted, and the master thread goes on at once. The MLAT
// thread's own sends find no room either and do not wait. The second
// dropped packet ends the registration, and the next pass registers again.
TEST_F(MlatOutage, AServerThatStopsReadingHoldsNoThreadAndLosesTheRegistration) {
    auto stalled = std::make_unique<StalledMlatServer>();
    ASSERT_TRUE(stalled->ok());
    configure(stalled->port());
    tcp();
    cMlatClient c(mlat_link());
    registered(c);
    ASSERT_TRUE(mlat_active());
    request({0x4CA123});

    std::atomic<bool> stop{false};
    auto unblock = [&] {
        stop = true;
        stalled.reset();  // the connection reset ends a send that waits
    };
    const bool master_free = ends_within(
        milliseconds(30000),
        [&] { push_packets([&] { return stop || status("mlat-packets-dropped") != "<unset>"; }); }, unblock);
    ASSERT_TRUE(master_free) << "the master thread waited for the server";
    EXPECT_EQ(status("mlat-packets-dropped"), "1");

    // A pass with an exchange sends a seen list and a time-reference list
    // into the full socket.
    silent(true);
    std::string out;
    ASSERT_TRUE(ends_within(
        milliseconds(20000), [&] { out = pass_at(c, c.next_exchange()); }, unblock))
        << "the MLAT thread waited for the server";
    EXPECT_TRUE(c.registered()) << out;

    push_packets([] { return status("mlat-packets-dropped") == "2"; });
    out = passes(c, 1);
    EXPECT_TRUE(has(out, "[mlat][w]Could not send MLAT data, packets dropped=2\n")) << out;
    EXPECT_TRUE(has(out, "[mlat][i]Terminating connection\n"));
    EXPECT_FALSE(c.registered());
    EXPECT_FALSE(mlat_active());
    EXPECT_EQ(status("mlat-ok"), "NO");
    EXPECT_EQ(status("mlat_problem"), "connection-broken");

    silent(false);
    out = passes(c, 1);
    EXPECT_TRUE(c.registered()) << out;
    EXPECT_EQ(stalled->registrations(), 2);
    EXPECT_EQ(status("mlat-packets-dropped"), "2") << "counted since the start";
}

// A server that sends its answer one byte at a time gets the receive's
// time-out for the whole of it, not for each byte; and a stop ends a
// receive within a second, whatever its time-out.
TEST_F(MlatOutage, AReceiveHasOneDeadlineAndAStopEndsIt) {
    tcp();
    {
        StalledMlatServer trickling(StalledMlatServer::answer::trickled, milliseconds(300));
        ASSERT_TRUE(trickling.ok());
        configure(trickling.port());
        cMlatClient c(mlat_link());
        bool ok = false;
        begin(c, &ok);
        silent(true);  // one second for the 32 bytes of the answer
        const std::string out = passes(c, 1);
        EXPECT_TRUE(has(out, "[mlat][i]Registering MLAT station: FAILURE\n")) << out;
        EXPECT_FALSE(c.registered());
        EXPECT_EQ(trickling.registrations(), 1);
    }

    StalledMlatServer mute(StalledMlatServer::answer::none);
    ASSERT_TRUE(mute.ok());
    configure(mute.port());
    cMlatClient c(mlat_link());
    bool ok = false;
    begin(c, &ok);
    silent(false);  // the registration's 20 s
    std::atomic<bool> passed{false};
    std::thread t([&] {
        passes(c, 1);
        passed = true;
    });
    ASSERT_TRUE(testing_support::wait_until([&] { return mute.registrations() == 1; }));
    g_settings.running = 0;
    // Generous: only a receive that ignores the stop runs into it.
    EXPECT_TRUE(testing_support::wait_until([&] { return passed.load(); }, milliseconds(8000)));
    t.join();
    g_settings.running = 1;
    EXPECT_FALSE(c.registered());
}

// A server that is down, or refuses every registration, gets one attempt a
// second. The lines of an attempt are printed for the first one; the
// identical ones after it are counted and the count printed once a minute.
// Once registered, the counts held are printed and the next outage starts
// with whole lines again.
TEST_F(MlatOutage, RepeatedAttemptsAreSummedOnceAMinute) {
    uint16_t down_port = 0;
    const int down = testing_support::bind_loopback_tcp(&down_port);  // bound, not listening
    ASSERT_GE(down, 0);
    FakeMlatServer refusing;
    ASSERT_TRUE(refusing.ok());
    const std::string at_down = "127.0.0.1:" + std::to_string(down_port);
    const std::string at_refusing = "127.0.0.1:" + std::to_string(refusing.port());
    struct row_t {
        const char* legend;
        uint16_t port;
        bool tcp;
        std::vector<std::string> lines;  // what every attempt repeats
    };
    for (const row_t& r : std::vector<row_t>{
             {"TCP server down", down_port, true,
              {"[mlat][i]Connecting to tcp://" + at_down, "[mlat][e]Connection failed, errno: 111"}},
             {"TCP registration refused", refusing.port(), true,
              {"[mlat][i]Connecting to tcp://" + at_refusing, "[mlat][i]Connected to the MLAT server",
               "[mlat][i]Registering MLAT station", "[mlat][i]Registering MLAT station: FAILURE"}},
             {"UDP registration refused", refusing.port(), false,
              {"[mlat][i]Configuring UDP connection udp://" + at_refusing, "[mlat][i]Registering MLAT station",
               "[mlat][i]Registering MLAT station: FAILURE"}},
         }) {
        SCOPED_TRACE(r.legend);
        refusing.set_registration(Reg::refuse);
        configure(r.port);
        args(r.tcp ? std::vector<std::string>{"--mlat-mode=tcp"} : std::vector<std::string>{});
        cMlatClient c(mlat_link());
        bool ok = false;
        begin(c, &ok);
        passes(c, 1);  // the configuration's announcement, and the first attempt
        // 150 attempts at one a second.
        std::string out = passes(c, 150);
        for (const std::string& line : r.lines) {
            EXPECT_EQ(count_of(out, line + "\n"), 0u) << line;
            EXPECT_EQ(count_of(out, line + ": 60 more in the last 60 s\n"), 2u) << out;
        }
        EXPECT_LE(count_of(out, "\n"), 2 * r.lines.size()) << out;

        if (r.port == down_port) continue;
        refusing.set_registration(Reg::accept);
        out = passes(c, 1);
        ASSERT_TRUE(c.registered()) << out;
        // The 31 attempts since the last count, the successful one among
        // them but for its last line.
        EXPECT_TRUE(has(out, "[mlat][i]Registering MLAT station: 31 more in the last 31 s\n"
                             "[mlat][i]Registering MLAT station: FAILURE: 30 more in the last 31 s\n"
                             "[mlat][i]Registering MLAT station: SUCCESS\n"))
            << out;
        refusing.set_registration(Reg::refuse);
        refusing.queue_pings({Ping::refuse, Ping::refuse});
        pass_at(c, c.next_ping());
        pass_at(c, c.next_ping());
        ASSERT_FALSE(c.registered());
        out = passes(c, 1);
        EXPECT_TRUE(has(out, r.lines.front() + "\n")) << out;
        EXPECT_TRUE(has(out, "[mlat][i]Registering MLAT station: FAILURE\n")) << out;
        mlat_deactivate(true);
    }
    ::close(down);
}

// "mlat-ok" is "NO" whenever the registration is gone, whatever took it
// (a lost GPS position: see the GPS test of the MLAT client).
TEST_F(MlatOutage, EveryLostRegistrationSaysNo) {
    FakeMlatServer temporary;
    ASSERT_TRUE(temporary.ok());
    struct row_t {
        const char* legend;
        std::function<void(cMlatClient&)> lose;
    };
    for (const row_t& r : std::vector<row_t>{
             {"switch to a temporary server",
              [&](cMlatClient& c) {
                  server_.queue_notice(FakeMlatServer::temp_server("127.0.0.1", temporary.port(), false, 60));
                  pass_at(c, c.next_exchange());
              }},
             {"two failed pings",
              [&](cMlatClient& c) {
                  server_.queue_pings({Ping::refuse, Ping::refuse});
                  pass_at(c, c.next_ping());
                  pass_at(c, c.next_ping());
              }},
         }) {
        SCOPED_TRACE(r.legend);
        cMlatClient c(mlat_link());
        registered(c);
        ASSERT_EQ(status("mlat-ok"), "YES");
        r.lose(c);
        EXPECT_FALSE(c.registered());
        EXPECT_EQ(status("mlat-ok"), "NO");
        mlat_deactivate(true);
    }
}
