// The whole library against the stand-in collector.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/login.h"
#include "core/net.h"
#include "collector_fixture.h"
#include "fakes/fake_collector.h"
#include "log_capture.h"
#include "radarcape/lib/brontel.h"
#include "radarcape/lib/facade.h"
#include "radarcape/lib/filter.h"
#include "support/test_support.h"
#include "util/cfg.h"
#include "util/serial.h"

namespace {

using fakes::CollectorMessage;
using Bytes = std::vector<uint8_t>;
using Msgs = std::vector<CollectorMessage>;

Bytes be32(uint32_t v) {
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

Bytes be_double(double d) {
    uint64_t v;
    memcpy(&v, &d, sizeof v);
    Bytes b = be32(static_cast<uint32_t>(v >> 32));
    Bytes lo = be32(static_cast<uint32_t>(v));
    b.insert(b.end(), lo.begin(), lo.end());
    return b;
}

size_t count_type(const Msgs& m, char type, int connection = 0) {
    size_t n = 0;
    for (const auto& x : m) n += x.type == type && (connection == 0 || x.connection == connection);
    return n;
}

// Nothing may reach a collector before the device id on any connection.
void expect_login_first(const Msgs& all) {
    int lastConn = 0;
    for (const auto& m : all) {
        if (m.connection != lastConn) {
            SCOPED_TRACE("connection " + std::to_string(m.connection));
            EXPECT_EQ(m.type, 'A');
            lastConn = m.connection;
        }
        EXPECT_NE(m.type, '?');
    }
}

// A DF17 frame whose bytes hold 0x1a twice in a row.
const uint8_t kDf17[21] = {0x00, 0x1a, 0x1a, 0x03, 0x04, 0x05, 0x80, 0x8d, 0x4b, 0x1a,
                           0x2c, 0x58, 0x99, 0x00, 0x1a, 0x00, 0x00, 0x01, 0x02, 0x03, 0x1a};
const uint8_t kDf11[14] = {0, 0, 0, 0, 0, 1, 0x40, 0x5d, 0x4b, 0x1a, 0x2c, 0, 0, 0};

class Relay : public CollectorFixture {
protected:
    void TearDown() override {
        CollectorFixture::TearDown();
        NET_setSendTimeout(30000);
    }
    void timeout(uint32_t ms) { CFG_setInteger("NETWORK", "Timeout", ms); }
    bool logged_in(int connection) {
        return collector_.wait_for([&](const Msgs& m) {
            return count_type(m, 'A', connection) == 1 && count_type(m, '5', connection) == 1;
        });
    }
    LogCapture cap_;
};

TEST_F(Relay, LoginThenFramesEscapedOnTheWire) {
    timeout(60000);
    Brontel::setGpsPosition(47.5, -8.25, 420.0);
    Brontel::setGpsTimeStatus(GPS_TIME_FIX);
    net_stats_t before;
    NET_getStats(&before);
    ASSERT_EQ(Brontel::enable(), 1);
    ASSERT_TRUE(collector_.wait_for([](const Msgs& m) { return count_type(m, '7') == 1; }));
    Msgs m = collector_.messages();
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m[0].type, 'A');
    EXPECT_EQ(m[0].payload, (Bytes{0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 4}));
    EXPECT_EQ(m[1].type, '5');
    EXPECT_EQ(m[1].payload, be32(725372254u));
    EXPECT_EQ(m[2].type, '7');
    Bytes pos = be_double(47.5), lon = be_double(-8.25), alt = be_double(420.0);
    pos.insert(pos.end(), lon.begin(), lon.end());
    pos.insert(pos.end(), alt.begin(), alt.end());
    EXPECT_EQ(m[2].payload, pos);
    EXPECT_TRUE(cap_.contains("[INFO] [LOGIN] Sending Device ID 4, Version 2.1.4\n"));
    EXPECT_TRUE(cap_.contains("[INFO] [LOGIN] Sending Serial Number 725372254\n"));
    EXPECT_TRUE(cap_.contains("[INFO] [GPS] Sending position +47.5000\xc2\xb0, -8.2500\xc2\xb0, +420.00m\n"));

    // Frames queued before the relay has flushed after its login are
    // dropped, so keep giving them until one arrives.
    ASSERT_TRUE(collector_.wait_for([](const Msgs& m) {
        Brontel::output_message(kDf11, MESSAGE_TYPE_MODE_S_SHORT);  // filtered
        Brontel::output_message(kDf17, MESSAGE_TYPE_MODE_S_LONG);
        return count_type(m, '3') >= 1;
    }));
    m = collector_.messages();
    EXPECT_EQ(count_type(m, '2'), 0u);
    EXPECT_EQ(m[3].type, '3');
    EXPECT_EQ(m[3].payload, Bytes(kDf17, kDf17 + 21));
    // 18 + 6 + 26 login bytes (the position holds no 0x1a), then each frame
    // with its five 0x1a doubled: 2 + 21 + 5.
    EXPECT_TRUE(testing_support::wait_until([&] {
        net_stats_t s;
        NET_getStats(&s);
        return s.bytesSent - before.bytesSent == 18u + 6u + 26u + 28u * count_type(collector_.messages(), '3');
    }));
    expect_login_first(collector_.messages());
}

TEST_F(Relay, UserNameGoesLastInTheLogin) {
    timeout(60000);
    LOGIN_setUsername("station-7");
    ASSERT_EQ(Brontel::enable(), 1);
    ASSERT_TRUE(collector_.wait_for([](const Msgs& m) { return count_type(m, 'C') == 1; }));
    Msgs m = collector_.messages();
    ASSERT_EQ(m.size(), 3u);
    Bytes field(40, 0);
    memcpy(field.data(), "station-7", 9);
    EXPECT_EQ(m[2].payload, field);
    EXPECT_TRUE(cap_.contains("[INFO] [LOGIN] Sending Username 'station-7'\n"));
}

TEST_F(Relay, KeepAliveAfterTimeoutOfSilence) {
    timeout(100);
    // The collector stamps a message when its thread gets to read it, which
    // a loaded machine may delay for the serial number but not for the
    // keep-alive; the only sound bound counts from before the login.
    const auto enabled = std::chrono::steady_clock::now();
    ASSERT_EQ(Brontel::enable(), 1);
    ASSERT_TRUE(collector_.wait_for([](const Msgs& m) { return count_type(m, '6') >= 3; }));
    Msgs m = collector_.messages();
    EXPECT_EQ(count_type(m, '7'), 0u);  // no position known
    EXPECT_TRUE(cap_.contains("[INFO] [GPS] Should send position, but have none -> deferring\n"));
    EXPECT_EQ(m[2].type, '6');
    EXPECT_GE(m[2].at - enabled, std::chrono::milliseconds(100));
    expect_login_first(m);
}

TEST_F(Relay, PositionDeferredUntilFix) {
    timeout(60000);
    Brontel::setGpsTimeStatus(GPS_TIME_NO_FIX);
    ASSERT_EQ(Brontel::enable(), 1);
    ASSERT_TRUE(logged_in(1));
    Brontel::setGpsPosition(1.5, 2.5, 3.5);  // still no fix: nothing sent
    // The login's own position step may still be running after the
    // collector has the login messages: whichever of the two comes second
    // logs the deferral.
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return cap_.contains("[INFO] [GPS] Should send position, but have no fix -> deferring\n"); }));
    // The fix sends it from this (host) thread once the relay is logged in.
    ASSERT_TRUE(collector_.wait_for([](const Msgs& m) {
        if (count_type(m, '7')) return true;
        Brontel::setGpsTimeStatus(GPS_TIME_FIX);
        return false;
    }));
    Msgs m = collector_.messages();
    EXPECT_EQ(count_type(m, '7'), 1u);
    expect_login_first(m);
}

