#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "master_fixture.h"
#include "pipeline/master_services.h"
#include "support/test_support.h"

using namespace master_test;

// The master on its own thread against a producer and an MLAT-style
// reader: records are written under the map lock, so the walks of other
// threads see whole records (ThreadSanitizer checks the rest).
TEST(MasterThread, ConsumesRingAndStopsWithTheRunningFlag) {
    auto cfg = recording_config();
    cfg.confirm_threshold = 0;
    cfg.ring_wait = 1;
    cfg.mlat = false;
    cfg.feed_link_up = [] { return false; };
    std::atomic<uint8_t> running{1};
    cfg.running = &running;
    Harness h(cfg);
    const int peer = h.add_client();
    std::atomic<bool> stop_walker{false};
    std::thread drainer([&] {
        while (!stop_walker.load()) {
            Harness::drain(peer);
            std::this_thread::yield();
        }
    });
    std::thread t([&] { h.master.run(); });
    std::thread walker([&] {
        while (!stop_walker.load()) {
            csync_guard g(h.lock);
            for (h.map.rewind(); aircraft_t* a = h.map.current(); h.map.next(false)) {
                volatile int alt = a->altitude;
                (void)alt;
                a->time_reference = 1;
            }
            std::this_thread::yield();
        }
    });
    for (uint32_t i = 0; i < 2000; ++i) h.ring.push(df4(0x100000 + (i % 50), 1000 + static_cast<int>(i % 50) * 100));
    const bool done = testing_support::wait_until([&] {
        csync_guard g(h.lock);
        return h.map.size() == 50 && h.ring.size() == 0;
    });
    stop_walker = true;
    walker.join();
    running = 0;
    t.join();
    drainer.join();
    ASSERT_TRUE(done);
    csync_guard g(h.lock);
    EXPECT_EQ(h.map.find(0x100007, false)->altitude, 1700);
}
