/*
 * Checks the statistics file report end to end: each test writes payload bytes into a temporary
 * file, either laid out by snapshot() or built by the uploader's own stats_build_payload, and runs
 * stats_report_to through the fixture's run() in text and/or JSON. Every check goes by exact
 * strings on the output and error streams and by the result, which is the number of bytes read
 * from the start offset, or -1 on a failed open, bad offset or bad record. The station is a shared
 * set of coded points, so expected distances, sectors and bins are fixed numbers. The report's
 * "now" is pinned by the fixture and moved only by the availability test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stats_report_fixture.h"

using namespace stats_test;
using testing_support::JsonCheck;

namespace {

// The station and points around it, as codes: due east at 49.7 nm, at
// bearings 337.5 (sector N, 44.1 nm) and 336.5 (sector NW, 42.3 nm), and
// due north at 120.0 and 200.1 nm.
constexpr int kStationLat = 3641, kStationLon = 10;
// Not constexpr because lat_of and lon_of are not; one latitude code is 45/16384 degree and one
// longitude code 45/8192 degree, so code 16384 reads 45.0 and -8192 reads -45.0.
const float kLat = lat_of(kStationLat), kLon = lon_of(kStationLon);
// The third field is an altitude code in 500 ft steps: 10 prints as 5000 ft, 40 as 20000 ft and 70
// as 35000 ft in the expected outputs.
constexpr point_t kEast49{kStationLat, kStationLon + 153, 10};
constexpr point_t kBearing337{kStationLat + 247, kStationLon - 52, 10};
constexpr point_t kBearing336{kStationLat + 235, kStationLon - 52, 10};
constexpr point_t kNorth120{kStationLat + 727, kStationLon, 40};
constexpr point_t kNorth200{kStationLat + 1212, kStationLon, 40};

// Builds the long runs of empty histogram bins and quarter-hour slots that the expected strings
// need.
std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// Two aircraft as the uploader writes them: 0x000001 with its current
// position only, 0xABCDEF with two earlier positions.
std::string uploader_payload(uint32_t now) {
    // The uploader's own pool and map, so the test reads the exact bytes the uploader produces
    // rather than hand-laid ones.
    stats_pool_t pool(8);
    stats_map_t m;
    // Three records for one address; the last one, code 12 (6000 ft), becomes the current position
    // printed first, giving a record count of 3 and two earlier points.
    for (const auto& p : {point_t{100, 200, 10}, point_t{110, 200, 10}, point_t{120, -200, 12}})
        stats_add_record(m, pool,
                         bytes(wire_record(0xABCDEF, feet(static_cast<unsigned>(p.alt) * 500), lat_of(p.lat),
                                           lon_of(p.lon))));
    stats_add_record(m, pool, bytes(wire_record(1, feet(35000), lat_of(16384), lon_of(-8192))));
    std::vector<uint8_t> b(1024);
    // The builder returns the bytes written; only those are kept, so the file ends where the
    // payload ends.
    const size_t n = stats_build_payload(m, now, b.data(), b.size());
    return std::string(b.begin(), b.begin() + static_cast<long>(n));
}

// 15 bytes is one short of the 16-byte snapshot header, so no snapshot is read: the JSON still has
// its empty members, the result is 0 and nothing goes to the error stream.
TEST_F(StatsReport, AFileShorterThanAHeaderIsAnEmptyReport) {
    for (const std::string& bytes : {std::string(), std::string(15, '\x03')}) {
        SCOPED_TRACE(bytes.size());
        const report_run_t r = run(file(bytes), 0, kStatsAircraft | kStatsAircraftTotals, true);
        EXPECT_EQ(r.out, "{\"stats\":{\"version\":1},\"aircraft\":[],\"ac_stats\":{}}");
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(StatsReport, AnUploaderPayloadReadsAsOneSnapshot) {
    const std::string payload = uploader_payload(1700000000);
    const std::string path = file(payload);
    const report_run_t text =
        run(path, 0, kStatsSnapshotLines | kStatsAircraft | kStatsPoints | kStatsFilePositions, false);
    // 1700000000 prints as 22:13:20 UTC; the E line gives, in hex, the file offset after the
    // snapshot, which here is the whole payload.
    EXPECT_EQ(text.out,
              "S,v03,1700000000,22:13:20UTC,2\n"
              "A,000001,1,0: 45.0,-45.0@35000\n"
              "A,ABCDEF,3,2: 0.3,-1.1@6000 0.3,1.1@5000 0.3,1.1@5000\n"
              "E,0x" +
                  [&] {
                      // Formats the payload size the same way the E line prints it.
                      char t[16];
                      std::snprintf(t, sizeof t, "%zx", payload.size());
                      return std::string(t);
                  }() +
                  "\n");
    EXPECT_EQ(text.result, static_cast<int>(payload.size()));

    // In JSON the time loses its "UTC" suffix, and the aircraft appear in the same order as the
    // text's A lines.
    const report_run_t json = run(path, 0, kStatsAircraft | kStatsPoints, true);
    ASSERT_TRUE(JsonCheck::valid(json.out)) << json.out;
    cjson doc;
    ASSERT_EQ(doc.parse(json.out.c_str()), 1);
    std::vector<cjsonnode*> snaps = children(doc.node("aircraft"));
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(text_of(snaps[0]->node("time")), "22:13:20");
    EXPECT_EQ(text_of(snaps[0]->node("ac_count")), "2");
    std::vector<cjsonnode*> ac = children(snaps[0]->node("ac"));
    ASSERT_EQ(ac.size(), 2u);
    EXPECT_EQ(text_of(ac[1]->node("hex")), "ABCDEF");
    EXPECT_EQ(text_of(ac[1]->node("hit_count")), "3");
    EXPECT_EQ(text_of(ac[1]->node("pos_count")), "2");
    std::vector<cjsonnode*> pos = children(ac[1]->node("positions"));
    // Positions are flattened as latitude, longitude and feet per point, so three points give nine
    // numbers, current point first.
    ASSERT_EQ(pos.size(), 9u);  // three numbers per point
    EXPECT_EQ(text_of(pos[0]), "0.3");
    EXPECT_EQ(text_of(pos[1]), "-1.1");
    EXPECT_EQ(text_of(pos[2]), "6000");
    EXPECT_EQ(json.result, static_cast<int>(payload.size()));
}

TEST_F(StatsReport, StartOffsetsAndFileErrors) {
    // The first snapshot takes 16 + 8 + 5 = 29 bytes and the second 16 + (8 + 10) + (8 + 5) = 47,
    // so the file holds 76.
    const std::string first = snapshot(at_time(kDay, 10, 0), {{1, 1, {{5, 5, 1}}}});
    const std::string second = snapshot(at_time(kDay, 11, 0), {{2, 4, {{5, 5, 1}, {6, 6, 1}}}, {3, 1, {{7, 7, 1}}}});
    const std::string path = file(first + second);
    struct case_t {
        const char* legend;
        std::string path;
        uint32_t start;
        int result;
        std::string out, err;
    };
    // Named but never written, so opening it fails.
    const std::string missing = dir_.file("missing.bin");
    // A start equal to the total reads nothing and returns 0; one byte past it returns -1 with the
    // length/offset message.
    const uint32_t total = static_cast<uint32_t>(first.size() + second.size());
    const case_t cases[] = {
        {"from the start", path, 0, static_cast<int>(total), "S,v03,1702116000,10:00:00UTC,1\nS,v03,1702119600,11:00:00UTC,2\n", ""},
        {"from the second payload", path, static_cast<uint32_t>(first.size()), static_cast<int>(second.size()),
         "S,v03,1702119600,11:00:00UTC,2\n", ""},
        {"at the end", path, total, 0, "", ""},
        {"past the end", path, total + 1, -1, "", "[e]Incorrect file length/offset in " + path + "\n"},
        {"no such file", missing, 0, -1, "", "[e]Could not open " + missing + " for reading\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const report_run_t r = run(c.path, c.start, kStatsSnapshotLines, false);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Counts and logs every point handed over; kept global because the callback is a plain function
// pointer.
int g_callbacks = 0;
std::string g_callback_log;
int log_position(uint32_t address, float lat, float lon, uint32_t ft) {
    ++g_callbacks;
    char t[96];
    std::snprintf(t, sizeof t, "%06X %.4f %.4f %u;", static_cast<unsigned>(address), lat, lon,
                  static_cast<unsigned>(ft));
    g_callback_log += t;
    return 7;
}

// One point has latitude code 0 and another longitude code 0; only the 45, -45 point is printed
// and passed to the callback, yet the A line still shows the file's count field of 2.
TEST_F(StatsReport, PointsWithAZeroCoordinateAreNeitherWrittenNorCounted) {
    const std::string path = file(snapshot(
        at_time(kDay, 10, 0), {{0x4CA123, 3, {{0, 500, 10}, {16384, -8192, 70}, {16384, 0, 70}}}}));
    g_callbacks = 0;
    g_callback_log.clear();
    const report_run_t r = run(path, 0, kStatsAircraft | kStatsPoints | kStatsCallback | kStatsHistogram, false, kLat,
                               kLon, log_position);
    // Altitude code 70 is 35000 ft.
    EXPECT_EQ(r.out, "A,4CA123,3,2: 45.0,-45.0@35000\nHIST,\n");
    EXPECT_EQ(g_callbacks, 1);
    EXPECT_EQ(g_callback_log, "4CA123 45.0000 -45.0000 35000;");
}

// The snapshot takes 16 + 8 + 2 × 5 = 34 bytes, which is the result in each run.
TEST_F(StatsReport, TheCallbackOnlyWithItsOption) {
    const std::string path = file(snapshot(at_time(kDay, 10, 0), {{7, 2, {{100, 100, 1}, {200, 200, 2}}}}));
    g_callbacks = 0;
    g_callback_log.clear();
    // A callback is passed but kStatsCallback is not set, so it is never called.
    EXPECT_EQ(run(path, 0, kStatsAircraft | kStatsPoints, false, 0, 0, log_position).result, 34);
    EXPECT_EQ(g_callbacks, 0);
    const report_run_t r = run(path, 0, kStatsCallback, false, 0, 0, log_position);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(g_callbacks, 2);
    // Both points arrive in file order: code 100 gives 0.2747 and 0.5493 degrees at code 1 (500
    // ft); code 200 gives twice those at 1000 ft.
    EXPECT_EQ(g_callback_log, "000007 0.2747 0.5493 500;000007 0.5493 1.0986 1000;");
    // The option without a function pointer still reads the whole file.
    EXPECT_EQ(run(path, 0, kStatsCallback, false).result, 34);  // no callback given: nothing called
}

// The AVR line gives minutes up and the percentage of the day; the windows follow as HHMM-HHMM in
// text and as minutes of the day in JSON.
TEST_F(StatsReport, AvailabilityWindows) {
    struct case_t {
        const char* legend;
        std::vector<uint64_t> times;
        time_t now;
        std::string text;
        std::string windows;  // JSON
    };
    const time_t later = static_cast<time_t>(at_time(kDay + 3, 9, 0));
    // Percent worked through: 5 minutes over a past day's 1440 is 0.35, printed 0.3; "today" with
    // now at 10:30 gives 30 of 630 minutes since midnight, 4.8; 7 of 1440 gives 0.5.
    const case_t cases[] = {
        {"gaps over 15 minutes close a window", {at_time(kDay, 10, 0), at_time(kDay, 10, 5), at_time(kDay, 10, 40)},
         later, "AVR,5,0.3\n1000-1005\n1040-1040\n", "[[600,605],[640,640]]"},
        {"a first snapshot in the first ten minutes opens at midnight", {at_time(kDay, 0, 7)}, later,
         "AVR,7,0.5\n0000-0007\n", "[[0,7]]"},
        {"today: the open window runs to now",
         {at_time(kDay, 10, 0), at_time(kDay, 10, 10), at_time(kDay, 10, 20)},
         static_cast<time_t>(at_time(kDay, 10, 30)), "AVR,30,4.8\n1000-1030\n", "[[600,630]]"},
        {"today: an old window stays where it ended", {at_time(kDay, 10, 0)},
         static_cast<time_t>(at_time(kDay, 10, 11)), "AVR,0,0.0\n1000-1000\n", "[[600,600]]"},
        {"the first minute of the day divides by no minutes", {at_time(kDay, 0, 0, 10)},
         static_cast<time_t>(at_time(kDay, 0, 0, 40)), "AVR,0,0.0\n0000-0000\n", "[[0,0]]"},
        {"past midnight a new window opens", {at_time(kDay, 23, 50), at_time(kDay + 1, 0, 5)}, later,
         "AVR,5,0.3\n2350-2350\n0000-0005\n", "[[1430,1430],[0,5]]"},
        {"no snapshot", {}, later, "AVR,0,0.0\n", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::string bytes;
        for (uint64_t t : c.times) bytes += snapshot(t, {{1, 1, {{5, 5, 1}}}});
        const std::string path = file(bytes);
        g_report_now = c.now;
        EXPECT_EQ(run(path, 0, kStatsAvailability, false).out, c.text);
        const report_run_t j = run(path, 0, kStatsAvailability, true);
        ASSERT_TRUE(JsonCheck::valid(j.out)) << j.out;
        // Day of the last snapshot, or 0 with no snapshot; JSON weekday counts from Monday as 0,
        // so 1970-01-01 (a Thursday) is 3 and kDay is 5.
        const uint64_t day = c.times.empty() ? 0 : c.times.back() / 86400;
        // The minutes and percent are cut from the text's "AVR,up,percent" line, skipping its
        // four-character prefix, so text and JSON must agree.
        const std::string up = c.text.substr(4, c.text.find(',', 4) - 4);
        const std::string percent = c.text.substr(c.text.find(',', 4) + 1, c.text.find('\n') - c.text.find(',', 4) - 1);
        EXPECT_EQ(j.out, "{\"stats\":{\"version\":1},\"availability\":{\"weekday\": " + std::to_string((day + 3) % 7) +
                             ", \"timestamp_noon\": " + std::to_string(day * 86400 + 43200) + ", \"time_up\":" + up +
                             ",\"percent\":" + percent + ",\"windows\":" + c.windows + "}}");
    }
}

// Sector columns count hits by distance: E holds the four 49.7 nm points in its first column; N
// holds the 44.1 nm point in its first, four at 120 nm in its third and three at 200.1 nm in its
// fourth; the 336.5° point falls in NW.
TEST_F(StatsReport, DirectionsRangesAndPolar) {
    const std::vector<point_t> points = {kEast49,   kEast49,   kEast49,   kEast49,   kBearing337, kBearing336,
                                         kNorth120, kNorth120, kNorth120, kNorth120, kNorth200,   kNorth200,
                                         kNorth200};
    // One aircraft per point: a maximum names the aircraft of the fourth hit.
    std::vector<aircraft_t> aircraft;
    // Addresses run 1 to 13 in point order, so the fourth 120 nm hit is aircraft 0x0A and the
    // fourth east hit is 0x04, the addresses the JSON maxima name.
    for (size_t i = 0; i < points.size(); ++i)
        aircraft.push_back({static_cast<uint32_t>(i + 1), 1, {points[i]}});
    const std::string path = file(snapshot(at_time(kDay, 10, 0), aircraft));
    const unsigned all = kStatsDirections | kStatsHistogram | kStatsPolar;

    const report_run_t text = run(path, 0, all, false, kLat, kLon);
    // The histogram has 120 one-nautical-mile bins: 42.3 nm lands in bin 42, 44.1 in 44 and the
    // four 49.7 in 49; the 120 and 200 nm points fall outside. Polar rows give the bearing in
    // radians, then the distance rounded down to a multiple of 5 (49.7 to 45, 44.1 and 42.3 to
    // 40).
    EXPECT_EQ(text.out,
              "DIR,0\n"
              "N:1,0,4,3,M,120\n"
              "NE:0,0,0,0,M,0\n"
              "E:4,0,0,0,M,49\n"
              "SE:0,0,0,0,M,0\n"
              "S:0,0,0,0,M,0\n"
              "SW:0,0,0,0,M,0\n"
              "W:0,0,0,0,M,0\n"
              "NW:1,0,0,0,M,0\n"
              "HIST," +
                  repeat(",0", 42) + ",1,0,1,0,0,0,0,4" + repeat(",0", 70) +
                  "\n"
                  "0.000 120 4 0\n"
                  "0.000 200 3 0\n"
                  "1.553 45 4 4\n"
                  "5.864 40 1 1\n"
                  "5.882 40 1 1\n");

    const report_run_t json = run(path, 0, all, true, kLat, kLon);
    ASSERT_TRUE(JsonCheck::valid(json.out)) << json.out;
    cjson doc;
    ASSERT_EQ(doc.parse(json.out.c_str()), 1);
    std::vector<cjsonnode*> n = children(doc.node("dir_stats")->node("N"));
    ASSERT_EQ(n.size(), 6u);
    EXPECT_EQ(text_of(n[4]), "120");
    EXPECT_EQ(text_of(n[5]), "00000A");
    EXPECT_EQ(text_of(children(doc.node("dir_stats")->node("E"))[5]), "000004");
    EXPECT_EQ(children(doc.node("histogram")).size(), 120u);
    // The polar member is empty in JSON even though the text prints five polar rows.
    EXPECT_EQ(doc.node("polar")->count, 0);
}

// A15S sums hit_count and pos_count per quarter hour over all aircraft: 10:14 falls in slot 1000
// with 5 + 9 = 14 records and 1 + 2 = 3 points, and 23:59 in 2345 with 2 and 0.
TEST_F(StatsReport, TheAddressFilterLimitsLinesPointsAndRangesNotTotals) {
    const std::string path = file(snapshot(at_time(kDay, 10, 14), {{0xAAAAAA, 5, {kEast49, kEast49}},
                                                                  {0xBBBBBB, 9, {kNorth120, kNorth120, kNorth120}}}) +
                                  snapshot(at_time(kDay, 23, 59), {{0xBBBBBB, 2, {kNorth120}}}));
    const unsigned options = kStatsAircraft | kStatsPoints | kStatsAircraftTotals | kStatsQuarterHours |
                             kStatsDirections | kStatsSnapshotLines;
    const report_run_t r = run(path, 0, options, false, kLat, kLon, nullptr, 0xAAAAAA);
    // S lines keep their full aircraft counts and ACS sums each aircraft's count field (AAAAAA 1,
    // BBBBBB 2 + 0); only the A line and the E sector's two hits are limited to the filtered
    // address.
    EXPECT_EQ(r.out,
              "S,v03,1702116840,10:14:00UTC,2\n"
              "A,AAAAAA,5,1: 10.0,0.9@5000 10.0,0.9@5000\n"
              "S,v03,1702166340,23:59:00UTC,1\n"
              "ACS,2\nAAAAAA,1\nBBBBBB,2\n"
              "DIR,0\nN:0,0,0,0,M,0\nNE:0,0,0,0,M,0\nE:2,0,0,0,M,0\nSE:0,0,0,0,M,0\n"
              "S:0,0,0,0,M,0\nSW:0,0,0,0,M,0\nW:0,0,0,0,M,0\nNW:0,0,0,0,M,0\n"
              "A15S,0,0\n1000,14,3\n2345,2,0\n");
}

TEST_F(StatsReport, QuarterHoursInJsonListEverySlot) {
    const std::string path = file(snapshot(at_time(kDay, 0, 14), {{1, 3, {{5, 5, 1}, {6, 6, 1}}}}) +
                                  snapshot(at_time(kDay, 23, 45), {{1, 1, {{5, 5, 1}}}}));
    const report_run_t r = run(path, 0, kStatsQuarterHours, true);
    // 96 slots in JSON: 00:14 is slot 0 with [3,1], then 94 empty slots, and 23:45 is the last
    // with [1,0].
    EXPECT_EQ(r.out, "{\"stats\":{\"version\":1},\"15min_stats\":[[3,1]" + repeat(",[0,0]", 94) + ",[1,0]]}");
}

// A bad tag or a zero time stops the read silently, while a truncated record adds the X message;
// in every case the result is -1 and the summaries still follow the good snapshot.
TEST_F(StatsReport, BadHeadersAndShortReads) {
    const std::string good = snapshot(at_time(kDay, 10, 0), {{1, 2, {{5, 5, 1}, {6, 6, 1}}}});
    const std::string big = snapshot(at_time(kDay, 11, 0), {{2, 1, {{7, 7, 1}}}, {3, 4, {{8, 8, 1}, {9, 9, 1}}}});
    struct case_t {
        const char* legend;
        std::string bytes;
        std::string err;
    };
    std::string zero_time = good;
    // Bytes 4 to 11 are the 8-byte time, so this copy of the good snapshot carries time 0.
    for (int i = 4; i < 12; ++i) zero_time[static_cast<size_t>(i)] = 0;
    const std::string x = "X,Could not read stats data!\n";
    // The second snapshot is 16 + (8 + 5) + (8 + 10) = 47 bytes; the cuts end inside the last
    // point, four bytes into the second aircraft's 8-byte head, and right after the first aircraft
    // while the header still counts two.
    const case_t cases[] = {
        {"tag bytes 0 and 3 differ", good + snapshot(at_time(kDay, 11, 0), {}, 0x04030303), ""},
        {"tag 0", good + snapshot(at_time(kDay, 11, 0), {}, 0), ""},
        {"time 0", good + zero_time, ""},
        {"cut inside an aircraft's points", good + big.substr(0, big.size() - 3), x},
        {"cut inside an aircraft's head", good + big.substr(0, 16 + 8 + 5 + 4), x},
        {"more aircraft than the file holds", good + big.substr(0, 16 + 8 + 5), x},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::string path = file(c.bytes);
        for (unsigned options : {kStatsAircraft | kStatsPoints | kStatsAircraftTotals, +kStatsAircraftTotals,
                                 kStatsAircraft | kStatsAircraftTotals}) {
            SCOPED_TRACE(options);
            const report_run_t j = run(path, 0, options, true);
            EXPECT_EQ(j.result, -1);
            EXPECT_EQ(j.err, c.err);
            ASSERT_TRUE(JsonCheck::valid(j.out)) << j.out;
            cjson doc;
            ASSERT_EQ(doc.parse(j.out.c_str()), 1);
            // The good snapshot was read; the summaries follow.
            EXPECT_EQ(text_of(doc.node("ac_stats")->node("000001")), "1");
            const report_run_t t = run(path, 0, options | kStatsSnapshotLines, false);
            EXPECT_EQ(t.result, -1);
            // rfind at position 0 checks that the output starts with the good snapshot's line.
            EXPECT_EQ(t.out.rfind("S,v03,1702116000,10:00:00UTC,1\n", 0), 0u) << t.out;
            EXPECT_NE(t.out.find("\nACS,"), std::string::npos) << t.out;
        }
    }
}

// Points print only together with A lines, yet sectors still count them; a sector with a single
// hit keeps maximum 0 and address 000000, as NW does above.
TEST_F(StatsReport, PointsOnlyWithAircraftLines) {
    const std::string path = file(snapshot(at_time(kDay, 10, 0), {{1, 1, {kEast49}}}));
    struct case_t {
        const char* legend;
        unsigned options;
        bool json;
        std::string out;
    };
    const case_t cases[] = {
        {"points and directions without aircraft, JSON", kStatsPoints | kStatsDirections, true,
         "{\"stats\":{\"version\":1},\"dir_stats\":{\"N\":[0,0,0,0,0,\"000000\"],\"NE\":[0,0,0,0,0,\"000000\"],"
         "\"E\":[1,0,0,0,0,\"000000\"],\"SE\":[0,0,0,0,0,\"000000\"],\"S\":[0,0,0,0,0,\"000000\"],"
         "\"SW\":[0,0,0,0,0,\"000000\"],\"W\":[0,0,0,0,0,\"000000\"],\"NW\":[0,0,0,0,0,\"000000\"]}}"},
        {"points without aircraft, text", kStatsPoints | kStatsSnapshotLines, false,
         "S,v03,1702116000,10:00:00UTC,1\n"},
        {"aircraft without points, text", kStatsAircraft | kStatsHistogram, false, "A,000001,1,0\nHIST,\n"},
        {"aircraft without points, JSON", kStatsAircraft, true,
         "{\"stats\":{\"version\":1},\"aircraft\":[{\"time\":\"10:00:00\",\"ac_count\":1, \"ac\":["
         "{\"hex\":\"000001\",\"hit_count\":1,\"pos_count\":0,\"positions\":[]}\n]}]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const report_run_t r = run(path, 0, c.options, c.json, kLat, kLon);
        EXPECT_EQ(r.out, c.out);
        // Every case reads the whole 16 + 8 + 5 = 29-byte snapshot.
        EXPECT_EQ(r.result, 29);
        EXPECT_TRUE(!c.json || JsonCheck::valid(r.out));
    }
}

// 0xFFF sets every option, so each report section appears once.
TEST_F(StatsReport, EverySummaryInTextAndJson) {
    const std::string path =
        file(snapshot(at_time(kDay, 10, 0), {{0xABC, 2, {kEast49, kNorth120}}, {0xDEF, 1, {kBearing337}}}) +
             snapshot(at_time(kDay, 10, 5), {{0xABC, 1, {kEast49}}}));
    const unsigned all = 0xFFF;
    const report_run_t t = run(path, 0, all, false, kLat, kLon);
    // Two snapshots of 16 + (8 + 10) + (8 + 5) = 47 and 16 + 8 + 5 = 29 bytes, which are the E
    // offsets 0x2f and 0x4c.
    EXPECT_EQ(t.result, static_cast<int>(16 + 8 + 10 + 8 + 5 + 16 + 8 + 5));
    EXPECT_EQ(t.out.substr(0, t.out.find("ACS")),
              "S,v03,1702116000,10:00:00UTC,2\n"
              "A,000ABC,2,1: 10.0,0.9@5000 12.0,0.1@20000\n"
              "A,000DEF,1,0: 10.7,-0.2@5000\n"
              "E,0x2f\n"
              "S,v03,1702116300,10:05:00UTC,1\n"
              "A,000ABC,1,0: 10.0,0.9@5000\n"
              "E,0x4c\n");
    // ACS gives the number of aircraft, then per address the sum of its count fields: 000ABC has 1
    // + 0 and 000DEF 0.
    EXPECT_NE(t.out.find("ACS,2\n000ABC,1\n000DEF,0\nDIR,0\n"), std::string::npos);
    // Now is ten days later, so the 5 minutes count against a full day (0.3 %), and slot 1000 sums
    // 2 + 1 + 1 = 4 records and 1 point.
    EXPECT_NE(t.out.find("\nAVR,5,0.3\n1000-1005\nA15S,0,0\n1000,4,1\n"), std::string::npos);
    const report_run_t j = run(path, 0, all, true, kLat, kLon);
    ASSERT_TRUE(JsonCheck::valid(j.out)) << j.out;
    cjson doc;
    ASSERT_EQ(doc.parse(j.out.c_str()), 1);
    const std::vector<std::string> members = {"stats", "aircraft",  "ac_stats",     "dir_stats",
                                              "histogram", "polar", "availability", "15min_stats"};
    std::vector<cjsonnode*> top = children(&doc);
    ASSERT_EQ(top.size(), members.size());
    // The JSON members must come in exactly this order.
    for (size_t i = 0; i < top.size(); ++i) EXPECT_EQ(top[i]->name, members[i]);
}

}  // namespace
