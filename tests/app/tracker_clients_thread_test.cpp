// The SPOT and Solar Impulse clients against scripted stand-in services,
// their waits advancing pinned clocks; and the fetches of every special
// client against a service that trickles its reply.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/special_clients.h"
#include "app/tracker_clients.h"
#include "fakes/stalling_peer.h"
#include "special_clock.h"

using namespace flarm_test;
using namespace special_test;

namespace {

// A SPOT-style reply with one EXTREME-TRACK message at the given Unix time and position, printed
// with seven decimals.
std::string spot_document(int64_t time, double lat, double lon) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "{\"response\":{\"feedMessageResponse\":{\"count\":1,\"messages\":{\"message\":["
                  "{\"messageType\":\"EXTREME-TRACK\",\"unixTime\":%lld,\"latitude\":%.7f,\"longitude\":%.7f}]}}}}",
                  static_cast<long long>(time), lat, lon);
    return text;
}

// A Solar Impulse-style reply in which every field is a string. The altitude text is passed as
// given, so tests can send "0" or "70000".
std::string solar_document(int64_t time, double lat, double lon, const char* altitude) {
    char text[200];
    std::snprintf(text, sizeof text, "{\"TIME\":\"%lld\",\"LA\":\"%.7f\",\"LO\":\"%.7f\",\"A\":\"%s\"}",
                  static_cast<long long>(time), lat, lon, altitude);
    return text;
}

// The search resumes one past each match, so overlapping occurrences count too.
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// One nautical mile north: a report one kMile away after 60 s implies 60 kt.
constexpr double kMile = 1.0 / 60.0;  // of latitude, in degrees

// One observed put of the tracked record: its seconds after kStart, its latitude and a copy of the
// whole record.
struct Step {
    int64_t at;  // seconds after the start
    float lat;
    feed_ac_record record;
};

}  // namespace

class TrackerClient : public SpecialFixture {
protected:
    // Notes every new put of the tracked record (its last-seen time moves)
    // after the wait step that follows it.
    void watch(uint32_t address) {
        // Runs after every wait step of the pinned clock. The last-seen stamp at byte 36 is
        // compared in full (64 bits), so each put is noted once however many steps pass before the
        // next. The stamp's low 32 bits give its seconds, and the latitude is the float at byte 6.
        Clock::on_step = [this, address] {
            feed_ac_record r;
            // Nothing is noted until the client has put a record for this address.
            if (!master_record(address, &r)) return;
            const uint64_t seen = get_le64(r.bytes + 36);
            if (seen == last_seen_) return;
            last_seen_ = seen;
            steps_.push_back({static_cast<int64_t>(get_le32(r.bytes + 36)) - kStart, get_le_float(r.bytes + 6), r});
        };
    }
    tracker_options_t options(const FakeHttpServer& server) const {
        tracker_options_t o;
        o.port = server.port();
        o.fetch.connect_timeout_s = 5;
        return o;
    }
    std::string url_ = "http://127.0.0.1/feed";
    std::vector<Step> steps_;
    uint64_t last_seen_ = 0;
};

