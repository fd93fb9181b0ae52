// Property: whatever records the feed hands over, the payload the uploader
// builds from them reads back through the report as the same entries, and
// the report consumes exactly the payload.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "stats_report_fixture.h"

using namespace stats_test;

namespace {

// One callback delivery; the comparison is exact on the floats, so the report has to produce the
// same products that expect_seen computes.
struct seen_t {
    uint32_t address;
    float lat, lon;
    uint32_t feet;
    bool operator==(const seen_t& o) const {
        return address == o.address && lat == o.lat && lon == o.lon && feet == o.feet;
    }
};

// Filled by collect during a run and cleared before each one, so it holds exactly the entries from
// that run in the order they were delivered.
std::vector<seen_t> g_seen;
int collect(uint32_t address, float lat, float lon, uint32_t feet) {
    g_seen.push_back({address, lat, lon, feet});
    return 0;
}

// Random tracks: aircraft wander by a few units (so some moves stay within
// d <= 4), some carry 32-bit identities, a few positions are missing or
// not numbers, altitudes come in both units.
std::string random_records(std::mt19937& rng, int aircraft, int records) {
    // pick chooses a track, step moves it by up to 6 units either way, and coin draws a percentage
    // from 0 to 99.
    std::uniform_int_distribution<int> pick(0, aircraft - 1), step(-6, 6), coin(0, 99);
    struct track_t {
        uint32_t id;
        uint16_t flags;
        int lat, lon;
        unsigned alt;
    };
    std::vector<track_t> tracks;
    for (int i = 0; i < aircraft; ++i) {
        uint32_t id = static_cast<uint32_t>(rng());
        // About one aircraft in ten carries kIdentity32; the others are masked to 24 bits.
        uint16_t flags = coin(rng) < 10 ? kIdentity32 : 0;
        if (!flags) id &= 0xFFFFFF;
        // Start positions stay inside the ±32000 clamp below: lat runs from -30000 to 29999, lon
        // from -32768 to 32767, and altitude from 0 to 44999.
        tracks.push_back({id, flags, static_cast<int>(rng() % 60000) - 30000, static_cast<int>(rng() % 65536) - 32768,
                          static_cast<unsigned>(rng() % 45000)});
    }
    std::string out;
    for (int r = 0; r < records; ++r) {
        track_t& t = tracks[static_cast<size_t>(pick(rng))];
        t.lat = std::max(-32000, std::min(32000, t.lat + step(rng)));
        t.lon = std::max(-32000, std::min(32000, t.lon + step(rng)));
        // The altitude is stepped as a signed int so that it stops at 0 instead of wrapping below
        // zero.
        t.alt = static_cast<unsigned>(std::max(0, static_cast<int>(t.alt) + step(rng) * 100));
        // For kind 0 to 2 (3%) there is no position, for kind 3 lat is NaN, and for kind 90 to 99
        // (10%) the altitude is sent in 25-ft units, so 1000 ft becomes a field of 40.
        const int kind = coin(rng);
        float lat = lat_of(t.lat), lon = lon_of(t.lon);
        if (kind < 3) lat = lon = 0.0f;  // no current position
        if (kind == 3) lat = std::numeric_limits<float>::quiet_NaN();
        const bool units25 = kind >= 90;
        const uint16_t field = units25 ? static_cast<uint16_t>(t.alt / 25) : feet(t.alt);
        out += wire_record(t.id, field, lat, lon, static_cast<uint16_t>(t.flags | (units25 ? kAltitude25Ft : 0)));
    }
    return out;
}

// Appends the entries a callback run should deliver for one map: each entry's current position,
// then its point list, in map order. Any position with a zero lat or lon is skipped, and the
// altitude is scaled by 500.
void expect_seen(const stats_map_t& m, std::vector<seen_t>* want) {
    auto push = [&](uint32_t a, int lat, int lon, int alt) {
        if (lat == 0 || lon == 0) return;
        want->push_back({a, lat * kStatsLatUnit, lon * kStatsLonUnit, static_cast<uint32_t>(alt) * 500});
    };
    for (const auto& kv : m) {
        const stats_entry_t& e = kv.second;
        push(e.address, e.current.lat, e.current.lon, e.current.alt);
        for (const stats_node_t* n = e.points_head; n != nullptr; n = n->next) push(e.address, n->lat, n->lon, n->alt);
    }
}

class StatsRoundTrip : public StatsReport {};

TEST_F(StatsRoundTrip, RandomRecordsReadBackFromThePayload) {
    // The fixed seed makes every round reproducible.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        std::string file_bytes;
        std::vector<seen_t> want;
        std::map<uint32_t, uint32_t> totals;
        std::vector<size_t> sizes;
        // Two snapshots one after the other, as a day file holds them.
        for (int snap = 0; snap < 2; ++snap) {
            // The pool gets a random size below 3000 and the map is fresh, so each snapshot is
            // built on its own.
            stats_pool_t pool(static_cast<uint32_t>(rng() % 3000));
            stats_map_t m;
            // Between 1 and 150 aircraft and between 1 and 4000 records.
            const std::string records = random_records(rng, 1 + static_cast<int>(rng() % 150),
                                                       1 + static_cast<int>(rng() % 4000));
            for (size_t off = 0; off < records.size(); off += kStatsWireRecordSize)
                stats_add_record(m, pool, bytes(records) + off);
            std::vector<uint8_t> payload(kStatsPayloadSize);
            const size_t n = stats_build_payload(m, static_cast<uint32_t>(at_time(kDay, 8 + snap, 0)),
                                                 payload.data(), payload.size());
            // Only the n bytes that were built are appended, not the whole buffer, so the file is
            // the two payloads back to back.
            file_bytes.append(reinterpret_cast<const char*>(payload.data()), n);
            sizes.push_back(n);
            // want and totals carry over across both snapshots, matching a single read of the
            // whole file.
            expect_seen(m, &want);
            for (const auto& kv : m) totals[kv.first] += kv.second.points;
        }
        const std::string path = file(file_bytes);

        g_seen.clear();
        const report_run_t r = run(path, 0, kStatsCallback | kStatsAircraftTotals, true, 0, 0, collect);
        // The result counts the bytes consumed, so it must equal the size of the file.
        EXPECT_EQ(r.result, static_cast<int>(file_bytes.size()));
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(g_seen.size(), want.size());
        EXPECT_TRUE(g_seen == want);
        ASSERT_TRUE(testing_support::JsonCheck::valid(r.out));
        cjson doc;
        ASSERT_EQ(doc.parse(r.out.c_str()), 1);
        std::vector<cjsonnode*> listed = children(doc.node("ac_stats"));
        // totals is an ordered map, so comparing by position also checks that ac_stats lists the
        // addresses in ascending order.
        ASSERT_EQ(listed.size(), totals.size());
        size_t i = 0;
        for (const auto& kv : totals) {
            char hex[16];
            // The format pads to six hex digits; 32-bit identities print wider.
            std::snprintf(hex, sizeof hex, "%06X", static_cast<unsigned>(kv.first));
            EXPECT_EQ(std::string(listed[i]->name), hex);
            EXPECT_EQ(text_of(listed[i]), std::to_string(kv.second));
            ++i;
        }
        // Read from the second snapshot: exactly its bytes.
        EXPECT_EQ(run(path, static_cast<uint32_t>(sizes[0]), kStatsAircraft | kStatsPoints, false).result,
                  static_cast<int>(sizes[1]));
    }
}

}  // namespace
