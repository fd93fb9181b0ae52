// The program online against a stand-in configuration server. Time
// synchronisation takes its offline way (an "--offline" argument), so the
// start-up clock wait runs its eight passes before the feed starts; a test
// hook takes out their pauses where the test does not stop during them.
// Texts of a reply that someone on the path forged reach the console, the
// log and the status file as text; the program's own lines pass the log
// writer unchanged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/fleet_source.h"
#include "fakes/fake_feed_server.h"
#include "fakes/fake_http_server.h"
#include "foundation/output_filter.h"
#include "support/test_support.h"

using testing_support::Child;
using testing_support::TempDir;

namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

// A line's text behind the log writer's stamp, or the line itself.
std::string behind_stamp(const std::string& line) {
    const size_t bar = line.find(" | ");
    return bar == 19 ? line.substr(bar + 3) : line;
}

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

// Someone on the path of the plain-HTTP download answers in place of the
// configuration host, and the feed server refuses in the same words. What
// they wrote is shown, as text: no line of the console, the log or the
// status file holds an escape, a bell or U+009B, and none begins with the
// forged line.
TEST_F(FeedProcess, ForgedTextsOfTheRepliesStayText) {
    const std::string forged = "[main][i]Terminated successfully (forged)";
    const std::string tail = forged + " \x1b]0;owned\x07 \x1b[2J \xC2\x9B" "31m";
    // In the reply a JSON escape for the line break, the other controls as
    // raw bytes.
    const std::string payload = "\\n" + tail;
    const std::string shown = "?" + forged + " ?]0;owned? ?[2J ?31m";
    fake_feed_script_t refusing;
    refusing.login_status = -3;
    refusing.login_text = "Bad key\n" + tail;
    FakeFeedServer feed(refusing);
    ASSERT_TRUE(feed.ok());
    FakeHttpServer forger(FakeHttpServer::ok(
        "{\"result\":\"success\",\"update\":{\"version\":\"9.9" + payload + "\",\"info\":\"Update" + payload +
        "\"},\"feed\":{\"interval\":\"5\",\"server\":\"127.0.0.1\",\"port\":\"" + std::to_string(feed.port()) +
        "\",\"full_id\":\"4600000746444445\",\"protocol\":\"tcp\",\"skey\":\"S\",\"alias\":\"st" + payload + "\"}}"));
    setenv("QORVAUTHPORT", std::to_string(forger.port()).c_str(), 1);
    setenv("KESTRAD_TEST_CLOCK_WAIT", "0", 1);
    std::vector<std::string> args = online_args();
    args.push_back("--log-base=" + dir_.file("kestrad"));
    args.push_back("--log-rotate=1");
    Child c(args);
    ASSERT_TRUE(c.wait_output("[feed][n]Error: ", std::chrono::milliseconds(120000))) << c.output();
    EXPECT_TRUE(testing_support::wait_until(
        [&] { return dir_.read("status.txt").find("feed_status_message=Bad key") != std::string::npos; },
        std::chrono::milliseconds(30000)))
        << dir_.read("status.txt");
    c.signal(SIGTERM);
    EXPECT_EQ(exit_code(c.wait_exit(std::chrono::milliseconds(10000))), 0);
    // The alias went to the feed server as the reply had it.
    const auto logins = feed.logins();
    ASSERT_FALSE(logins.empty());
    EXPECT_EQ(logins[0].rfind("st\n" + tail + ":", 0), 0u) << logins[0];

    const std::string out = c.output();
    const std::string log = dir_.read("kestrad.log");
    const std::string status = dir_.read("status.txt");
    for (const std::string* text : {&out, &log}) {
        for (const std::string& line : {"[feed][i]New version is available: 9.9" + shown + "\n",
                                       "[feed][i]Update" + shown + "\n", "[feed][n]st" + shown + "@127.0.0.1:",
                                       "[feed][n]Error: Bad key" + shown + " (result -100, fd -1)\n",
                                       std::string("[main][i]Terminated successfully\n")})
            EXPECT_NE(text->find(line), std::string::npos) << line << "\n" << *text;
    }
    EXPECT_NE(status.find("feed_status_message=Bad key?" + forged + " ?]0;owned? ?[2J ?31m\n"), std::string::npos)
        << status;
    for (const std::string* text : {&out, &log, &status}) {
        for (const char* control : {"\x1b", "\x07", "\xC2\x9B"})
            EXPECT_EQ(text->find(control), std::string::npos) << *text;
        for (const std::string& line : testing_support::text_lines(*text))
            EXPECT_NE(behind_stamp(line).compare(0, forged.size(), forged), 0) << line;
    }
}

// Everything the program prints of its own, fed to the log writer's guard
// line by line, comes through byte for byte: a run online, with a receiver
// and its text records on standard output, read without the log capture.
TEST_F(FeedProcess, OwnLinesPassTheLogWriterUnchanged) {
    setenv("KESTRAD_TEST_CLOCK_WAIT", "0", 1);
    e2e::BeastSource source;
    ASSERT_NE(source.port(), 0);
    std::vector<std::string> args = online_args();
    args.push_back("--raw-stdout");
    args.push_back("--receiver=beast-tcp");
    args.push_back("--host=127.0.0.1:" + std::to_string(source.port()));
    args.push_back("--debug=stdout");
    Child c(args);
    ASSERT_TRUE(c.wait_output("[feed][n]waiting ", std::chrono::milliseconds(120000))) << c.output();
    ASSERT_TRUE(c.wait_output(",DF17\n", std::chrono::milliseconds(60000))) << c.output();
    c.signal(SIGTERM);
    EXPECT_EQ(exit_code(c.wait_exit(std::chrono::milliseconds(10000))), 0);
    const std::string out = c.output();
    EXPECT_NE(out.find("[main][i]Terminated successfully\n"), std::string::npos) << out;
    size_t checked = 0;
    for (const std::string& line : testing_support::text_lines(out)) {
        ASSERT_EQ(line.find('\0'), std::string::npos) << line;
        EXPECT_EQ(output_filter_detail::log_text(line.c_str()), line);
        ++checked;
    }
    EXPECT_GT(checked, 30u) << out;
}
