// The special clients beside the receiver's feed: the master thread with
// the real feed hook on the global aircraft map and lock, fed a generated
// fleet, runs beside the FLARM client (stand-in sender, ICAO/FLARM server
// and OGN file), the SPOT client (stand-in tracker service) and a thread
// that plays the feed session. All of them write the master map and the
// upload lists; only the feed lock keeps them apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/special_clients.h"
#include "app/tracker_clients.h"
#include "pipeline/aircraft_map.h"
#include "pipeline/decoder.h"
#include "pipeline/master_fixture.h"
#include "pipeline/master_services.h"
#include "special_clock.h"

using namespace flarm_test;
using namespace special_test;

namespace {

constexpr uint32_t kTracked = 0x4BAAAA;

std::string spot_document(int64_t time, double lat) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "{\"response\":{\"feedMessageResponse\":{\"messages\":{\"message\":["
                  "{\"messageType\":\"EXTREME-TRACK\",\"unixTime\":%lld,\"latitude\":%.6f,\"longitude\":8.5}]}}}}",
                  static_cast<long long>(time), lat);
    return text;
}

}  // namespace

class SpecialFeedThread : public SpecialFixture {
protected:
    void SetUp() override {
        SpecialFixture::SetUp();
        clear_aircraft();
    }
    void TearDown() override {
        clear_aircraft();
        SpecialFixture::TearDown();
    }
    static void clear_aircraft() {
        csync_guard g(g_aircraft_map_lock);
        g_aircraft_map.clear();
        g_confirmation_map.clear();
    }
};

TEST_F(SpecialFeedThread, FleetGlidersAndTrackerReachTheSession) {
    const testing_support::ReservedPort reserved_flarm;  // the FLARM client binds it itself
    ASSERT_NE(reserved_flarm.port(), 0);

    // The master thread, wired as the program wires it to the feed.
    std::atomic<uint8_t> master_running{1};
    const master_config_t cfg = master_test::feed_hook_config(&master_running);
    message_ring_t ring(true, "ring");
    cBaseStationClients bs_clients;
    cMaster master(cfg, ring, g_aircraft_map, g_aircraft_map_lock, g_confirmation_map, g_decoder, bs_clients);
    std::thread master_thread([&] { master.run(); });

    // The feed session: takes each handed-over list and notes what it held.
    std::mutex sent_lock;
    std::map<uint32_t, feed_ac_record> sent;
    std::thread session([&] {
        for (;;) {
            {
                csync_guard g(g_feed_state.upload_lock);
                while (feed_is_running() && feed_ready_list() == nullptr) g_feed_state.upload_lock.wait(1);
            }
            if (!feed_is_running()) return;
            feed_ac_map* list = feed_ready_list();
            {
                std::lock_guard<std::mutex> g(sent_lock);
                for (const auto& kv : *list) sent[kv.second.identity()] = kv.second;
            }
            feed_list_sent(static_cast<uint32_t>(list->size()));
            feed_list_clear(list);
        }
    });

    // FLARM: two gliders the OGN file knows, one it lacks, one that is no
    // glider.
    testing_support::TempDir dir;
    dir.write("ogn.csv", ogn_line(0xDD1234, "'D-1234'") + ogn_line(0xDD5678, "'D-5678'", "'2'") +
                             ogn_line(0x4B0001, "'D-EABC'"));
    FakeHttpServer db(FakeHttpServer::ok("4B0001;A;0\n"));
    setting("flarm-addr-db", "http://127.0.0.1/flarm-icao.php");
    flarm_options_t flarm_options;
    flarm_options.bind_address = "127.0.0.1";
    flarm_options.db_port = db.port();
    flarm_options.receive_wait_ms = 100;
    const uint16_t flarm_port = reserved_flarm.port();
    Fix glider, tow, unlisted, other;
    tow.address = 0xDD5678;
    unlisted.address = 0x3D9999;
    other.address = 0x4B0001;

    // SPOT: a report a minute, each a mile further north.
    std::atomic<int> spot_requests{0};
    FakeHttpServer tracker([&](const std::string&) {
        const int n = spot_requests++;
        return FakeHttpServer::reply_t{FakeHttpServer::ok(spot_document(kStart + 60 * n, 47.0 + n / 60.0)), true};
    });
    tracker_options_t tracker_options;
    tracker_options.port = tracker.port();

    ::testing::internal::CaptureStdout();
    ClientThread flarm([&] {
        return flarm_client(flarm_port, dir.file("ogn.csv").c_str(), feed_event_callback, nullptr, flarm_options);
    });
    const std::string url = "http://127.0.0.1/spot";
    ClientThread spot([&] { return spot_client(url.c_str(), kTracked, 4500, tracker_options); });

    const auto fleet = trafficgen::make_fleet(20, 7, 50.0, 8.0, 100);
    for (const auto& a : fleet)
        for (int odd : {0, 1, 0, 1, 0, 1}) ring.push(master_test::generated(trafficgen::df17_airborne_position(a, odd), kStart));

    const int sender = testing_support::bound_udp_socket("127.0.0.1");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(flarm_port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const std::string flarm_datagram = datagram({glider, tow, unlisted, other});
    const bool complete = testing_support::wait_until(
        [&] {
            ::sendto(sender, flarm_datagram.data(), flarm_datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::lock_guard<std::mutex> g(sent_lock);
            if (!sent.count(0xDD1234) || !sent.count(0xDD5678) || !sent.count(kTracked)) return false;
            for (const auto& a : fleet)
                if (!sent.count(a.icao)) return false;
            return true;
        },
        // Generous: only a client that hangs needs it.
        std::chrono::milliseconds(120000));

    EXPECT_TRUE(flarm.stop());
    EXPECT_TRUE(spot.join());
    ::testing::internal::GetCapturedStdout();
    session.join();
    master_running = 0;
    master_thread.join();
    ::close(sender);
    std::lock_guard<std::mutex> g(sent_lock);
    std::string missing;
    for (uint32_t a : {0xDD1234u, 0xDD5678u, kTracked})
        if (!sent.count(a)) missing += " " + std::to_string(a);
    for (const auto& a : fleet)
        if (!sent.count(a.icao)) missing += " " + std::to_string(a.icao);
    ASSERT_TRUE(complete) << "not sent:" << missing << "; SPOT requests " << spot_requests.load();

    EXPECT_EQ(sent.count(0x3D9999), 0u) << "an aircraft the OGN file lacks is never sent";
    EXPECT_EQ(sent.count(0x4B0001), 0u) << "nor one that is no glider";
    struct Expect {
        uint32_t address;
        const char* callsign;
        const char* type;
    } gliders[] = {{0xDD1234, "D-1234", "GLID"}, {0xDD5678, "D-5678", "TRIN"}};
    for (const Expect& e : gliders) {
        SCOPED_TRACE(e.callsign);
        const feed_ac_record& r = sent.at(e.address);
        EXPECT_EQ(text(r, feed_layout::kCallsign, 8), e.callsign);
        EXPECT_EQ(text(r, 68, 5), e.type);
        EXPECT_EQ(r.u16(56), 16 | 4 | 8);
    }
    EXPECT_EQ(text(sent.at(kTracked), feed_layout::kCallsign, 8), "SEAMO");
    for (const auto& a : fleet) EXPECT_EQ(sent.at(a.icao).u16(56), feed_layout::kExtKindFeed);
}
