// The master thread with the real feed hook, fed a generated fleet: what
// the feed hands over, read back from the wire bytes alone, is the fleet.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "master_fixture.h"
#include "pipeline/modes_crc.h"
#include "service/feed_fixture.h"
#include "trafficgen/trafficgen.h"

using namespace master_test;

namespace {

// One 32-byte wire record as a reader of the feed sees it.
struct wire_aircraft {
    uint32_t address;
    std::string callsign;
    int32_t altitude;
    double lat, lon;
    bool no_position;
};

wire_aircraft read_wire(const uint8_t* w) {
    wire_aircraft a;
    const unsigned flags = static_cast<unsigned>(w[14] | w[15] << 8);
    a.address = (flags & 0x1000) ? static_cast<uint32_t>(w[0] | w[1] << 8 | w[2] << 16) | static_cast<uint32_t>(w[3]) << 24
                                 : static_cast<uint32_t>(w[1] | w[2] << 8 | w[3] << 16);
    const int32_t code = w[4] | w[5] << 8;
    a.altitude = (flags & 0x8000) ? code * 25 : (code - 2000 < 0 ? 0 : code - 2000);
    float f;
    const uint8_t lat[4] = {w[6], w[7], w[8], w[9]};
    const uint8_t lon[4] = {w[10], w[11], w[12], w[13]};
    std::memcpy(&f, lat, 4);  // the test runs on little-endian hosts
    a.lat = f;
    std::memcpy(&f, lon, 4);
    a.lon = f;
    a.callsign.assign(reinterpret_cast<const char*>(w + 21), 8);
    while (!a.callsign.empty() && (a.callsign.back() == ' ' || a.callsign.back() == 0)) a.callsign.pop_back();
    a.no_position = (w[29] & 2) != 0;
    return a;
}

}  // namespace

class MasterFeed : public feed_test::FeedFixture {};

TEST_F(MasterFeed, ListsCarryTheFleet) {
    Harness h(feed_config());

    const std::vector<trafficgen::Aircraft> start = trafficgen::make_fleet(25, 11, 50.0, 8.0, 120);
    trafficgen::Simulator sim(start, 7);
    const int64_t base = 1700000000;
    std::vector<trafficgen::Frame> frames;
    int lists = 0;
    for (int step = 0; step < 120; ++step) {
        frames.clear();
        sim.step(0.5, frames);
        rec().clock = base + static_cast<int64_t>(sim.now());
        for (const auto& f : frames) h.feed(generated(f, base));
        feed_test::Pins::mono_ns += 500000000;

        feed_ac_map* list = feed_ready_list();
        if (list == nullptr) continue;
        SCOPED_TRACE(testing::Message() << "list " << lists << " at " << sim.now() << " s");
        ++lists;
        std::map<uint32_t, const trafficgen::Aircraft*> fleet;
        for (const auto& a : sim.fleet()) fleet[a.icao] = &a;
        EXPECT_EQ(list->size(), fleet.size());
        for (const auto& kv : *list) {
            const wire_aircraft w = read_wire(kv.second.bytes);
            SCOPED_TRACE(w.address);
            EXPECT_EQ(kv.first, w.address);
            auto it = fleet.find(w.address);
            ASSERT_NE(it, fleet.end());
            const trafficgen::Aircraft& a = *it->second;
            // The decoder takes a callsign once it was heard twice; the
            // identification comes every 5 s.
            if (lists > 2 || !w.callsign.empty()) {
                EXPECT_EQ(w.callsign, a.callsign);
            }
            EXPECT_NEAR(w.altitude, a.altitude_ft, 25);
            EXPECT_FALSE(w.no_position);
            // The last position message is at most a second old.
            EXPECT_NEAR(w.lat, a.lat, 0.01);
            EXPECT_NEAR(w.lon, a.lon, 0.02);
        }
        feed_list_clear(list);
        feed_list_sent(static_cast<uint32_t>(list->size()));
    }
    // A simulated minute: a list once the interval has passed since the last
    // one was sent, seen at the end of each half-second step.
    EXPECT_GE(lists, 10);
    EXPECT_EQ(feed_master_map()->size(), start.size());
}
