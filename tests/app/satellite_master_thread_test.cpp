// The uplink as the program drives it: the master thread, built as
// th_master_tcp builds it on the global ring, map and decoder, takes the
// traffic generator's frames, and with the program clock pinned its minute
// reports reach the stand-in modem as aircraft packets that decode to the
// generator's fleet.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "foundation/bytes.h"
#include "pipeline/basestation_clients.h"
#include "pipeline/master.h"
#include "pipeline/message_ring.h"
#include "pipeline/modes_crc.h"
#include "satellite_fixture.h"
#include "support/test_support.h"
#include "trafficgen/trafficgen.h"

using namespace satellite_test;

namespace {

class SatelliteMaster : public SatelliteFixture {
protected:
    void SetUp() override {
        SatelliteFixture::SetUp();
        reset_settings();
        g_settings.output_mode = kOutputModeNone;  // decode, write no text
        g_settings.running = 1;
        while (g_msg_ring.size() > 0) {
            modes_message_t m;
            g_msg_ring.get_many(&m, 1, 0);
        }
    }
    void TearDown() override {
        reset_settings();
        SatelliteFixture::TearDown();
    }

    // A tenth of a second of flight, stamped with the pinned clock.
    void play_tenth(trafficgen::Simulator& sim) {
        frames_.clear();
        sim.step(0.1, frames_);
        for (auto& f : frames_) {
            modes_message_t m;
            if (modes_accept_frame(f.bytes, f.len, true, &m) != frame_verdict::kept) continue;
            m.rx_sec = static_cast<int32_t>(now());
            g_msg_ring.push(m);
        }
        // The ring holds 1024: let the master keep up, as it does in real time.
        ASSERT_TRUE(testing_support::wait_until([] { return g_msg_ring.size() < 512; }));
    }
    bool status_received() {
        modem_.read_available();
        for (const auto& l : modem_.lines)
            if (l.type() == 2) return true;
        return false;
    }

    std::vector<trafficgen::Frame> frames_;
};

TEST_F(SatelliteMaster, MinuteReportsOfTheDecodedFleetReachTheModem) {
    // 40 aircraft of about 21 bytes each: a type-0 and two type-1 packets.
    const auto fleet = trafficgen::make_fleet(40, 21, 48.0, 11.0, 90);
    trafficgen::Simulator sim(fleet, 4);

    cMaster master(master_config_from_settings(), g_msg_ring, g_aircraft_map, g_aircraft_map_lock,
                   g_confirmation_map, g_decoder, g_basestation_clients);
    std::thread thread([&] { master.run(); });

    // Real-time pace on the pinned clock: every simulated second moves it on
    // by one. The first report, a minute after the thread's start, only
    // starts the uplink; the second, a minute later, sends the positions
    // decoded since then, and the first status line.
    bool got_status = false;
    std::map<int64_t, std::vector<trafficgen::Aircraft>> fleet_at;  // by clock second
    for (int tenth = 1; tenth <= 10 * 150 && !got_status; ++tenth) {
        play_tenth(sim);
        if (tenth % 10 == 0) {
            fleet_at[now()] = sim.fleet();
            advance(1);
            got_status = status_received();
        }
    }
    g_settings.running = 0;
    g_msg_ring.push(modes_message_t());  // ends the ring wait at once
    thread.join();
    ASSERT_TRUE(got_status) << modem_.lines.size() << " lines";
    EXPECT_TRUE(modem_.faults.empty());
    const int64_t started = satellite_uplink_stats().start_second;
    // The master ends its batches a little after the clock moved on.
    EXPECT_GE(started, kStart + 60);

    std::set<unsigned> types;
    for (const auto& l : modem_.lines) types.insert(l.type());
    EXPECT_EQ(types, (std::set<unsigned>{0, 1, 2}));
    EXPECT_EQ(modem_.lines.front().type(), 0u);

    // The second report, a minute after the first.
    const uint32_t report_time = get_le32(modem_.lines.front().packet.data() + 2);
    EXPECT_GE(report_time, static_cast<uint32_t>(started + 60));
    ASSERT_EQ(fleet_at.count(report_time), 1u);

    // It went up from the last positions decoded: the fleet as the generator
    // had it at the end of that second.
    const auto& truth = fleet_at[report_time];
    ASSERT_EQ(modem_.table.size(), truth.size());
    for (const auto& f : truth) {
        SCOPED_TRACE(f.callsign);
        ASSERT_EQ(modem_.table.count(f.icao), 1u);
        const satellite_downlink_entry_t& e = modem_.table[f.icao];
        EXPECT_EQ(e.time, report_time);
        EXPECT_NEAR(e.lat, f.lat, 0.01);
        EXPECT_NEAR(e.lon, f.lon, 0.01);
        EXPECT_NEAR(e.altitude, f.altitude_ft, 12.5);
        EXPECT_EQ(std::string(e.callsign), f.callsign);
    }
}

}  // namespace
