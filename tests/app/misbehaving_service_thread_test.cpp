// The whole program online against a service whose servers all misbehave at
// once: the feed server and the TCP MLAT server stop reading once they have
// logged the station in and registered it (the MLAT server also answers the
// first seen list with requests for every aircraft, so frames flow; their
// receive windows are tiny, so the station's sends soon find no room), and
// the statistics host answers every upload with megabytes of error lines.
// None of them may hold the receiver pipeline, flood the log or delay a
// stop: decoding goes on for a "bs" client, the log grows by less than 1 MB a
// minute, and SIGTERM ends the program with status 0 within 5 s. A
// configuration host that trickles its reply may not delay a stop either.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/fleet_source.h"
#include "fakes/fake_feed_server.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_mlat_server.h"
#include "support/http_client.h"
#include "support/test_support.h"

using testing_support::Child;
using testing_support::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

double seconds_since(steady_clock::time_point t) {
    return std::chrono::duration<double>(steady_clock::now() - t).count();
}

long long file_size(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// The last `n` bytes of a file, for a failure message.
std::string file_tail(const std::string& path, size_t n) {
    const std::string all = testing_support::read_file(path);
    return all.size() <= n ? all : "..." + all.substr(all.size() - n);
}

// A "bs" client connection, read on its own thread, noting when each chunk
// came.
class BsClient {
public:
    explicit BsClient(int fd) : fd_(fd) {
        thread_ = std::thread([this] { run(); });
    }
    ~BsClient() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Bytes that arrived in [from, to).
    size_t bytes_between(steady_clock::time_point from, steady_clock::time_point to) {
        std::lock_guard<std::mutex> g(mu_);
        size_t n = 0;
        for (const auto& c : chunks_)
            if (c.first >= from && c.first < to) n += c.second;
        return n;
    }

private:
    void run() {
        char buf[16384];
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return;
            std::lock_guard<std::mutex> g(mu_);
            chunks_.emplace_back(steady_clock::now(), static_cast<size_t>(n));
        }
    }

    const int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::pair<steady_clock::time_point, size_t>> chunks_;
    std::thread thread_;
};

// Megabytes of error lines in one "200 OK" reply.
std::string flood_reply() {
    std::string body;
    const std::string line = "ERR upload refused, the station is not known to this host\n";
    while (body.size() < (4u << 20)) body += line;
    return FakeHttpServer::ok(body);
}

constexpr double kFleetLat = 51.5, kFleetLon = 4.5;

class MisbehavingService : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* v :
             {"QORVAUTHIP", "QORVAUTHPORT", "KESTRAD_TEST_CLOCK_WAIT", "KESTRAD_TEST_STATS", "KESTRAD_TEST_PORTS"})
            ::unsetenv(v);
    }

    // The configuration that names the stand-ins.
    static std::string document(const std::string& feed_host, uint16_t feed_port, const std::string& mlat_host,
                                uint16_t mlat_port) {
        return "{\"result\":\"success\",\"feed\":{\"interval\":\"1\",\"server\":\"" + feed_host +
               "\",\"port\":\"" + std::to_string(feed_port) +
               "\",\"protocol\":\"tcp\",\"extended-mode-s\":\"1\",\"skey\":\"S\",\"full_id\":\"4600000746444445\","
               "\"stats\":\"1\",\"feed_id\":\"stats-key\",\"latitude\":\"51.5\",\"longitude\":\"4.5\","
               "\"altitude\":\"120\"},\"mlat\":{\"enabled\":\"1\",\"server\":\"" +
               mlat_host + "\",\"server-port\":\"" + std::to_string(mlat_port) +
               "\",\"mode\":\"tcp\",\"alias\":\"STALL\"}}";
    }

    // The environment a child inherits, set before it starts: the
    // configuration host, and no pause in the start-up clock wait, whose
    // synchronisations fail at once (an "--offline" argument).
    static void point_at(uint16_t configuration_port) {
        ::setenv("QORVAUTHIP", "127.0.0.1", 1);
        ::setenv("QORVAUTHPORT", std::to_string(configuration_port).c_str(), 1);
        ::setenv("KESTRAD_TEST_CLOCK_WAIT", "0", 1);
    }

    // Sends SIGTERM and waits, well past the bound, for the exit: its
    // status (-1: still running, then killed) and how long it took.
    static std::pair<int, double> stop(Child& k) {
        k.signal(SIGTERM);
        const steady_clock::time_point t = steady_clock::now();
        const int status = k.wait_exit(milliseconds(15000));
        return {status, seconds_since(t)};
    }

    std::vector<std::string> online_args(const std::vector<std::string>& more) const {
        std::vector<std::string> a = {KESTRAD_BIN,
                                      "--offline=no",
                                      "--qorvkey=KEY0123456",
                                      "--dns-mode=ping",
                                      "--httpd=no",
                                      "--config-file=" + dir_.file("k.ini"),
                                      "--monitor-file=" + dir_.file("status.txt")};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    TempDir dir_;
};

}  // namespace