TEST_F(TrackerClient, SpotReplaysEachReportInTenSecondSteps) {
    const double lat0 = 47.0, lon = 8.0;
    // 200 s: 15 steps over 150 s; 30 s later: 3 steps, then 120 s of
    // waiting; 400 s later: a new start.
    Script script({ok(spot_document(kStart, lat0, lon)), ok(spot_document(kStart + 200, lat0 + 3 * kMile, lon)),
                   ok(spot_document(kStart + 230, lat0 + 3.5 * kMile, lon)),
                   ok(spot_document(kStart + 630, lat0 + 10 * kMile, lon))});
    FakeHttpServer server(script.responder());
    watch(0x4B1234);
    const std::string out = run_to_end([&] { return spot_client(url_.c_str(), 0x4B1234, 5000, options(server)); });

    // Every fetch comes 150 s after the one before: after a 150 s simulation, after a wait, or
    // after 30 s of simulation plus 120 s of waiting.
    EXPECT_EQ(script.times(), (std::vector<int64_t>{0, 150, 300, 450, 600}));
    // The first request asks from kStart, the pinned start in seconds.
    EXPECT_EQ(script.lines()[0], "GET /feed?t=" + std::to_string(kStart) + " HTTP/1.1");
    // 15 steps of 10 s for the 150 s simulation and 3 for the 30 s one.
    ASSERT_EQ(steps_.size(), 18u);
    for (size_t i = 0; i < steps_.size(); ++i) {
        SCOPED_TRACE(i);
        const bool first = i < 15;
        // k is the seconds into the current simulation: steps 0..14 start at 150 and steps 15..17
        // at 300.
        const int64_t k = first ? static_cast<int64_t>(i) * 10 : static_cast<int64_t>(i - 15) * 10;
        EXPECT_EQ(steps_[i].at, first ? 150 + k : 300 + k);
        const double from = first ? lat0 : lat0 + 3 * kMile;
        const double to = first ? lat0 + 3 * kMile : lat0 + 3.5 * kMile;
        const double span = first ? 150 : 30;
        // The position moves linearly from the previous report to the new one over the simulated
        // span, not over the 200 s between reports. At k = 75 of the first span the latitude is
        // lat0 + 1.5 miles.
        EXPECT_NEAR(steps_[i].lat, from * (span - k) / span + to * k / span, 1e-4);
        const feed_ac_record& r = steps_[i].record;
        EXPECT_EQ(text(r, feed_layout::kCallsign, 8), "SEAMO");
        EXPECT_EQ(r.identity(), 0x4B1234u);
        EXPECT_EQ(r.u16(feed_layout::kAltitude), 7000);
        EXPECT_EQ(r.bytes[88], 1);
        // Flying due north, so the track bits read 0.
        EXPECT_EQ(r.flags() & feed_layout::kFlagTrackMask, 0);
    }
    const int speed_first = steps_[0].record.u16(feed_layout::kGroundSpeed);
    const int speed_second = steps_[15].record.u16(feed_layout::kGroundSpeed);
    EXPECT_NEAR(speed_first, 54, 1);   // 3 nm in 200 s
    EXPECT_NEAR(speed_second, 60, 1);  // half a mile in 30 s
    EXPECT_EQ(count(out, "[i]SPOT client started\n"), 1u);
    // Two initial updates: the first document, and the one 400 s later that starts over.
    EXPECT_EQ(count(out, "[i]Initial update, waiting 150 seconds for next point\n"), 2u) << out;
    // The log line carries the simulated span and the same speed as the record.
    EXPECT_EQ(count(out, "[i]New update, simulating for 150 seconds, spd " + std::to_string(speed_first) +
                             " kt, trk 0 deg\n"),
              1u)
        << out;
    EXPECT_EQ(count(out, "[i]New update, simulating for 30 seconds, spd " + std::to_string(speed_second) +
                             " kt, trk 0 deg\n"),
              1u)
        << out;
}

TEST_F(TrackerClient, SpotSpeedTrackAndIdentity) {
    struct Case {
        const char* legend;
        uint32_t address;
        int32_t altitude;
        double dlat, dlon;  // miles
        uint16_t speed;
        uint16_t track;
        uint16_t altitude_code;
        bool units25;
    };
    // Each case sends one report and then another 60 s later, starting from 0,0. Ten miles in a
    // minute is 600 kt, stored as 110. One mile east at the equator is 60 kt on track 90. An
    // address above 24 bits sets the 32-bit identity flag.
    const std::vector<Case> cases = {
        {"a mile in a minute", 0x4B1234, 5000, 1, 0, 60, 0, 7000, false},
        {"ten miles in a minute: capped", 0x4B1234, 5000, 10, 0, 110, 0, 7000, false},
        {"eastwards, 32-bit identity, high altitude", 0x81000001, 70000, 0, 1, 60, 90, 2800, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.legend);
        // Each case starts from empty feed lists, no noted puts and the pinned clock back at
        // kStart, so no case sees another's record.
        feed_lists_reset();
        steps_.clear();
        last_seen_ = 0;
        Clock::now_us = kStart * 1000000;
        Script script({ok(spot_document(kStart, 0.0, 0.0)),
                       ok(spot_document(kStart + 60, k.dlat * kMile, k.dlon * kMile))});
        FakeHttpServer server(script.responder());
        watch(k.address);
        run_to_end([&] { return spot_client(url_.c_str(), k.address, k.altitude, options(server)); });
        // 60 s between reports gives six 10 s steps; the last step carries the final speed and
        // track.
        ASSERT_EQ(steps_.size(), 6u);
        const feed_ac_record& r = steps_.back().record;
        EXPECT_EQ(r.u16(feed_layout::kGroundSpeed), k.speed);
        EXPECT_EQ(r.flags() & feed_layout::kFlagTrackMask, k.track);
        EXPECT_EQ(r.identity(), k.address);
        EXPECT_EQ((r.flags() & feed_layout::kFlagIdentity32) != 0, k.address > 0xFFFFFF);
        EXPECT_EQ(r.u16(feed_layout::kAltitude), k.altitude_code);
        EXPECT_EQ((r.flags() & feed_layout::kFlagAltitude25) != 0, k.units25);
        EXPECT_EQ(r.u16(feed_layout::kSquawk), 0);
    }
}

