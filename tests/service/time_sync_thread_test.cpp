// time_sync with its real sources against stand-ins on loopback: the SNTP
// client against a stand-in NTP server, and the service's time ping against
// a stand-in time server, as the built-in systems use it when NTP fails.
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_service_server.h"
#include "fakes/fake_sntp_server.h"
#include "foundation/ntp_client.h"
#include "service/clock_fixture.h"
#include "service/wire_hex.h"
#include "support/test_support.h"

namespace {

uint16_t g_ntp_port = 0;

// The real SNTP client, every server of the table on loopback.
int loopback_ntp(struct timeval* offset) {
    ntp_servers_t t = default_ntp_servers();
    for (auto& s : t.servers) s.host = "127.0.0.1";
    t.port = g_ntp_port;
    cNtpClient c(t);
    return c.sync(offset, 0xFF);
}

class TimeSyncSources : public ClockFixture {
protected:
    void SetUp() override {
        ClockFixture::SetUp();
        // The real system clock: the stand-ins answer by it.
        set_clock_hooks(default_clock_hooks());
        time_sync_hooks_t h = default_time_sync_hooks();
        h.ntp_sync = loopback_ntp;
        h.gps_valid = [] { return false; };
        set_time_sync_hooks(h);
    }
};

double tolerance() { return 0.1 * testing_support::slow_factor(); }

}  // namespace

TEST_F(TimeSyncSources, NtpServerAhead) {
    FakeSntpServer ntp_server([](int) {
        sntp_answer_t a;
        a.offset = 42.5;
        return a;
    });
    g_ntp_port = ntp_server.port();
    std::string out;
    ASSERT_NE(sync(&out), 0) << out;
    EXPECT_NEAR(seconds(clock_offset()), 42.5, tolerance());
    EXPECT_EQ(status("timing_source"), "NTP");
    EXPECT_EQ(time_is_valid(), 1);
}

TEST_F(TimeSyncSources, ServiceTimeServerWhenNtpFails) {
    // An unsynchronised NTP server (stratum 0): every answer is refused.
    FakeSntpServer unsynchronised([](int) {
        sntp_answer_t a;
        a.stratum = 0;
        return a;
    });
    g_ntp_port = unsynchronised.port();
    // Answers a time ping with its own clock, 7.25 s ahead.
    FakeServiceServer time_server([](const fake_svc_msg_t& m) {
        if (m.type != 12) return fake_svc_replies_t();
        struct timeval now;
        gettimeofday(&now, nullptr);
        int64_t us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec + 7250000;
        const std::vector<uint8_t> p = testing_support::join(
            {wire_hex::le32(static_cast<uint32_t>(us / 1000000)), wire_hex::le32(static_cast<uint32_t>(us % 1000000))});
        return fake_svc_replies_t{{wire_hex::frame(12, 0, p), false, false}};
    });
    g_sel.builtin_system = 1;
    auto& cfg = libcommon_impl::ArgsData::instance()->config;
    cfg["time-server"] = "127.0.0.1";
    cfg["time-server-port"] = std::to_string(time_server.port());

    std::string out;
    ASSERT_NE(sync(&out), 0) << out;
    EXPECT_NE(out.find("[time][i]Synchronizing time with QORV (NTP failed)\n"), std::string::npos) << out;
    EXPECT_NEAR(seconds(clock_offset()), 7.25, tolerance());
    EXPECT_EQ(status("timing_source"), "QORV");
    auto got = time_server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].udp);
    EXPECT_EQ(got[0].payload.size(), 8u);

    // With the time server silent too, the attempt fails.
    const testing_support::ReservedPort nobody;
    ASSERT_NE(nobody.port(), 0);
    cfg["time-server-port"] = std::to_string(nobody.port());
    EXPECT_EQ(sync(&out), 0);
    EXPECT_NE(out.find("[time][e]Failed to synchronize time\n"), std::string::npos) << out;
}
