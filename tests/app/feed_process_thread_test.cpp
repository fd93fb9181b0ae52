// The program online against a stand-in configuration server. Time
// synchronisation takes its offline way (an "--offline" argument), so the
// start-up clock wait runs its eight passes before the feed starts; a test
// hook takes out their pauses where the test does not stop during them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/fake_http_server.h"
#include "support/test_support.h"

using testing_support::Child;
using testing_support::TempDir;

namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

const char kDocument[] =
    "{\"result\":\"success\",\"feed\":{\"interval\":\"5\",\"server\":\"127.0.0.1\",\"port\":\"1\","
    "\"full_id\":\"4600000746444445\",\"protocol\":\"tcp\",\"skey\":\"S\"}}";

class FeedProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("k.ini", "mlat=no\n");
        setenv("QORVAUTHIP", "127.0.0.1", 1);
        setenv("QORVAUTHPORT", std::to_string(server_.port()).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QORVAUTHIP");
        unsetenv("QORVAUTHPORT");
        unsetenv("KESTRAD_TEST_CLOCK_WAIT");
    }
    std::vector<std::string> online_args() const {
        return {KESTRAD_BIN,      "--offline=no", "--qorvkey=KEY0123456", "--mlat=no",
                "--dns-mode=ping", "--bs=no",     "--httpd=no",           "--config-file=" + dir_.file("k.ini"),
                "--monitor-file=" + dir_.file("status.txt")};
    }

    TempDir dir_;
    FakeHttpServer server_{FakeHttpServer::ok(kDocument)};
};

}  // namespace

TEST_F(FeedProcess, DownloadsItsConfigurationAndStopsDuringAWait) {
    setenv("KESTRAD_TEST_CLOCK_WAIT", "0", 1);
    Child c(online_args());
    // Eight clock-wait passes, then the download and a failed session.
    ASSERT_TRUE(c.wait_output("[feed][n]waiting ", std::chrono::milliseconds(120000))) << c.output();
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /key.php?key=KEY0123456&version=250&system=&os=Linux&v=1.0.18-9&rx=unknown"
                                "&receiver=unknown HTTP/1.1\r\n",
                                0),
              0u)
        << requests[0];
    EXPECT_NE(requests[0].find("\r\nHost: data.qorv.net\r\n"), std::string::npos) << requests[0];

    std::string out = c.output();
    EXPECT_NE(out.find("[feed][i]Downloading configuration\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[feed][c]Interval: 5s\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[feed][c]Timestamps: optional\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[feed][i]defined 1 server\n"), std::string::npos) << out;
    EXPECT_TRUE(testing_support::wait_until(
        [&] {
            const std::string s = dir_.read("status.txt");
            return s.find("feed_last_config_result=success\n") != std::string::npos &&
                   s.find("feed_alias=F-EDDF7\n") != std::string::npos;
        },
        std::chrono::milliseconds(30000)))
        << dir_.read("status.txt");

    c.signal(SIGTERM);
    EXPECT_EQ(exit_code(c.wait_exit(std::chrono::milliseconds(10000))), 0);
    out = c.output();
    const size_t feed_end = out.find("[feed][x]Feeding thread terminated\n");
    const size_t end = out.find("[main][i]Terminated successfully\n");
    EXPECT_NE(feed_end, std::string::npos) << out;
    EXPECT_NE(end, std::string::npos) << out;
    EXPECT_LT(feed_end, end);
}

TEST_F(FeedProcess, StopDuringTheClockWaitStartsNoFeed) {
    Child c(online_args());
    ASSERT_TRUE(c.wait_output("[main][w]Failed to synchronize time, waiting 5 seconds\n")) << c.output();
    c.signal(SIGTERM);
    EXPECT_EQ(exit_code(c.wait_exit(std::chrono::milliseconds(10000))), 0);
    const std::string out = c.output();
    EXPECT_EQ(server_.connections(), 0);
    EXPECT_EQ(out.find("[main][i]Feed Network client started"), std::string::npos) << out;
    EXPECT_NE(out.find("[main][i]Terminated successfully\n"), std::string::npos) << out;
}
