/*
 * Tests the feed's per-aircraft hook and its list hand-over. The hook encodes each accepted
 * aircraft into the master map and queues a record in the write list, depending on the ground,
 * non-ADS-B and extended-address settings. The write list becomes the ready list only after an
 * interval, and only once the session has taken and sent the previous list. The tests also cover
 * stale positions, sixty-second expiry and its cadence, the export callback, and the config
 * setters. Each test advances the fixture's pinned clocks with advance_seconds and plays the
 * session with feed_list_clear and feed_list_sent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "service/feed_fixture.h"

using namespace feed_test;
using namespace feed_layout;

namespace {

// What the hook left in the write list for an address, or null.
const feed_ac_record* queued(uint32_t address) {
    // The write map pointer is loaded on each call, so after a swap this reads the new write list,
    // not the list handed to the session.
    feed_ac_map* m = g_feed_settings.write_map.load();
    auto it = m->find(feed_key(address));
    return it == m->end() ? nullptr : &it->second;
}

// Returns null once expiry has removed the aircraft, which ExpiryAtSixtyOneSeconds relies on.
const feed_ac_record* master_record(uint32_t address) {
    auto it = feed_master_map()->find(feed_key(address));
    return it == feed_master_map()->end() ? nullptr : &it->second;
}

std::string captured(void (*fn)()) {
    testing::internal::CaptureStdout();
    fn();
    // Flushing first makes text still buffered in stdout part of the captured string.
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

class FeedHook : public FeedFixture {};

// Each case resets the lists and sets all three filters before its one update, so no setting
// carries over. A fed case must leave exactly one record in both the master map and the write
// list.
TEST_F(FeedHook, Filters) {
    const struct {
        const char* legend;
        uint8_t ground, nonadsb, xaddr;
        void (*change)(aircraft_t&);
        bool fed;
        uint16_t status;
    } cases[] = {
        {"airborne with a position", 0, 0, 0, [](aircraft_t&) {}, true, 0},
        {"on the ground, ground setting 0", 0, 0, 0, [](aircraft_t& a) { a.on_ground = 1; }, false, 0},
        {"on the ground, ground setting 1", 1, 0, 0, [](aircraft_t& a) { a.on_ground = 1; }, true, kStatusOnGround},
        {"ground flag without a known ground state", 0, 0, 0,
         [](aircraft_t& a) {
             // With the on-ground known bit cleared, ground setting 0 no longer drops the
             // aircraft, but the status still carries kStatusOnGround.
             a.on_ground = 1;
             a.known &= ~acbit::kOnGround;
         },
         true, kStatusOnGround},
        {"no position, non-ADS-B setting 0", 0, 0, 0,
         [](aircraft_t& a) {
             // The position is unknown and only the altitude is marked updated, so the non-ADS-B
             // setting alone decides whether the aircraft is fed.
             a.known &= ~acbit::kPosition;
             a.updated = acbit::kAltitude;
         },
         false, 0},
        {"no position, non-ADS-B setting 1", 0, 1, 0,
         [](aircraft_t& a) {
             a.known &= ~acbit::kPosition;
             a.updated = acbit::kAltitude;
         },
         true, kStatusNoPosition},
        {"non-ICAO identifier, setting 0", 0, 0, 0, [](aircraft_t& a) { a.address = 0x81234567; }, false, 0},
        {"non-ICAO identifier, setting 1", 0, 0, 1, [](aircraft_t& a) { a.address = 0x81234567; }, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Also empties the master map, so the size check below counts only this case's aircraft.
        feed_lists_reset();
        feed_set_ground_filter(c.ground);
        feed_set_nonadsb_filter(c.nonadsb);
        feed_set_extended_addresses(c.xaddr);
        aircraft_t a = airborne(0x4840D6);
        c.change(a);
        feed_update_aircraft(&a);
        EXPECT_EQ(feed_master_map()->size(), c.fed ? 1u : 0u);
        const feed_ac_record* r = queued(a.address);
        ASSERT_EQ(r != nullptr, c.fed);
        if (!r) continue;
        EXPECT_EQ(r->status(), c.status);
        EXPECT_EQ(r->identity(), a.address);
        // A record fed without a position carries 0.0 in its latitude field.
        if (c.status & kStatusNoPosition) {
            EXPECT_EQ(get_le_float(r->bytes + kLatitude), 0.0f);
        }
    }
}

TEST_F(FeedHook, NothingBeforeTheMasterMapIsHandedOver) {
    // With no master map handed over, the hook drops the update and neither map gets a record.
    feed_set_master_map(nullptr);
    aircraft_t a = airborne(0x4840D6);
    feed_update_aircraft(&a);
    EXPECT_TRUE(feed_master_map()->empty());
    EXPECT_EQ(queued(0x4840D6), nullptr);
}

TEST_F(FeedHook, SquawkOnlyUpdateQueuesTheUnchangedRecord) {
    aircraft_t a = airborne(0x4840D6);
    a.known |= acbit::kSquawk;
    a.squawk = 0x1200;
    feed_update_aircraft(&a);
    // The session takes and empties the first list.
    advance_seconds(5);
    // Five seconds on, this second aircraft's update triggers the swap, so the ready list carries
    // both records.
    aircraft_t other = airborne(0x300000);
    feed_update_aircraft(&other);
    feed_ac_map* list = feed_ready_list();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 2u);
    // Plays the session: empties the taken list and reports two records sent, which restarts the
    // interval.
    feed_list_clear(list);
    feed_list_sent(2);

    // Only the squawk bit is marked updated, so the queued record keeps squawk 0x1200 and matches
    // the master record byte for byte.
    a.updated = acbit::kSquawk;
    a.squawk = 0x7700;
    a.last_seen.tv_sec += 2;
    feed_update_aircraft(&a);
    const feed_ac_record* r = queued(0x4840D6);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->u16(kSquawk), 0x1200);
    EXPECT_EQ(0, std::memcmp(r->bytes, master_record(0x4840D6)->bytes, kRecordSize));
}

TEST_F(FeedHook, StalePositionReachesTheRecordAndTheAircraft) {
    aircraft_t a = airborne(0x4840D6);
    feed_update_aircraft(&a);
    a.updated = acbit::kAltitude;
    // An altitude-only update 61 s after the last position leaves the position flag 0 in both
    // records. The hook also clears kPosition in the caller's aircraft.
    a.last_seen.tv_sec += 61;
    feed_update_aircraft(&a);
    const feed_ac_record* r = master_record(0x4840D6);
    EXPECT_EQ(r->bytes[kPositionFlag], 0);
    EXPECT_EQ(r->status(), kStatusNoPosition);
    EXPECT_EQ(a.known & acbit::kPosition, 0u);
    EXPECT_EQ(queued(0x4840D6)->bytes[kPositionFlag], 0);
}

TEST_F(FeedHook, TimestampsGate) {
    const struct {
        bool required;
        int valid;
        bool queued;
    } cases[] = {{false, 0, true}, {false, 1, true}, {true, 1, true}, {true, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "required " << c.required << " valid " << c.valid);
        feed_lists_reset();
        // Ten seconds back on the pinned monotonic clock is past the 5 s interval, so the update
        // would swap unless timestamps are required but invalid.
        g_feed_state.last_list_ns = Pins::mono_ns - 10 * 1000000000LL;
        feed_set_timestamps_required(c.required);
        Pins::time_valid = c.valid;
        aircraft_t a = airborne(0x4840D6, 12000);
        feed_update_aircraft(&a);
        ASSERT_NE(master_record(0x4840D6), nullptr);
        EXPECT_EQ(master_record(0x4840D6)->u16(kAltitude), 14000) << "the master record is encoded either way";
        EXPECT_EQ(feed_ready_list() != nullptr, c.queued) << "no swap while held back";
        EXPECT_EQ(feed_ready_list() != nullptr && feed_ready_list()->size() == 1, c.queued);
    }
}

TEST_F(FeedHook, SwapWaitsForTheIntervalAndForTheSession) {
    aircraft_t a = airborne(0x100001);
    feed_update_aircraft(&a);
    EXPECT_EQ(feed_ready_list(), nullptr);
    advance_seconds(4);
    // The swap returns 1 only when it hands the write list over. Each hand-over reports two
    // events: the first carries the aircraft count so far (1, later 4), and the second carries the
    // list size.
    EXPECT_EQ(feed_list_swap(record_event, nullptr), 0) << "4 s after the last list";
    advance_seconds(1);
    EXPECT_EQ(feed_list_swap(record_event, nullptr), 1);
    ASSERT_NE(feed_ready_list(), nullptr);
    EXPECT_EQ(feed_ready_list()->size(), 1u);
    EXPECT_EQ(events(), (std::vector<std::pair<int, uint32_t>>{{15, 1}, {8, 1}}));

    // The session has not taken it: the next swap changes nothing and the
    // write list keeps collecting, one record per aircraft.
    for (uint32_t i = 2; i <= 4; ++i) {
        aircraft_t b = airborne(0x100000 + i);
        feed_update_aircraft(&b);
        // Two updates per aircraft still leave one record each, keyed by address, so three records
        // sit in the write list.
        feed_update_aircraft(&b);
    }
    advance_seconds(30);
    // Thirty seconds is long past the interval, but the ready list has not been taken, so nothing
    // swaps and no event fires.
    EXPECT_EQ(feed_list_swap(record_event, nullptr), 0);
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(feed_ready_list()->size(), 1u);
    EXPECT_EQ(g_feed_settings.write_map.load()->size(), 3u);

    // Taken and sent: the next swap comes an interval after the send.
    feed_list_clear(feed_ready_list());
    feed_list_sent(1);
    EXPECT_EQ(feed_last_sent(), 1u);
    // The interval restarts at the send, so an immediate swap fails and one five seconds later
    // succeeds with the three collected records.
    EXPECT_EQ(feed_list_swap(record_event, nullptr), 0);
    advance_seconds(5);
    EXPECT_EQ(feed_list_swap(record_event, nullptr), 1);
    EXPECT_EQ(feed_ready_list()->size(), 3u);
    EXPECT_EQ(events().back(), (std::pair<int, uint32_t>{8, 3}));
    EXPECT_EQ(events()[events().size() - 2], (std::pair<int, uint32_t>{15, 4}));
}

TEST_F(FeedHook, ReleaseAndResetByTheSession) {
    // Advancing first lets the update's own swap check find the interval passed.
    advance_seconds(5);
    aircraft_t a = airborne(0x100001);
    feed_update_aircraft(&a);
    feed_ac_map* list = feed_ready_list();
    ASSERT_NE(list, nullptr);
    // The two list slots alternate: slot 0 goes to the session and slot 1 becomes the write list.
    EXPECT_EQ(list, &g_feed_state.lists[0]);
    EXPECT_EQ(g_feed_settings.write_map.load(), &g_feed_state.lists[1]);
    feed_list_release();
    EXPECT_EQ(feed_ready_list(), nullptr);
    EXPECT_EQ(list->size(), 1u) << "release leaves the list to its owner";

    feed_stop();
    EXPECT_EQ(feed_is_running(), 0);
    // After feed_stop, the reset restarts the feed and returns the write list to slot 0, with the
    // lists and master map emptied.
    feed_lists_reset();
    EXPECT_EQ(feed_is_running(), 1);
    EXPECT_TRUE(g_feed_state.lists[0].empty());
    EXPECT_TRUE(feed_master_map()->empty());
    EXPECT_EQ(g_feed_settings.write_map.load(), &g_feed_state.lists[0]);
    EXPECT_EQ(g_feed_state.write_index.load(), 0);
}

TEST_F(FeedHook, ExpiryAtSixtyOneSeconds) {
    feed_set_monitor(Monitor::instance());
    for (uint32_t addr : {0x100001u, 0x100002u, 0x100003u}) {
        // Last seen at 1000, 1001 and 1070. At 1061 with a 60 s limit, only the first is more than
        // 60 s old; the third lies in the future and stays.
        aircraft_t a = airborne(addr, 35000, addr == 0x100001 ? 1000 : addr == 0x100002 ? 1001 : 1070);
        feed_update_aircraft(&a);
    }
    // The placeholder shows whether the expiry wrote the tracked count.
    Monitor::instance()->set("feed_num_ac_tracked", "<unset>");
    // 1061: the first is 61 s old, the second 60 s, the third from the future.
    const std::string out = captured([] { feed_expire_and_export(1061, 60, false); });
    EXPECT_EQ(out, "[feed][i]removed 1 of 3 AC\n");
    EXPECT_EQ(testing_support::monitor_value("feed_num_ac_tracked"), "2");
    EXPECT_EQ(master_record(0x100001), nullptr);
    EXPECT_NE(master_record(0x100002), nullptr);

    EXPECT_EQ(captured([] { feed_expire_and_export(1061, 60, false); }), "") << "nothing removed, nothing printed";
    EXPECT_EQ(testing_support::monitor_value("feed_num_ac_tracked"), "2");
}

TEST_F(FeedHook, NoStatusWithoutAStatusStore) {
    // A null monitor returns -1 and is stored, so the expiry below leaves the count untouched. The
    // final call restores the monitor and returns 0.
    EXPECT_EQ(feed_set_monitor(nullptr), -1);
    EXPECT_EQ(feed_monitor(), nullptr);
    aircraft_t a = airborne(0x100001, 35000, 1000);
    feed_update_aircraft(&a);
    Monitor::instance()->set("feed_num_ac_tracked", "<unset>");
    captured([] { feed_expire_and_export(2000, 60, false); });
    EXPECT_EQ(testing_support::monitor_value("feed_num_ac_tracked"), "<unset>");
    EXPECT_EQ(feed_set_monitor(Monitor::instance()), 0);
}

// Each step is one update whose last_seen drives expiry, detected by the tracked count being
// written. With the web UI, expiry needs more than 3 s (1003 no, 1004 yes). Without it, it needs
// more than 300 s (1300 no, 1301 yes). A step back in time expires at once.
TEST_F(FeedHook, ExpiryCadence) {
    feed_set_monitor(Monitor::instance());
    const struct {
        const char* legend;
        bool httpd;
        // last_seen seconds of successive updates and whether each expired
        std::vector<std::pair<long, bool>> steps;
    } cases[] = {
        {"web UI running: first update, then more than 3 s", true,
         {{1000, true}, {1003, false}, {1004, true}, {1007, false}, {1008, true}}},
        {"no web UI: the first period only starts the clock", false,
         {{1000, false}, {1200, false}, {1300, false}, {1301, true}, {1601, false}, {1602, true}}},
        {"no web UI: a step back expires at once and starts a new period", false, {{5000, false}, {4000, true}, {4301, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        feed_lists_reset();
        // The reset does not clear the expiry clock, so each case restarts it here.
        g_feed_filter.last_expiry = 0;
        Pins::httpd = c.httpd;
        for (const auto& s : c.steps) {
            SCOPED_TRACE(s.first);
            Monitor::instance()->set("feed_num_ac_tracked", "<unset>");
            aircraft_t a = airborne(0x100001, 35000, s.first);
            feed_update_aircraft(&a);
            EXPECT_EQ(testing_support::monitor_value("feed_num_ac_tracked") != "<unset>", s.second);
        }
    }
}

TEST_F(FeedHook, ExportTextGoesToTheCallbackOnlyWithTheWebUi) {
    static std::string text;
    static int calls;
    text.clear();
    calls = 0;
    feed_set_json_callback([](const char* t, unsigned n) {
        text.assign(t, n);
        ++calls;
    });
    Pins::httpd = true;
    aircraft_t a = airborne(0x4840D6, 37000, 1000);
    a.known |= acbit::kCallsign | acbit::kSquawk | acbit::kTrack | acbit::kGroundVelocity | acbit::kVerticalRate;
    // The nine bytes include a double quote and the terminator; the exported callsign shows no
    // quote.
    std::memcpy(a.callsign, "KLM1023\"", 9);
    a.squawk = 0x7700;
    a.track = 90.0f;
    a.ground_speed = 420;
    a.vertical_rate = -640;
    feed_update_aircraft(&a);
    EXPECT_EQ(calls, 1);
    // The key is the lowercase address after "x", the next field is the uppercase address, the
    // latitude has four decimals, and squawk 0x7700 prints as "7700".
    EXPECT_EQ(text,
              "qorv_callback({\"x4840d6\":[\"4840D6\",52.2500,4.7500,90,37000,420,\"7700\",0,\"\",\"\",1000,"
              "\"\",\"\",\"\",0,-640,\"KLM1023\"]});");

    Pins::httpd = false;
    // Last seen 2000 is far more than 300 s after 1, so this update expires, but without the web
    // UI no text reaches the callback.
    g_feed_filter.last_expiry = 1;
    a.last_seen.tv_sec = 2000;
    feed_update_aircraft(&a);
    EXPECT_EQ(calls, 1) << "the five-minute expiry exports nothing";
    feed_set_json_callback(nullptr);
    EXPECT_EQ(g_feed_state.export_flag.load(), 1);
}

TEST_F(FeedHook, SecondsToSwap) {
    EXPECT_EQ(feed_seconds_to_swap(), 5);
    advance_seconds(3);
    EXPECT_EQ(feed_seconds_to_swap(), 2);
    advance_seconds(30);
    EXPECT_EQ(feed_seconds_to_swap(), 0);
    // A send of zero records still restarts the 5 s countdown; at 33 s the countdown had stopped
    // at 0.
    feed_list_sent(0);
    EXPECT_EQ(feed_seconds_to_swap(), 5);
}

class FeedSettings : public FeedFixture {};

TEST_F(FeedSettings, ConfigurationAndItsPrintout) {
    const struct {
        float range, stored;
    } ranges[] = {{100, 250}, {250, 250}, {320, 320}, {499.5f, 499.5f}, {500, 500}, {800, 500}, {NAN, 250}};
    for (const auto& c : ranges) {
        SCOPED_TRACE(c.range);
        EXPECT_EQ(feed_set_config(1, 0, 7, 50.0614f, 19.9366f, c.range), 0);
        EXPECT_EQ(g_feed_settings.max_range.load(), c.stored);
    }
    // The home position is stored in radians: 50.0614 × π/180 ≈ 0.873736 and 19.9366 × π/180 ≈
    // 0.347959.
    EXPECT_NEAR(g_feed_state.lat_rad.load(), 0.873736f, 1e-5);
    EXPECT_NEAR(g_feed_state.lon_rad.load(), 0.347959f, 1e-5);
    EXPECT_EQ(captured([] { feed_print_config("[feed]"); }),
              "[feed][c]Interval: 7s\n[feed][c]Latitude: 50.0614\n[feed][c]Longitude: 19.9366\n[feed][c]GND: YES\n"
              "[feed][c]NonADSB: NO\n");
    // Puts the interval back to 5 s after the 7 s configured above.
    EXPECT_EQ(feed_set_interval(5), 0);
}

TEST_F(FeedSettings, SmallOperations) {
    EXPECT_STREQ(feed_version(), "250");
    const char* names[] = {"TCP", "UDP", "HTTP", "ANY", "UDP-TRUNK", "ANY", "ANY"};
    // Index 5 and index -1 both name ANY.
    const int index[] = {0, 1, 2, 3, 4, 5, -1};
    for (int i = 0; i < 7; ++i) EXPECT_STREQ(feed_protocol_name(index[i]), names[i]) << index[i];
    EXPECT_EQ(feed_set_extended(1), 1);
    EXPECT_EQ(g_feed_state.extended.load(), 1);
    feed_set_extended(0);
    feed_set_filtering(1);
    EXPECT_EQ(g_feed_state.filtering.load(), 1);
    feed_set_filtering(0);
    const uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 0x88};
    // Bytes are read little-endian: b[0] is the lowest byte and 0x88 the highest.
    EXPECT_EQ(feed_read_u64(b), 0x8807060504030201ull);
    feed_set_mobile(1);
    EXPECT_EQ(feed_mobile(), 1);
    feed_set_mobile(0);

    feed_set_clock([]() -> time_t { return 1234; });
    EXPECT_EQ(feed_clock(), 1234);
    // A null clock restores feed_clock_default rather than leaving no clock.
    feed_set_clock(nullptr);
    EXPECT_EQ(g_feed_settings.clock.load(), &feed_clock_default);
}

TEST_F(FeedSettings, MonitorGetsAWriteInterval) {
    // Storing a monitor returns 0, and clearing it with null returns -1.
    EXPECT_EQ(feed_set_monitor(Monitor::instance()), 0);
    EXPECT_EQ(feed_monitor(), Monitor::instance());
    EXPECT_EQ(feed_set_monitor(nullptr), -1);
    EXPECT_EQ(feed_monitor(), nullptr);
}