TEST_F(Relay, LossNoticedByControlReaderLogsInAgain) {
    timeout(200);
    ASSERT_EQ(Brontel::enable(), 1);
    ASSERT_TRUE(logged_in(1));
    ASSERT_TRUE(testing_support::wait_until([&] { return collector_.connected(); }));
    collector_.drop();
    ASSERT_TRUE(logged_in(2));
    ASSERT_TRUE(collector_.wait_for([](const Msgs& m) { return count_type(m, '6', 2) >= 1; }));
    EXPECT_EQ(cap_.count("[INFO] [NET] Connection lost\n"), 1u);
    expect_login_first(collector_.messages());
}

TEST_F(Relay, CollectorThatAcceptsAndClosesIsRetriedAfterThePause) {
    // Without a pause after a lost connection the library reconnected at
    // once: thousands of connections a second, and as many log lines.
    NET_setRetryDelay(200);
    collector_.refuse(true);
    // Seeing the first refusal may come late on a loaded machine, which
    // would shorten the pauses measured from it; count from before it.
    const auto enabled = std::chrono::steady_clock::now();
    ASSERT_EQ(Brontel::enable(), 1);
    ASSERT_TRUE(testing_support::wait_until([&] { return collector_.refused() >= 4; }));
    // Three pauses of 200 ms at least before the fourth connection.
    EXPECT_GE(std::chrono::steady_clock::now() - enabled, std::chrono::milliseconds(600));
    Brontel::disable();
    collector_.refuse(false);
    // Each reconnection's lines are written once, then only counted.
    for (const char* line : {"[INFO] [NET] connected to '", "[INFO] [NET] Connection lost\n"}) {
        EXPECT_EQ(cap_.count(line), 1u) << line << cap_.all();
    }
}

