// Upload lists for the feed session and list upload tests: records made
// by the feed encoder from airborne aircraft, the feed clock pinned beside
// the monotonic clock of feed_fixture.h, and what a call printed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "service/feed.h"
#include "service/feed_client_fixture.h"
#include "service/feed_fixture.h"

namespace feed_upload_test {

constexpr time_t kStart = 1700000000;

struct FeedClock {
    static inline std::atomic<time_t> now{kStart};
};
inline time_t pinned_feed_clock() { return FeedClock::now.load(); }

// Both clocks a second on.
inline void tick() {
    FeedClock::now += 1;
    feed_test::advance_seconds(1);
}

// An airborne aircraft's record as the hook stores it, last seen at
// seen_s.seen_us.
inline feed_ac_record record(uint32_t address, time_t seen_s, long seen_us = 0, double lat = 52.25,
                             double lon = 4.75) {
    aircraft_t a = feed_test::airborne(address, 35000, static_cast<long>(seen_s));
    a.last_seen.tv_usec = seen_us;
    a.position_time = a.last_seen;
    a.lat = lat;
    a.lon = lon;
    std::memcpy(a.callsign, "TEST123 ", 9);
    a.known |= acbit::kCallsign;
    feed_ac_record r;
    feed_encode_aircraft(&a, &r);
    return r;
}

inline feed_ac_map list_of(const std::vector<feed_ac_record>& records) {
    feed_ac_map m;
    for (const auto& r : records) m[feed_key(r.identity())] = r;
    return m;
}

// n aircraft from `first` on, all seen at `seen`.
inline std::vector<feed_ac_record> fleet(size_t n, time_t seen, uint32_t first = 0x400000) {
    std::vector<feed_ac_record> v;
    for (size_t i = 0; i < n; ++i) v.push_back(record(first + static_cast<uint32_t>(i), seen));
    return v;
}

using feed_client_test::printed;

}  // namespace feed_upload_test
