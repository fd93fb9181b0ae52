// From receiver frames to the statistics endpoint and back: a generated
// fleet goes through the master thread and the real feed hook; the wire
// records of each handed-over list go to the statistics collector as the
// list upload hands them; the statistics thread posts the collection to a
// stand-in endpoint; and the posted body, read by the report, is the fleet.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "fakes/fake_http_server.h"
#include "master_fixture.h"
#include "service/feed_fixture.h"
#include "service/stats_gate.h"
#include "service/stats_report_fixture.h"

using namespace master_test;
using stats_test::StatsGate;

namespace {

struct sample_t {
    double lat, lon;
    int altitude_ft;
};

using stats_test::g_seen_points;
using stats_test::seen_point_t;

class MasterStats : public feed_test::FeedFixture {
protected:
    void SetUp() override {
        feed_test::FeedFixture::SetUp();
        stats_reset_state(true);
        reset_stats_hooks();
    }
    void TearDown() override {
        gate_.stop_thread();
        stats_reset_state(false);
        reset_stats_hooks();
        feed_test::FeedFixture::TearDown();
    }
    StatsGate gate_;
};

TEST_F(MasterStats, TheUploadedBodyReportsTheFleetOnItsTracks) {
    FakeHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nOK\n");
    gate_.use(server.port());
    constexpr int kInterval = 60;
    stats_configure(nullptr, nullptr, kInterval, "feed-42", 'F');
    testing::internal::CaptureStdout();
    stats_start();
    ASSERT_TRUE(stats_started());

    Harness h(feed_config());

    const std::vector<trafficgen::Aircraft> start = trafficgen::make_fleet(25, 11, 50.0, 8.0, 120);
    trafficgen::Simulator sim(start, 7);
    const int64_t base = 1700000000;
    std::map<uint32_t, std::vector<sample_t>> tracks;
    std::vector<trafficgen::Frame> frames;
    size_t handed = 0;
    for (int step = 0; step < 120; ++step) {
        frames.clear();
        sim.step(0.5, frames);
        rec().clock = base + static_cast<int64_t>(sim.now());
        for (const auto& f : frames) h.feed(generated(f, base));
        for (const auto& a : sim.fleet()) tracks[a.icao].push_back({a.lat, a.lon, a.altitude_ft});
        feed_test::Pins::mono_ns += 500000000;

        feed_ac_map* list = feed_ready_list();
        if (list == nullptr) continue;
        // As the list upload hands a sent batch over: the 32-byte wire
        // records one after another.
        std::string batch;
        for (const auto& kv : *list) batch.append(reinterpret_cast<const char*>(kv.second.bytes), 32);
        stats_add_positions(batch.data(), static_cast<int>(list->size()));
        handed += list->size();
        feed_list_clear(list);
        feed_list_sent(static_cast<uint32_t>(batch.size() / 32));
    }
    ASSERT_GT(handed, 0u);
    EXPECT_EQ(server.connections(), 0);  // not before the interval

    gate_.grant(kInterval);
    ASSERT_TRUE(testing_support::wait_until([&] { return server.requests().size() == 1 && gate_.held(); }));
    gate_.stop_thread();
    testing::internal::GetCapturedStdout();

    const std::string raw = server.requests()[0];
    const size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string body = raw.substr(head_end + 4);
    EXPECT_NE(raw.find("&i3=" + stats_test::sha1_hex(body) + "&"), std::string::npos);

    testing_support::TempDir dir;
    dir.write("stats.bin", body);
    const std::string path = dir.file("stats.bin");
    const unsigned options = kStatsAircraft | kStatsPoints | kStatsAircraftTotals;

    // Text: one aircraft line per address of the fleet, in address order.
    char* out = nullptr;
    size_t size = 0;
    FILE* o = open_memstream(&out, &size);
    FILE* e = std::tmpfile();
    g_seen_points.clear();
    const int text_result =
        stats_report_to(o, e, path.c_str(), 0, options | kStatsCallback, 0, 0, 0, stats_test::collect_point, 0);
    std::fclose(o);
    std::fclose(e);
    const std::string text(out, size);
    std::free(out);
    EXPECT_EQ(text_result, static_cast<int>(body.size()));
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    size_t i = 0;
    for (const auto& kv : tracks) {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "A,%06X,", static_cast<unsigned>(kv.first));
        ASSERT_LT(i, lines.size());
        EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
        ++i;
    }
    ASSERT_LT(i, lines.size());
    EXPECT_EQ(lines[i], "ACS," + std::to_string(tracks.size()));

    // Every point lies on its aircraft's track within one quantisation step.
    ASSERT_FALSE(g_seen_points.empty());
    std::map<uint32_t, int> points_per_aircraft;
    for (const seen_point_t& p : g_seen_points) {
        SCOPED_TRACE(testing::Message() << std::hex << p.address << std::dec << " " << p.lat << "," << p.lon);
        auto t = tracks.find(p.address);
        ASSERT_NE(t, tracks.end());
        bool on_track = false;
        for (const sample_t& s : t->second) {
            if (std::fabs(s.lat - p.lat) <= kStatsLatUnit && std::fabs(s.lon - p.lon) <= kStatsLonUnit &&
                p.feet == static_cast<uint32_t>(s.altitude_ft / 500 * 500)) {
                on_track = true;
                break;
            }
        }
        EXPECT_TRUE(on_track);
        ++points_per_aircraft[p.address];
    }
    // A simulated minute moves every aircraft by several units: each has
    // earlier positions besides its current one.
    EXPECT_EQ(points_per_aircraft.size(), tracks.size());
    for (const auto& kv : points_per_aircraft) EXPECT_GE(kv.second, 2) << std::hex << kv.first;

    // JSON: the same fleet, totals per address.
    out = nullptr;
    o = open_memstream(&out, &size);
    e = std::tmpfile();
    const int json_result = stats_report_to(o, e, path.c_str(), 0, options, 0, 0, 1, nullptr, 0);
    std::fclose(o);
    std::fclose(e);
    const std::string json(out, size);
    std::free(out);
    EXPECT_EQ(json_result, static_cast<int>(body.size()));
    ASSERT_TRUE(testing_support::JsonCheck::valid(json));
    cjson doc;
    ASSERT_EQ(doc.parse(json.c_str()), 1);
    std::vector<cjsonnode*> snaps = stats_test::children(doc.node("aircraft"));
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(stats_test::children(snaps[0]->node("ac")).size(), tracks.size());
    std::vector<cjsonnode*> totals = stats_test::children(doc.node("ac_stats"));
    ASSERT_EQ(totals.size(), tracks.size());
    i = 0;
    for (const auto& kv : tracks) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%06X", static_cast<unsigned>(kv.first));
        EXPECT_EQ(std::string(totals[i]->name), hex);
        EXPECT_EQ(std::stoi(stats_test::text_of(totals[i])), points_per_aircraft[kv.first] - 1);
        ++i;
    }
}

}  // namespace
