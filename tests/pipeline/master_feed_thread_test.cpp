// The master thread with the real feed hook beside the MLAT thread's walk of
// the aircraft map. Positions go stale under the feed encoder, which then
// clears their `known` bit while the walk reads it: the hook runs under the
// map lock, so ThreadSanitizer finds nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "master_fixture.h"
#include "pipeline/modes_crc.h"
#include "pipeline/decoder.h"
#include "pipeline/master_services.h"
#include "service/feed_fixture.h"
#include "support/test_support.h"
#include "trafficgen/trafficgen.h"

using namespace master_test;

namespace {

modes_message_t message(const trafficgen::Frame& f, int32_t rx_sec) {
    modes_message_t m;
    // As the receiver driver takes it: the parity field of a reply then
    // carries the address.
    uint8_t frame[14];
    std::memcpy(frame, f.bytes, f.len);
    modes_accept_frame(frame, f.len, true, &m);
    m.rx_sec = rx_sec;
    return m;
}

}  // namespace

class MasterFeedThread : public feed_test::FeedFixture {
protected:
    void TearDown() override {
        csync_guard g(g_aircraft_map_lock);
        g_aircraft_map.clear();
        g_confirmation_map.clear();
        FeedFixture::TearDown();
    }
};

TEST_F(MasterFeedThread, StalePositionsBesideTheTimeReferenceWalk) {
    std::atomic<uint8_t> running{1};
    master_config_t cfg = feed_hook_config(&running);
    {
        csync_guard g(g_aircraft_map_lock);
        g_aircraft_map.clear();
        g_confirmation_map.clear();
    }
    message_ring_t ring(true, "ring");
    cBaseStationClients clients;
    cMaster master(cfg, ring, g_aircraft_map, g_aircraft_map_lock, g_confirmation_map, g_decoder, clients);
    std::thread master_thread([&] { master.run(); });

    std::atomic<bool> stop_walk{false};
    std::atomic<int> walks{0};
    std::thread walker([&] {
        uint8_t out[32 * 8];
        while (!stop_walk.load()) {
            select_mlat_time_reference_candidates(0, 8, out, 1700000000);
            ++walks;
            std::this_thread::yield();
        }
    });

    const auto fleet = trafficgen::make_fleet(30, 5, 50.0, 8.0, 100);
    int32_t t = 1700000000;
    bool settled = true;
    for (int round = 0; round < 10 && settled; ++round) {
        // A fresh position for each aircraft (the decoder publishes one
        // after a few agreeing fixes), then, 61 s later, an identity
        // reply: the feed encoder finds the position stale.
        for (const auto& a : fleet) {
            for (int odd : {0, 1, 0, 1, 0, 1}) ring.push(message(trafficgen::df17_airborne_position(a, odd), t));
        }
        for (const auto& a : fleet) ring.push(message(trafficgen::df5_identity(a), t + 61));
        settled = testing_support::wait_until([&] {
            if (ring.size() != 0) return false;
            csync_guard g(g_aircraft_map_lock);
            for (const auto& a : fleet) {
                aircraft_t* r = g_aircraft_map.find(a.icao, false);
                if (r == nullptr || (r->known & acbit::kPosition) || r->last_seen.tv_sec != t + 61) return false;
            }
            return true;
        }, std::chrono::seconds(30));  // the walker competes for the lock
        t += 200;
    }
    stop_walk = true;
    walker.join();
    running = 0;
    master_thread.join();
    ASSERT_TRUE(settled);
    EXPECT_GT(walks.load(), 0);
    EXPECT_EQ(feed_master_map()->size(), fleet.size());
    for (const auto& kv : *feed_master_map()) EXPECT_EQ(kv.second.status() & feed_layout::kStatusNoPosition, 2);
}
