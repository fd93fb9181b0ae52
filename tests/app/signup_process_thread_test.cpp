// The whole sign-up as a user runs it: `kestrad --signup` answers a script
// on its standard input, registers a new station with a stand-in
// self-service page and writes its configuration; `kestrad` then starts from
// that file alone and serves the traffic generator's fleet on its "bs"
// output.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_signup_server.h"
#include "foundation/config.h"
#include "support/http_client.h"
#include "support/test_support.h"
#include "trafficgen/trafficgen.h"

using testing_support::Child;
using testing_support::TempDir;

namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

constexpr size_t kFleet = 4;
constexpr uint32_t kSeed = 23;
constexpr double kCenterLat = 40.64, kCenterLon = -73.78, kRadiusNm = 40;

std::string hex6(uint32_t a) {
    char b[8];
    std::snprintf(b, sizeof b, "%06X", a);
    return b;
}

// The addresses of every "MSG" record read from `fd` until all of `wanted`
// appeared or the time is up.
std::set<std::string> read_addresses(int fd, const std::set<std::string>& wanted) {
    std::set<std::string> seen;
    std::string pending;
    testing_support::wait_until(
        [&] {
            struct pollfd p = {fd, POLLIN, 0};
            while (::poll(&p, 1, 100) > 0) {
                char buf[8192];
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return true;
                pending.append(buf, static_cast<size_t>(n));
            }
            for (size_t eol; (eol = pending.find('\n')) != std::string::npos; pending.erase(0, eol + 1)) {
                std::string line = pending.substr(0, eol);
                // MSG,type,session,aircraft,HEXIDENT,...
                size_t at = 0;
                for (int field = 0; field < 4 && at != std::string::npos; ++field) at = line.find(',', at + 1);
                if (line.compare(0, 4, "MSG,") == 0 && at != std::string::npos)
                    seen.insert(line.substr(at + 1, line.find(',', at + 1) - at - 1));
            }
            for (const std::string& w : wanted)
                if (!seen.count(w)) return false;
            return true;
        },
        std::chrono::milliseconds(60000));
    return seen;
}

TEST(SignupProcess, NewStationThenFeedsFromTheWrittenFile) {
    std::vector<trafficgen::Aircraft> fleet = trafficgen::make_fleet(kFleet, kSeed, kCenterLat, kCenterLon, kRadiusNm);
    Child gen({KESTRAD_TRAFFICGEN_BIN, "--aircraft=" + std::to_string(kFleet), "--seed=" + std::to_string(kSeed),
               "--center=" + std::to_string(kCenterLat) + "," + std::to_string(kCenterLon),
               "--radius=" + std::to_string(int(kRadiusNm)), "--format=beast", "--listen=0"});
    ASSERT_TRUE(gen.wait_output("\n")) << gen.output();
    unsigned source = 0;
    ASSERT_EQ(std::sscanf(gen.output().c_str(), "listening on 127.0.0.1:%u", &source), 1) << gen.output();

    TempDir dir;
    {
        FakeSignupServer server;
        // "no" answers the autoconfig question where a dump1090 runs;
        // elsewhere it is refused once as a receiver type.
        const std::vector<std::string> answers = {
            "jane@example.com", "", "no", "KJFK", "yes", "no", "4", "1", "127.0.0.1", std::to_string(source),
            "no", "yes", "0", dir.path()};
        std::string script;
        for (const std::string& a : answers) script += a + "\n";
        dir.write("answers.txt", script);
        Child signup({KESTRAD_BIN, "--signup", "--signup-host=" + server.host(), "--dns-mode=ping",
                      "--config-file=" + dir.file("k.ini"), "--monitor-file=" + dir.file("status.txt")},
                     true, dir.file("answers.txt"));
        ASSERT_EQ(exit_code(signup.wait_exit(std::chrono::milliseconds(60000))), 0) << signup.output();
        EXPECT_EQ(server.queries(),
                  (std::vector<std::string>{"action=verify&code=KJFK&email=jane@example.com",
                                            "action=register&code=KJFK&email=jane@example.com&rx=4"}));
    }
    std::map<std::string, std::string> written;
    ASSERT_TRUE(read_config(written, dir.file("k.ini").c_str()));
    EXPECT_EQ(written["qorvkey"], FakeSignupServer::kKey);
    EXPECT_EQ(written["receiver"], "beast-tcp");
    EXPECT_EQ(written["host"], "127.0.0.1:" + std::to_string(source));
    EXPECT_EQ(written["bs"], "yes");

    const testing_support::ProgramPorts ports;
    ASSERT_TRUE(ports.ok());
    const uint16_t bs = ports.bs.port();
    // Set while no other thread of this test runs; only the child reads it.
    ::setenv("KESTRAD_TEST_PORTS", ports.value().c_str(), 1);
    Child kestrad({KESTRAD_BIN, "--offline=yes", "--config-file=" + dir.file("k.ini"),
                   "--monitor-file=" + dir.file("status.txt")});
    ::unsetenv("KESTRAD_TEST_PORTS");

    int fd = -1;
    ASSERT_TRUE(kestrad.wait_until([&] { return (fd = testing_support::http_connect(bs)) >= 0; },
                                   std::chrono::milliseconds(30000)))
        << kestrad.output();
    std::set<std::string> wanted;
    for (const auto& a : fleet) wanted.insert(hex6(a.icao));
    std::set<std::string> seen = read_addresses(fd, wanted);
    ::close(fd);
    for (const std::string& w : wanted) EXPECT_TRUE(seen.count(w)) << w << " not on the bs output";

    kestrad.signal(SIGTERM);
    EXPECT_EQ(exit_code(kestrad.wait_exit(std::chrono::milliseconds(30000))), 0) << kestrad.output();
}

}  // namespace