TEST_F(TrackerClient, SpotErrorsWaitAndStartOver) {
    // A 404, a truncated document, a document without the expected members, and one whose report
    // is 500 s older than the start.
    Script script({not_found(), ok("{\"response\":"), ok("{\"response\":{}}"),
                   ok(spot_document(kStart - 500, 47.0, 8.0))});
    FakeHttpServer server(script.responder());
    const std::string out = run_to_end([&] { return spot_client(url_.c_str(), 0x4B1234, 5000, options(server)); });
    // Each failed fetch waits 150 s; the stale report waits 120 s (450 + 120 = 570).
    EXPECT_EQ(script.times(), (std::vector<int64_t>{0, 150, 300, 450, 570}));
    EXPECT_EQ(count(out, "[e]No data available!\n"), 2u) << out;
    EXPECT_EQ(count(out, "[e]Could not parse JSON\n"), 1u) << out;
    EXPECT_EQ(count(out, "[e]Incorrect JSON structure\n"), 1u) << out;
    EXPECT_EQ(count(out, "[w]No update, waiting 120 seconds\n"), 1u) << out;
    // None of the replies puts a record.
    EXPECT_TRUE(feed_master_map()->empty());
}

TEST_F(TrackerClient, SolarFeedsEachNewPositionDocument) {
    std::vector<feed_ac_record> seen;  // the record as each request finds it
    // Runs before each reply, so entry i shows the effect of replies 0..i-1. 0xEE in byte 0 marks
    // that master_record found nothing.
    auto snapshot = [&seen] {
        feed_ac_record r;
        r.bytes[0] = 0xEE;  // no record yet
        master_record(0x4B1234, &r);
        seen.push_back(r);
    };
    const double lat = 46.5, lon = 6.6;
    std::vector<Script::Step> steps = {
        ok(solar_document(1000, lat, lon, "70000")),
        ok(solar_document(1000, lat + kMile, lon, "5000")),  // the same time again
        ok(solar_document(1060, lat + 1.001 * kMile, lon, "0")),
        ok(solar_document(1120, lat + 2.002 * kMile, lon, "5000")),
        ok(solar_document(1180, 91.0, lon, "5000")),
        not_found(true),
    };
    for (Script::Step& s : steps) s.before = snapshot;
    Script script(steps);
    FakeHttpServer server(script.responder());
    const std::string out = run_to_end([&] { return solar_client(url_.c_str(), 0x4B1234, options(server)); });

    // Requests come every 15 s.
    EXPECT_EQ(script.times(), (std::vector<int64_t>{0, 15, 30, 45, 60, 75}));
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].bytes[0], 0xEE);
    struct Expect {
        const char* legend;
        size_t index;
        uint16_t altitude_code;
        uint16_t speed;
        float lat;
    } expect[] = {
        {"60000 ft at most", 1, 62000, 0, static_cast<float>(lat)},
        {"a repeated time feeds nothing", 2, 62000, 0, static_cast<float>(lat)},
        {"on the ground: speed 0", 3, 2000, 0, static_cast<float>(lat + 1.001 * kMile)},
        {"a mile in a minute", 4, 7000, 60, static_cast<float>(lat + 2.002 * kMile)},
        {"a latitude of 91 feeds nothing", 5, 7000, 60, static_cast<float>(lat + 2.002 * kMile)},
    };
    // Entry 1 reflects the first reply, with 70000 ft capped to 60000 (code 62000). A repeated
    // time or a latitude of 91 changes nothing. At 0 ft the speed stays 0 although the position
    // moved; 0 ft gives code 2000 and 5000 ft gives 7000.
    for (const Expect& e : expect) {
        SCOPED_TRACE(e.legend);
        const feed_ac_record& r = seen[e.index];
        EXPECT_EQ(r.u16(feed_layout::kAltitude), e.altitude_code);
        // No Solar altitude sets the 25-unit flag, not even the 70000 ft request.
        EXPECT_EQ(r.flags() & feed_layout::kFlagAltitude25, 0);
        EXPECT_EQ(r.u16(feed_layout::kGroundSpeed), e.speed);
        EXPECT_FLOAT_EQ(get_le_float(r.bytes + 6), e.lat);
        EXPECT_EQ(text(r, feed_layout::kCallsign, 8), "SOLAR2");
        EXPECT_EQ(r.identity(), 0x4B1234u);
        EXPECT_EQ(r.bytes[88], 1);
    }
    // The repeated time left the last-seen stamp untouched.
    EXPECT_EQ(get_le64(seen[1].bytes + 36), get_le64(seen[2].bytes + 36));
    EXPECT_EQ(count(out, "[i]SOLAR Impulse client started\n"), 1u);
    EXPECT_EQ(count(out, "[i]New update\n"), 3u) << out;
    EXPECT_EQ(count(out, "[w]No update, waiting 15 seconds\n"), 3u) << out;
    EXPECT_EQ(count(out, "[e]No data available!\n"), 1u) << out;
}

