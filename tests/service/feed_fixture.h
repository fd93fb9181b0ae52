// The feed module under test: the monotonic clock pinned (tests advance it
// by hand), the web UI's server and the time verdict chosen per test, the
// lists, the master map and the filter settings back to a known state, and
// the swap events recorded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/monitor.h"
#include "pipeline/aircraft.h"
#include "service/feed.h"
#include "service/program_clock.h"
#include "support/monitor_value.h"

namespace feed_test {

struct Pins {
    static inline std::atomic<int64_t> mono_ns{0};
    static inline std::atomic<bool> httpd{false};
    static inline std::atomic<int> time_valid{1};
};

inline int64_t pinned_mono() { return Pins::mono_ns.load(); }

// Puts the module into the state a fresh process with a connected feed
// client has: link up, master map handed to the hook, nothing queued.
inline void feed_reset_for_test() {
    Pins::mono_ns = 1000 * 1000000000LL;
    Pins::httpd = false;
    Pins::time_valid = 1;
    set_clock_hooks({default_clock_hooks().system_time, pinned_mono});
    set_feed_update_hooks({[] { return Pins::httpd.load(); }, [] { return Pins::time_valid.load(); }});
    feed_lists_reset();
    g_feed_state.last_list_ns = Pins::mono_ns.load();
    g_feed_state.last_sent = 0;
    feed_set_interval(5);
    feed_set_link_up(true);
    feed_set_ground_filter(0);
    feed_set_nonadsb_filter(0);
    feed_set_extended_addresses(0);
    feed_set_timestamps_required(false);
    feed_set_master_map(feed_master_map());
    g_feed_filter.last_expiry = 0;
    g_feed_state.export_callback = nullptr;
    feed_set_monitor(nullptr);
}

inline void feed_restore_after_test() {
    set_clock_hooks(default_clock_hooks());
    set_feed_update_hooks(default_feed_update_hooks());
    feed_lists_reset();
    feed_set_link_up(false);
    feed_set_timestamps_required(false);
    feed_set_master_map(nullptr);
    g_feed_filter.last_expiry = 0;
    g_feed_state.export_callback = nullptr;
    feed_set_monitor(nullptr);
}

inline void advance_seconds(int s) { Pins::mono_ns += static_cast<int64_t>(s) * 1000000000LL; }

// An airborne aircraft with a fresh position, as the decoder leaves it
// after a position message.
inline aircraft_t airborne(uint32_t address, int32_t altitude = 35000, long seen = 1700000000) {
    aircraft_t a;
    a.address = address;
    a.altitude = altitude;
    a.lat = 52.25;
    a.lon = 4.75;
    a.known = acbit::kAltitude | acbit::kPosition | acbit::kOnGround;
    a.updated = acbit::kAltitude | acbit::kPosition;
    a.last_seen = {seen, 0};
    a.position_time = a.last_seen;
    return a;
}

class FeedFixture : public ::testing::Test {
protected:
    void SetUp() override {
        feed_reset_for_test();
        events().clear();
    }
    void TearDown() override { feed_restore_after_test(); }

    // The swap's events as (event, count).
    static std::vector<std::pair<int, uint32_t>>& events() {
        static std::vector<std::pair<int, uint32_t>> e;
        return e;
    }
    static int record_event(int event, const void* data, void*) {
        events().emplace_back(event, *static_cast<const uint32_t*>(data));
        return 0;
    }
};

}  // namespace feed_test
