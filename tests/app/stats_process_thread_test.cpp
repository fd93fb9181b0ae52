// kestrad online with its statistics uploader: the downloaded feed
// configuration enables it, the feed session hands it what it sends, and
// KESTRAD_TEST_STATS points its uploads at a stand-in endpoint with a short
// interval. The posted bodies, read back by the report, carry the generated
// fleet on its tracks; a stop while an upload backs off ends the program
// with status 0 and no further try.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "generator_process.h"
#include "fakes/fake_feed_server.h"
#include "fakes/fake_http_server.h"
#include "foundation/util.h"
#include "service/stats_report_fixture.h"
#include "support/test_support.h"
#include "trafficgen/trafficgen.h"

using testing_support::Child;

namespace {

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

constexpr size_t kFleet = 8;
constexpr uint32_t kSeed = 13;
constexpr double kLat = 47.0, kLon = 11.0, kRadiusNm = 50;
constexpr int kUploadSeconds = 4;
const char kStatsKey[] = "stats-key-7";

// The body of a posted request.
std::string body_of(const std::string& request) {
    const size_t at = request.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : request.substr(at + 4);
}

class StatsProcess : public stats_test::StatsReport {
protected:
    // The points of one posted body as the report reads them.
    std::vector<stats_test::seen_point_t> points_of(const std::string& body) {
        stats_test::g_seen_points.clear();
        const stats_test::report_run_t r = run(file(body), 0, kStatsAircraft | kStatsPoints | kStatsCallback, false,
                                               0, 0, stats_test::collect_point);
        EXPECT_EQ(r.result, static_cast<int>(body.size())) << r.err;
        return stats_test::g_seen_points;
    }
};

}  // namespace

TEST_F(StatsProcess, UploadsCarryTheFleetAndAStopDuringTheBackOffEndsTheProgram) {
    FakeFeedServer feed;
    ASSERT_TRUE(feed.ok());
    const std::string document =
        "{\"result\":\"success\",\"feed\":{\"interval\":\"1\",\"server\":\"127.0.0.1\",\"port\":\"" +
        std::to_string(feed.port()) +
        "\",\"protocol\":\"tcp\",\"skey\":\"S\",\"full_id\":\"4600000746444445\",\"stats\":\"1\",\"feed_id\":\"" +
        kStatsKey + "\"}}";
    FakeHttpServer configuration(FakeHttpServer::ok(document));
    // "OK" until the test has what it needs, then "ERR": the uploader
    // backs off.
    std::atomic<bool> refuse{false};
    FakeHttpServer endpoint([&](const std::string&) {
        return FakeHttpServer::reply_t{FakeHttpServer::ok(refuse ? "ERR\n" : "OK\n"), true};
    });

    dir_.write("k.ini", "mlat=no\n");
    GeneratorProcess gen(kFleet, kSeed, kLat, kLon, kRadiusNm);
    ASSERT_NE(gen.port(), 0) << gen.output();

    setenv("QORVAUTHIP", "127.0.0.1", 1);
    setenv("QORVAUTHPORT", std::to_string(configuration.port()).c_str(), 1);
    setenv("KESTRAD_TEST_STATS", (std::to_string(endpoint.port()) + "," + std::to_string(kUploadSeconds)).c_str(), 1);
    setenv("KESTRAD_TEST_CLOCK_WAIT", "0", 1);
    Child k({KESTRAD_BIN, "--offline=no", "--qorvkey=KEY0123456", "--mlat=no", "--dns-mode=ping", "--bs=no",
             "--httpd=no", "--receiver=beast-tcp", "--host=127.0.0.1:" + std::to_string(gen.port()),
             "--config-file=" + dir_.file("k.ini"), "--monitor-file=" + dir_.file("status.txt")});
    unsetenv("QORVAUTHIP");
    unsetenv("QORVAUTHPORT");
    unsetenv("KESTRAD_TEST_STATS");
    unsetenv("KESTRAD_TEST_CLOCK_WAIT");

    // The clock wait's passes (without their pause: a test hook), the
    // download and the login come first; then an upload every few seconds, until one holds the fleet.
    const auto fleet = trafficgen::make_fleet(kFleet, kSeed, kLat, kLon, kRadiusNm);
    std::string body;
    std::string request;
    std::vector<stats_test::seen_point_t> points;
    size_t read = 0;
    const bool whole_fleet = testing_support::wait_until(
        [&] {
            const auto requests = endpoint.requests();
            if (requests.size() == read) return false;
            read = requests.size();
            request = requests.back();
            body = body_of(request);
            points = points_of(body);
            std::set<uint32_t> seen;
            for (const stats_test::seen_point_t& p : points) seen.insert(p.address);
            for (const auto& a : fleet)
                if (seen.count(a.icao) == 0) return false;
            return true;
        },
        std::chrono::milliseconds(180000));
    const double elapsed = gen.elapsed();
    EXPECT_TRUE(whole_fleet) << endpoint.requests().size() << " uploads\n" << k.output();
    EXPECT_NE(k.output().find("[stats][w]Test hook KESTRAD_TEST_STATS"), std::string::npos) << k.output();

    // The request: the digest of the body it carries, the feed's key and
    // the letter of the station's identity.
    EXPECT_EQ(request.rfind("POST /new-stats/new-stats.php?i1=", 0), 0u) << request;
    EXPECT_NE(request.find("&i3=" + stats_test::sha1_hex(body) + "&"), std::string::npos) << request;
    EXPECT_NE(request.find("&i4=" + util::base64_encode(kStatsKey) + "&i5=F&v=3 "), std::string::npos) << request;

    // Every point lies where the generator flew that aircraft: straight
    // tracks since its start, sampled finely.
    trafficgen::Simulator truth(fleet, kSeed);
    std::map<uint32_t, std::vector<trafficgen::Aircraft>> tracks;
    std::vector<trafficgen::Frame> unused;
    for (double t = 0; t <= elapsed; t += 0.1) {
        for (const auto& a : truth.fleet()) tracks[a.icao].push_back(a);
        truth.step(0.1, unused);
    }
    for (const stats_test::seen_point_t& p : points) {
        SCOPED_TRACE(testing::Message() << std::hex << p.address << std::dec << " " << p.lat << "," << p.lon << "@"
                                        << p.feet);
        auto t = tracks.find(p.address);
        ASSERT_NE(t, tracks.end());
        bool on_track = false;
        for (const auto& s : t->second) {
            // The altitude of a point may come from a message a moment
            // apart from its position: one 500-ft band either way.
            if (std::fabs(s.lat - p.lat) <= kStatsLatUnit && std::fabs(s.lon - p.lon) <= kStatsLonUnit &&
                std::abs(static_cast<long>(p.feet) - s.altitude_ft / 500 * 500) <= 500) {
                on_track = true;
                break;
            }
        }
        EXPECT_TRUE(on_track);
    }

    // From now on the endpoint refuses: once the uploader has logged a
    // refusal it sleeps before its next try, and a stop then ends it.
    refuse = true;
    ASSERT_TRUE(k.wait_output("[stats][e]ERR\n", std::chrono::milliseconds(30000))) << k.output();
    const size_t posts = endpoint.requests().size();
    k.signal(SIGTERM);
    EXPECT_EQ(exit_code(k.wait_exit()), 0) << k.output();
    EXPECT_EQ(endpoint.requests().size(), posts);
    EXPECT_NE(k.output().find("[main][i]Terminated successfully\n"), std::string::npos) << k.output();
}