TEST_F(Relay, LossNoticedByHostSendLogsInAgainBeforeAnyFrame) {
    timeout(60000);
    synced.store(true);
    ASSERT_EQ(Brontel::enable(), 1);
    Brontel::setGpsTimeStatus(GPS_TIME_NO_FIX);
    ASSERT_TRUE(logged_in(1));
    // What a failing host-thread send does: the sender gives up first.
    emitDisconnect(NET_SIDE_SENDER);
    // Frames given meanwhile reach the new connection only after a login.
    ASSERT_TRUE(collector_.wait_for([](const Msgs& m) {
        Brontel::output_message(kDf17, MESSAGE_TYPE_MODE_S_LONG);
        return count_type(m, '3', 2) >= 1;
    }));
    expect_login_first(collector_.messages());
}

TEST_F(Relay, CollectorThatStopsReadingIsLeftAndRejoined) {
    timeout(60000);
    NET_setSendTimeout(200);
    synced.store(true);
    ASSERT_EQ(Brontel::enable(), 1);
    Brontel::setGpsTimeStatus(GPS_TIME_NO_FIX);
    ASSERT_TRUE(logged_in(1));
    collector_.stop_reading(true);
    ASSERT_TRUE(testing_support::wait_until(
        [&] {
            for (int i = 0; i < 200; ++i) Brontel::output_message(kDf17, MESSAGE_TYPE_MODE_S_LONG);
            return collector_.connections() >= 2;
        },
        std::chrono::milliseconds(30000)));
    collector_.stop_reading(false);
    ASSERT_TRUE(logged_in(2));
    expect_login_first(collector_.messages());
}

TEST_F(Relay, FilterCommandFromCollector) {
    timeout(60000);
    ASSERT_EQ(Brontel::enable(), 1);
    ASSERT_TRUE(logged_in(1));
    ASSERT_TRUE(testing_support::wait_until([&] { return collector_.connected(); }));
    // A stray half packet, then the command split across two writes.
    ASSERT_TRUE(collector_.send({0x00, 0x04, 0x00}));
    ASSERT_TRUE(collector_.send({0x06, 0x03}));
    ASSERT_TRUE(collector_.send({0x02}));
    ASSERT_TRUE(testing_support::wait_until([&] { return cap_.contains("Setting ext squitter only filter: 1"); }));
    EXPECT_TRUE(cap_.contains("[INFO] [TB] Setting sync filter: 0\n"));
    // Sync filter off: a DF17 frame passes without GPS time.
    ASSERT_TRUE(collector_.wait_for([](const Msgs& m) {
        synced.store(false);
        Brontel::output_message(kDf17, MESSAGE_TYPE_MODE_S_LONG);
        return count_type(m, '3') >= 1;
    }));
}

TEST_F(Relay, SoakEnableDisableWithoutLeaks) {
    timeout(50);
    std::string before = testing_support::open_fds();
    for (int cycle = 0; cycle < 200; ++cycle) {
        SCOPED_TRACE(cycle);
        bool outage = cycle % 20 >= 15;
        collector_.refuse(outage);
        ASSERT_EQ(Brontel::enable(), 1);
        if (!outage && cycle % 4 == 0) {
            ASSERT_TRUE(testing_support::wait_until(
                [&] { return NET_view().connState == CONN_STATE_CONNECTED; }));
        }
        Brontel::output_message(kDf17, MESSAGE_TYPE_MODE_S_LONG);
        Brontel::disable();
        EXPECT_EQ(NET_view().rxSock, -1);
        EXPECT_EQ(NET_view().txSock, -1);
    }
    collector_.refuse(false);
    ASSERT_TRUE(testing_support::wait_until([&] { return !collector_.connected(); }));
    // The stand-in may still be accepting and closing a late connection
    // from its backlog, even after this wait: a leaked descriptor stays, a
    // late connection comes and goes, so the moment they match is the answer.
    EXPECT_TRUE(testing_support::wait_until([&] { return testing_support::open_fds() == before; }))
        << "before:\n" << before << "now:\n" << testing_support::open_fds();
    expect_login_first(collector_.messages());
}

}  // namespace