// A service that trickles its reply keeps a client inside one fetch, each
// byte well within the read time-out: the feed's stop reaches the fetch and
// ends the client within a second.
TEST_F(TrackerClient, AStopEndsAFetchThatTrickles) {
    struct row_t {
        const char* legend;
        std::function<int(uint16_t port)> client;
    };
    // The head promises 100000 bytes, so the client stays in its body read for as long as the peer
    // trickles.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    const std::string url = url_;
    // Each row runs one client whose fetch goes to the stalling peer. The FLARM client gets a
    // nonexistent file and sends its address-database request to the peer's port.
    for (const row_t& row : std::vector<row_t>{
             {"SPOT", [&url](uint16_t port) {
                  tracker_options_t o;
                  o.port = port;
                  return spot_client(url.c_str(), 0x4B1234, 5000, o);
              }},
             {"Solar Impulse", [&url](uint16_t port) {
                  tracker_options_t o;
                  o.port = port;
                  return solar_client(url.c_str(), 0x4B1234, o);
              }},
             {"FLARM, its database", [](uint16_t port) {
                  flarm_options_t o;
                  o.bind_address = "127.0.0.1";
                  o.db_port = port;
                  o.receive_wait_ms = 50;
                  return flarm_client(0, "/nonexistent/ogn.csv", nullptr, nullptr, o);
              }},
         }) {
        SCOPED_TRACE(row.legend);
        feed_lists_reset();
        setting("flarm-addr-db", "http://127.0.0.1/flarm-icao.php");
        auto peer = std::make_unique<StallingPeer>([&head](StallingPeer::conn_t& c) {
            // For each connection the peer reads the request head, sends the reply head, then
            // trickles the body.
            if (c.read_until("\r\n\r\n") && c.send(head)) c.trickle(std::string(100000, 'x'), 50);
        });
        ASSERT_TRUE(peer->ok());
        const uint16_t port = peer->port();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        {
            ClientThread client([&row, port] { return row.client(port); });
            // More than the head plus two bytes sent means the client is inside the body read, not
            // still connecting.
            EXPECT_TRUE(testing_support::wait_until([&] { return peer->sent() > head.size() + 2; }));
            const auto t0 = std::chrono::steady_clock::now();
            // t0 is taken just before the stop, so took measures only how long the stop takes to
            // reach the fetch.
            feed_stop();
            const bool in_time = testing_support::wait_until([&] { return client.done(); },
                                                             std::chrono::milliseconds(2000));
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            // The peer is dropped only when the stop missed, so the join does not depend on the
            // stop alone.
            if (!in_time) peer.reset();
            EXPECT_TRUE(client.join());
            EXPECT_TRUE(in_time) << "the stop did not reach the fetch";
            // The bound is two seconds, scaled for slow builds by slow_factor.
            EXPECT_LT(took, 2.0 * testing_support::slow_factor());
        }
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
    }
}
