// The whole program as a local decoder: kestrad offline reads a simulated
// fleet that a Beast source in this test plays at real-time pace over
// loopback TCP; the known aircraft must come out of "/flights.json" and the
// "bs" text output, a SIGTERM in the middle of traffic must end it cleanly,
// and a restart through "/restart.bin" must serve again on the same ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/fleet_source.h"
#include "support/http_client.h"
#include "support/test_support.h"
#include "trafficgen/trafficgen.h"

using testing_support::Child;
using testing_support::TempDir;

using namespace e2e;

namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

std::string unquote(const std::string& s) {
    return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? s.substr(1, s.size() - 2) : s;
}

// "/flights.json": {"x4840d6":["4840D6",lat,lon,track,alt,gs,"sqwk",0,"","",seen,"","","",gnd,vr,"CALL"],...}
// Neither callsigns nor any other value of it holds a comma or a bracket.
std::map<std::string, Seen> parse_flights(const std::string& body) {
    std::map<std::string, Seen> out;
    size_t p = 0;
    while ((p = body.find('[', p)) != std::string::npos) {
        size_t e = body.find(']', p);
        if (e == std::string::npos) break;
        std::vector<std::string> v = split(body.substr(p + 1, e - p - 1), ',');
        p = e;
        if (v.size() != 17) continue;
        Seen s;
        s.lat = std::strtod(v[1].c_str(), nullptr);
        s.lon = std::strtod(v[2].c_str(), nullptr);
        s.altitude = std::strtol(v[4].c_str(), nullptr, 10);
        s.squawk = unquote(v[6]);
        s.callsign = unquote(v[16]);
        out[unquote(v[0])] = s;
    }
    return out;
}

int connect_loopback(uint16_t port) { return testing_support::http_connect(port); }

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ports_.ok());
        web_ = ports_.web.port();
        bs_ = ports_.bs.port();
        // Set before any thread of this test starts; the child inherits it.
        ::setenv("KESTRAD_TEST_PORTS", ports_.value().c_str(), 1);
        source_.reset(new BeastSource);
        ASSERT_NE(source_->port(), 0);
    }
    void TearDown() override {
        source_.reset();
        ::unsetenv("KESTRAD_TEST_PORTS");
    }

    std::vector<std::string> args() const {
        return {KESTRAD_BIN,
                "--offline=yes",
                "--config-file=" + dir_.file("kestrad.ini"),
                "--monitor-file=" + dir_.file("status.txt"),
                "--log-base=" + dir_.file("kestrad"),
                "--log-rotate=1",
                "--receiver=beast-tcp",
                "--host=127.0.0.1:" + std::to_string(source_->port()),
                "--bs=yes",
                "--httpd=yes",
                "--bind-interface=127.0.0.1"};
    }

    std::string flights() const {
        return testing_support::http_body(testing_support::http_get(web_, "/flights.json"));
    }

    // Waits until "/flights.json" reports the whole fleet as it flies.
    void expect_fleet_in_flights(Child& k, std::chrono::milliseconds timeout) {
        std::string why, body;
        bool ok = k.wait_until(
            [&] {
                body = flights();
                return matches(source_->truth(), parse_flights(body), true, &why);
            },
            timeout);
        EXPECT_TRUE(ok) << why << "\n" << body.substr(0, 2000);
    }

    void expect_fleet_on_bs(Child& k, std::chrono::milliseconds timeout) {
        int fd = -1;
        ASSERT_TRUE(k.wait_until([&] { return (fd = connect_loopback(bs_)) >= 0; }));
        std::map<std::string, Seen> seen;
        std::string why;
        bool ok = read_basestation_until(
            fd, &seen, [&] { return matches(source_->truth(), seen, false, &why); }, timeout);
        ::close(fd);
        EXPECT_TRUE(ok) << why;
    }

    TempDir dir_;
    // Held until the test ends: the restart binds them again.
    testing_support::ProgramPorts ports_;
    uint16_t web_ = 0, bs_ = 0;
    std::unique_ptr<BeastSource> source_;
};

const std::chrono::milliseconds kTrafficWait(60000);

TEST_F(EndToEnd, KnownAircraftComeOutAndTerminateIsClean) {
    Child k(args());
    expect_fleet_in_flights(k, kTrafficWait);
    expect_fleet_on_bs(k, kTrafficWait);

    // In the middle of traffic, with a "bs" client connected and both web
    // UI workers held by clients still sending their requests.
    int fd = connect_loopback(bs_);
    ASSERT_GE(fd, 0);
    std::vector<int> slow_web;
    for (int i = 0; i < 2; ++i) {
        slow_web.push_back(connect_loopback(web_));
        ASSERT_GE(slow_web.back(), 0);
        ASSERT_TRUE(testing_support::http_send(slow_web.back(), "GET /flights.json HTTP/1.1\r\nHo"));
    }
    k.signal(SIGTERM);
    int st = k.wait_exit(std::chrono::milliseconds(30000));
    ::close(fd);
    for (int w : slow_web) {
        bool closed = false;
        EXPECT_EQ(testing_support::http_read_to_close(w, &closed), "");
        EXPECT_TRUE(closed);
        ::close(w);
    }
    std::string out = k.output();
    EXPECT_EQ(exit_code(st), 0) << out;
    // The main thread's lines in order; the workers' own lines after the
    // request, in whichever order the threads see the running flag.
    const size_t begin = out.find("[main][i]Terminating on user request\n");
    const size_t stopping = out.find("[main][i]Terminating worker threads\n", begin == std::string::npos ? 0 : begin);
    const size_t end = out.find("[main][i]Terminated successfully\n", stopping == std::string::npos ? 0 : stopping);
    ASSERT_NE(begin, std::string::npos) << out;
    ASSERT_NE(stopping, std::string::npos) << out;
    ASSERT_NE(end, std::string::npos) << out;
    for (const char* line : {"[master][i]Terminating on request\n", "[reader][i]Terminating on request\n"}) {
        const size_t p = out.find(line, begin);
        EXPECT_TRUE(p != std::string::npos && p < end) << line << out;
    }
    EXPECT_EQ(out.find("restarting"), std::string::npos) << out;
    // The log file holds the same end.
    EXPECT_NE(testing_support::read_file(dir_.file("kestrad.log")).find("[main][i]Terminated successfully"),
              std::string::npos);
}

TEST_F(EndToEnd, RestartServesAgainOnTheSamePorts) {
    if (KESTRAD_CROSS) GTEST_SKIP() << "re-execution is tested natively only";
    Child k(args());
    ASSERT_TRUE(k.wait_until([&] { return flights().find('[') != std::string::npos; }, kTrafficWait)) << k.output();

    std::string reply = testing_support::http_get(web_, "/restart.bin");
    EXPECT_NE(reply.find("200"), std::string::npos) << reply;
    ASSERT_TRUE(k.wait_output("[main][i]Terminated successfully, restarting\n", std::chrono::milliseconds(30000)))
        << k.output();
    // The same process image comes back: it reads its receiver again...
    ASSERT_TRUE(k.wait_until([&] { return source_->connections() >= 2; }, kTrafficWait)) << k.output();
    // ...and serves on the same ports.
    expect_fleet_in_flights(k, kTrafficWait);
    expect_fleet_on_bs(k, kTrafficWait);

    k.signal(SIGTERM);
    EXPECT_EQ(exit_code(k.wait_exit(std::chrono::milliseconds(30000))), 0) << k.output();
    std::string out = k.output();
    size_t restart = out.find("restarting\n");
    EXPECT_NE(out.find("[main][i]Terminated successfully\n", restart), std::string::npos) << out;
}

}  // namespace
