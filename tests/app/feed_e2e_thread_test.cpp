// The whole program feeding the service: kestrad online reads the simulated
// fleet from a Beast source, downloads its feed configuration from a
// stand-in and feeds a stand-in feed server on a fixed port. The first
// server keeps the link on TCP; it is then replaced on the same port by one
// that offers UDP, so the station must notice, log in again and move. The
// aircraft that arrive must be the fleet's. One test, three stages. The
// start-up clock wait, whose synchronisations fail at once (an "--offline"
// argument), makes its passes without their pause (a test hook).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/fleet_source.h"
#include "fakes/fake_feed_server.h"
#include "fakes/fake_http_server.h"
#include "support/test_support.h"

using testing_support::Child;
using testing_support::TempDir;

namespace {

const char kSkey[] = "S3cretFeedKey";
// SHA-1 of kSkey, as five words in hexadecimal.
const char kSkeyDigest[] = "fb4a8c09c48848082489cd2579b3fe6e2082cfc6";

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The latest record of each aircraft among the batches that came over UDP
// (or over TCP).
std::map<std::string, e2e::Seen> seen_in(const std::vector<feed_wire::batch>& batches, bool udp) {
    std::map<std::string, e2e::Seen> out;
    for (const auto& b : batches) {
        if (b.udp != udp) continue;
        for (const auto& r : b.records) {
            if (r.identity32) continue;
            e2e::Seen& s = out[e2e::hex6(r.identity)];
            s.callsign = r.callsign;
            s.altitude = r.altitude_ft;
            if (!r.no_position()) {
                s.lat = r.lat;
                s.lon = r.lon;
            }
        }
    }
    return out;
}

}  // namespace

TEST(FeedEndToEnd, TheFleetReachesTheServiceOverTcpThenUdp) {
    e2e::BeastSource source;
    ASSERT_NE(source.port(), 0);
    // Reserved until the end: the second server takes it again.
    const testing_support::ReservedPort reserved;
    const uint16_t feed_port = reserved.port();
    ASSERT_NE(feed_port, 0);
    std::unique_ptr<FakeFeedServer> feed(new FakeFeedServer(fake_feed_script_t(), feed_port));
    ASSERT_TRUE(feed->ok());
    const std::string document = std::string("{\"result\":\"success\",\"feed\":{\"interval\":\"1\",") +
                                 "\"server\":\"127.0.0.1\",\"port\":\"" + std::to_string(feed_port) +
                                 "\",\"full_id\":\"4600000746444445\",\"skey\":\"" + kSkey + "\"}}";
    FakeHttpServer config(FakeHttpServer::ok(document));
    TempDir dir;
    dir.write("k.ini", "mlat=no\n");
    ::setenv("QORVAUTHIP", "127.0.0.1", 1);
    ::setenv("QORVAUTHPORT", std::to_string(config.port()).c_str(), 1);
    ::setenv("KESTRAD_TEST_CLOCK_WAIT", "0", 1);
    Child k({KESTRAD_BIN, "--offline=no", "--qorvkey=KEY0123456", "--mlat=no", "--dns-mode=ping", "--bs=no",
             "--httpd=no", "--receiver=beast-tcp", "--host=127.0.0.1:" + std::to_string(source.port()),
             "--config-file=" + dir.file("k.ini"), "--monitor-file=" + dir.file("status.txt")});
    ::unsetenv("QORVAUTHIP");
    ::unsetenv("QORVAUTHPORT");
    ::unsetenv("KESTRAD_TEST_CLOCK_WAIT");

    // 1. Over TCP: the server keeps the link there.
    ASSERT_TRUE(k.wait_output("[feed][n]switching to UDP denied\n", std::chrono::milliseconds(120000)))
        << k.output();
    const auto logins = feed->logins();
    ASSERT_FALSE(logins.empty());
    // The configuration names no alias.
    EXPECT_EQ(logins.back(), std::string(":") + kSkeyDigest + ":250");
    std::string why;
    EXPECT_TRUE(k.wait_until(
        [&] { return e2e::matches(source.truth(), seen_in(feed->batches(), false), false, &why); },
        std::chrono::milliseconds(60000)))
        << why;

    // 2. The server goes; one that offers UDP takes its port.
    fake_feed_script_t offer;
    offer.upgrade_reply = fake_feed_script_t::upgrade::offer;
    feed.reset();
    feed.reset(new FakeFeedServer(offer, feed_port));
    ASSERT_TRUE(feed->ok());
    EXPECT_TRUE(k.wait_until(
        [&] { return occurrences(k.output(), "[feed][n]switching to UDP\n") == 2; },
        std::chrono::milliseconds(60000)))
        << k.output();
    std::string out = k.output();
    const size_t gone = out.find("[feed][n]disconnected\n");
    EXPECT_NE(gone, std::string::npos) << out;
    EXPECT_NE(out.find("[feed][n]waiting ", gone == std::string::npos ? 0 : gone), std::string::npos) << out;
    EXPECT_FALSE(feed->logins().empty());
    EXPECT_TRUE(k.wait_until(
        [&] { return e2e::matches(source.truth(), seen_in(feed->batches(), true), false, &why); },
        std::chrono::milliseconds(60000)))
        << why;
    std::string status;
    EXPECT_TRUE(k.wait_until(
        [&] {
            status = dir.read("status.txt");
            const size_t at = status.find("\nfeed_last_ac_sent_num=");
            return status.find("\nfeed_status=connected\n") != std::string::npos &&
                   status.find("\nfeed_current_mode=UDP\n") != std::string::npos && at != std::string::npos &&
                   status.compare(at, 24, "\nfeed_last_ac_sent_num=0") != 0;
        },
        std::chrono::milliseconds(30000)))
        << status;

    // 3. A clean stop.
    k.signal(SIGTERM);
    EXPECT_EQ(exit_code(k.wait_exit(std::chrono::milliseconds(10000))), 0);
    out = k.output();
    EXPECT_EQ(occurrences(out, "[feed][n]disconnected\n"), 2u) << out;
    const size_t last_end = out.rfind("[feed][n]disconnected\n");
    const size_t thread_end = out.find("[feed][x]Feeding thread terminated\n");
    EXPECT_NE(thread_end, std::string::npos) << out;
    EXPECT_LT(last_end, thread_end);
}