TEST_F(MisbehavingService, StalledServersAndAFloodingHostHoldNeitherTheOutputsNorTheLogNorAStop) {
    e2e::BeastSource::options_t o;
    o.lat = kFleetLat;
    o.lon = kFleetLon;
    o.aircraft = 80;
    e2e::BeastSource source(o);
    ASSERT_NE(source.port(), 0);
    std::vector<uint32_t> fleet;
    for (const auto& a : source.truth()) fleet.push_back(a.icao);

    fake_feed_script_t script;
    script.stall_after_login = true;
    FakeFeedServer feed(script);
    ASSERT_TRUE(feed.ok());
    FakeMlatServer mlat(FakeMlatServer::after_registration::stop_reading);
    ASSERT_TRUE(mlat.ok());
    mlat.set_requests(fleet);
    const std::string flood = flood_reply();
    FakeHttpServer stats([&](const std::string&) { return FakeHttpServer::reply_t{flood, true}; });
    FakeHttpServer configuration(FakeHttpServer::ok(document(feed.host(), feed.port(), mlat.host(), mlat.port())));
    const testing_support::ReservedPort reserved_bs;
    const uint16_t bs_port = reserved_bs.port();
    ASSERT_NE(bs_port, 0);

    dir_.write("k.ini", "");
    const std::string log = dir_.file("kestrad.log");
    point_at(configuration.port());
    ::setenv("KESTRAD_TEST_STATS", (std::to_string(stats.port()) + ",2").c_str(), 1);
    ::setenv("KESTRAD_TEST_PORTS", (",," + std::to_string(bs_port)).c_str(), 1);
    const steady_clock::time_point started = steady_clock::now();
    Child k(online_args({"--mlat=yes", "--mlat-without-gps=yes", "--hwaddr=02:4B:45:53:54:52", "--bs=yes",
                         "--bind-interface=127.0.0.1", "--receiver=beast-tcp",
                         "--host=127.0.0.1:" + std::to_string(source.port()), "--log-base=" + dir_.file("kestrad"),
                         "--log-rotate=1", "--quiet"}));
    k.watch_log(log);
    // The "bs" server comes up before the start-up clock wait.
    int fd = -1;
    ASSERT_TRUE(k.wait_until([&] { return (fd = testing_support::http_connect(bs_port)) >= 0; }, milliseconds(30000)))
        << file_tail(log, 4000) << k.output();
    BsClient bs(fd);

    // Logged in, registered, asked for frames and uploading: every stand-in
    // has begun to misbehave. The start-up clock wait comes first.
    ASSERT_TRUE(k.wait_until(
        [&] { return feed.stalled() >= 1 && mlat.stalled() >= 1 && !stats.requests().empty(); }, milliseconds(150000)))
        << "feed stalled " << feed.stalled() << ", MLAT stalled " << mlat.stalled() << ", uploads "
        << stats.requests().size() << "\n"
        << file_tail(log, 4000) << k.output();
    const steady_clock::time_point engaged = steady_clock::now();

    // Three 10-s windows, each with output for the "bs" client. The
    // station's send buffers towards the stalled servers fill within the
    // first of them.
    for (int w = 0; w < 3; ++w) {
        const steady_clock::time_point from = engaged + seconds(10 * w), to = from + seconds(10);
        // The observation period itself, not a synchronisation.
        std::this_thread::sleep_until(to);
        EXPECT_GT(bs.bytes_between(from, to), 0u)
            << "no \"bs\" output in window " << w + 1 << ", " << seconds_since(started) << " s after the start";
    }
    // The stalled connections took what their windows hold: the station met
    // the stalls for real.
    EXPECT_GT(feed.most_unread(), 0u);
    EXPECT_GT(mlat.most_unread(), 0u);

    const std::pair<int, double> end = stop(k);
    EXPECT_EQ(exit_code(end.first), 0) << "status " << end.first << "\n" << file_tail(log, 4000);
    EXPECT_LE(end.second, 5.0 * testing_support::slow_factor()) << "seconds from SIGTERM to the exit";
    EXPECT_NE(file_tail(log, 4000).find("[main][i]Terminated successfully\n"), std::string::npos);

    // Less than 1 MB a minute over the whole run.
    const double minutes = seconds_since(started) / 60;
    const long long grown = file_size(log);
    EXPECT_LT(static_cast<double>(grown), minutes * 1000000) << grown << " bytes in " << minutes * 60 << " s";
}

TEST_F(MisbehavingService, AStopDuringATrickledConfigurationDownloadEndsTheProgramWithinTwoSeconds) {
    FakeHttpServer configuration([](const std::string&) {
        FakeHttpServer::reply_t r;
        r.bytes = FakeHttpServer::ok(document("127.0.0.1", 1, "127.0.0.1", 1));
        r.pace = milliseconds(1000);
        return r;
    });
    dir_.write("k.ini", "");
    point_at(configuration.port());
    Child k(online_args({"--mlat=no", "--bs=no"}));

    // The download has begun: its reply is on its way, a byte a second.
    ASSERT_TRUE(testing_support::wait_until([&] { return configuration.sent_bytes() >= 3; }, milliseconds(150000)))
        << k.output();
    const std::pair<int, double> end = stop(k);
    EXPECT_EQ(exit_code(end.first), 0) << "status " << end.first << "\n" << k.output();
    EXPECT_LE(end.second, 2.0 * testing_support::slow_factor()) << "seconds from SIGTERM to the exit";
    EXPECT_NE(k.output().find("[main][i]Terminated successfully\n"), std::string::npos) << k.output();
}
