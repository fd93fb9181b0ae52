/*
 * Tests how wire aircraft records become per-address statistics entries and how those entries are
 * written out. Records are keyed by address and counted, and when a record moves the position by a
 * summed latitude, longitude and altitude difference of 5 or more, the old current position is
 * pushed onto a newest-first list of nodes taken from a fixed pool. The StatsState fixture's
 * shared state holds two collections with their pools; a switch sends new records to the other
 * collection and refills the pool of the one switched to. stats_build_payload writes a 16-byte
 * header and the entries in address order, stopping at an entry boundary when room runs out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "stats_fixture.h"
#include "wire_hex.h"

using namespace stats_test;

namespace {

// Grid units as stored in an entry; alt counts steps of 500 ft, since at() multiplies it by 500
// before feet() and the 25000 ft record reads back as 50.
struct pos_t {
    int lat, lon, alt;
};

// Builds one wire record from grid units, converting latitude and longitude with lat_of and lon_of
// so that the stored values come out as given.
std::string at(uint32_t id, pos_t p, uint16_t flags = 0) {
    return wire_record(id, feet(static_cast<unsigned>(p.alt) * 500), lat_of(p.lat), lon_of(p.lon), flags);
}

// Follows points_head through next, so the vector keeps the list's newest-first order.
std::vector<pos_t> earlier(const stats_entry_t& e) {
    std::vector<pos_t> v;
    for (const stats_node_t* n = e.points_head; n != nullptr; n = n->next) v.push_back({n->lat, n->lon, n->alt});
    return v;
}

void expect_position(const stats_position_t& got, pos_t want) {
    EXPECT_EQ(got.lat, want.lat);
    EXPECT_EQ(got.lon, want.lon);
    EXPECT_EQ(got.alt, want.alt);
}

class StatsAdd : public StatsState {};

struct add_case_t {
    const char* legend;
    std::vector<std::string> records;
    uint32_t key;
    unsigned count;
    pos_t current;
    std::vector<pos_t> points;  // newest first
};

// A record that moves by 4 or less only adds to the count, while 5 or more pushes the previous
// current position to the head of the earlier list: 1000,1000 to 1003,1002 is 3 + 2 = 5.
TEST_F(StatsAdd, RecordsBuildTheCurrentPositionAndTheEarlierOnes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Changing byte 0 without the 32-bit identity flag must not alter the key, which stays the
    // 24-bit 0x123456.
    std::string byte0 = at(0x123456, {10, 10, 1});
    byte0[0] = static_cast<char>(0xAB);
    // Latitude 90 maps to 32767 and longitude 180 wraps to -32768, so 1.0 degree is 364 in
    // latitude and 182 in longitude; NaN, infinite or off-globe positions count the record but
    // leave the position unchanged.
    const add_case_t cases[] = {
        {"first record: count 1, no earlier point", {at(0x4CA123, {18204, -1000, 70})}, 0x4CA123, 1,
         {18204, -1000, 70}, {}},
        {"a move of d = 4 changes only the count",
         {at(0x4CA123, {1000, 1000, 70}), at(0x4CA123, {1003, 1001, 70})}, 0x4CA123, 2, {1000, 1000, 70}, {}},
        {"a move of d = 5 keeps the old position",
         {at(0x4CA123, {1000, 1000, 70}), at(0x4CA123, {1003, 1002, 70})}, 0x4CA123, 2, {1003, 1002, 70},
         {{1000, 1000, 70}}},
        {"the altitude counts in d", {at(0x4CA123, {1000, 1000, 70}), at(0x4CA123, {1000, 1000, 75})}, 0x4CA123, 2,
         {1000, 1000, 75}, {{1000, 1000, 70}}},
        {"newest earlier point first",
         {at(7, {100, 100, 1}), at(7, {200, 100, 1}), at(7, {300, 100, 1}), at(7, {302, 101, 1})}, 7, 4,
         {300, 100, 1}, {{200, 100, 1}, {100, 100, 1}}},
        {"flags bit 12 keys by the 32-bit identity", {at(0x81234567, {10, 10, 1}, kIdentity32)}, 0x81234567, 1,
         {10, 10, 1}, {}},
        {"without bit 12 byte 0 is ignored", {byte0}, 0x123456, 1, {10, 10, 1}, {}},
        {"altitude field 1000 with bit 15 is 25000 ft", {wire_record(1, 1000, lat_of(5), lon_of(5), kAltitude25Ft)},
         1, 1, {5, 5, 50}, {}},
        {"altitude field 1000 without bit 15 is 0 ft", {wire_record(1, 1000, lat_of(5), lon_of(5))}, 1, 1,
         {5, 5, 0}, {}},
        {"an altitude beyond 8 bits stays 255", {wire_record(1, 8191, lat_of(5), lon_of(5), kAltitude25Ft)}, 1, 1,
         {5, 5, 255}, {}},
        {"the highest field without bit 15", {wire_record(1, 65535, lat_of(5), lon_of(5))}, 1, 1, {5, 5, 127}, {}},
        {"latitude 90 is one unit short of the pole", {wire_record(1, 0, 90.0f, 1.0f)}, 1, 1, {32767, 182, 0}, {}},
        {"latitude -90", {wire_record(1, 0, -90.0f, 1.0f)}, 1, 1, {-32768, 182, 0}, {}},
        {"longitude 180 is the meridian -180", {wire_record(1, 0, 1.0f, 180.0f)}, 1, 1, {364, -32768, 0}, {}},
        {"longitude -180", {wire_record(1, 0, 1.0f, -180.0f)}, 1, 1, {364, -32768, 0}, {}},
        {"a NaN position counts the record only", {wire_record(1, 0, nan, 1.0f)}, 1, 1, {0, 0, 0}, {}},
        {"a NaN after a position keeps it", {at(1, {50, 50, 5}), wire_record(1, 0, 1.0f, nan)}, 1, 2, {50, 50, 5}, {}},
        {"latitude off the globe is skipped", {at(1, {50, 50, 5}), wire_record(1, 0, 91.0f, 1.0f)}, 1, 2,
         {50, 50, 5}, {}},
        {"infinite longitude is skipped", {at(1, {50, 50, 5}), wire_record(1, 0, 1.0f, inf)}, 1, 2, {50, 50, 5}, {}},
        {"no earlier point from a record without position",
         {wire_record(1, 0, 0.0f, 0.0f), at(1, {50, 50, 5})}, 1, 2, {50, 50, 5}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Resets the shared state so that each case starts from an empty collection 0.
        stats_reset_state(true);
        std::string all;
        for (const auto& r : c.records) all += r;
        EXPECT_EQ(stats_add_positions(all.data(), static_cast<int>(c.records.size())), 0);
        const stats_map_t& m = stats_collection(0);
        ASSERT_EQ(m.size(), 1u);
        ASSERT_EQ(m.count(c.key), 1u);
        const stats_entry_t& e = m.at(c.key);
        EXPECT_EQ(e.address, c.key);
        EXPECT_EQ(e.records, c.count);
        EXPECT_EQ(e.points, c.points.size());
        expect_position(e.current, c.current);
        const std::vector<pos_t> got = earlier(e);
        ASSERT_EQ(got.size(), c.points.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            // The casts narrow to the entry's field widths so that the brace initialisation of
            // stats_position_t is not narrowing.
            expect_position({static_cast<int16_t>(got[i].lat), static_cast<int16_t>(got[i].lon),
                             static_cast<uint8_t>(got[i].alt)},
                            c.points[i]);
        }
    }
}

// With only two nodes, the first two moves store 10 and then 20; the later moves find the pool
// empty and drop the pushed point, yet the current position still advances to 50.
TEST_F(StatsAdd, AnEmptyPoolDropsEarlierPointsButKeepsTheCurrentOne) {
    stats_pool_t pool(2);
    stats_map_t m;
    for (int i = 1; i <= 5; ++i) stats_add_record(m, pool, bytes(at(9, {i * 10, 0 + 1, 1})));
    const stats_entry_t& e = m.at(9);
    EXPECT_EQ(e.records, 5);
    EXPECT_EQ(e.points, 2);
    expect_position(e.current, {50, 1, 1});
    const std::vector<pos_t> got = earlier(e);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].lat, 20);  // the first two moves took the nodes
    EXPECT_EQ(got[1].lat, 10);
    EXPECT_EQ(pool.free_count(), 0u);
}

// Positions 10 apart in turn push a point on every record after the first, 65536 pushes in all,
// but points stops at 65535 and takes no more nodes; records wraps, so 65537 records read as 1.
TEST_F(StatsAdd, AnEntryTakesNoPointAfter65535) {
    stats_pool_t pool(70000);
    stats_map_t m;
    const std::string a = at(3, {1000, 1000, 10}), b = at(3, {1010, 1000, 10});
    for (int i = 0; i < 65537; ++i) stats_add_record(m, pool, bytes(i % 2 ? b : a));
    const stats_entry_t& e = m.at(3);
    EXPECT_EQ(e.points, 65535);
    EXPECT_EQ(pool.free_count(), 70000u - 65535u);
    EXPECT_EQ(e.records, 1);  // 65537 wraps at 65536
}

// Two records with one move take one node from pool 0; stats_switch_collections returns the index
// it leaves, first 0 and then 1.
TEST_F(StatsAdd, ASwitchSendsNewRecordsToTheOtherCollectionAndRefillsItsPool) {
    add(at(1, {10, 10, 1}) + at(1, {20, 10, 1}));
    EXPECT_EQ(stats_pool(0).free_count(), kStatsPoolNodes - 1);
    EXPECT_EQ(stats_switch_collections(), 0);
    EXPECT_EQ(stats_current_index(), 1);
    add(at(2, {10, 10, 1}));
    EXPECT_EQ(stats_collection(0).size(), 1u);
    EXPECT_EQ(stats_collection(0).count(1), 1u);
    EXPECT_EQ(stats_collection(1).size(), 1u);
    EXPECT_EQ(stats_collection(1).count(2), 1u);
    // The next switch refills the first pool, whose collection the thread
    // has emptied meanwhile.
    stats_collection(0).clear();
    EXPECT_EQ(stats_switch_collections(), 1);
    EXPECT_EQ(stats_pool(0).free_count(), kStatsPoolNodes);
}

// b + 1 == a shows that nodes are handed out downward from the top of the array; reset() zeroes
// the nodes taken and frees all four again, and a fifth take returns null.
TEST(StatsPool, StartsUntouchedAndAResetZeroesTheNodesTaken) {
    stats_pool_t pool(4);
    EXPECT_EQ(pool.capacity(), 4u);
    stats_node_t* a = pool.take();
    stats_node_t* b = pool.take();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b + 1, a);  // taken from the top
    a->lat = 5;
    b->alt = 7;
    pool.reset();
    EXPECT_EQ(pool.free_count(), 4u);
    EXPECT_EQ(a->lat, 0);
    EXPECT_EQ(b->alt, 0);
    for (int i = 0; i < 4; ++i) EXPECT_NE(pool.take(), nullptr);
    EXPECT_EQ(pool.take(), nullptr);
}

// Two aircraft: 0x000001 with its current position only, 0xABCDEF with
// two earlier positions.
stats_map_t small_collection(stats_pool_t& pool) {
    stats_map_t m;
    // Moves of 10 and then 10 + 400 push two earlier points, the newest being 110.
    for (const pos_t& p : {pos_t{100, 200, 10}, pos_t{110, 200, 10}, pos_t{120, -200, 12}})
        stats_add_record(m, pool, bytes(at(0xABCDEF, p)));
    stats_add_record(m, pool, bytes(wire_record(1, feet(0), lat_of(-5), lon_of(7))));
    return m;
}

// The header is a fixed first word, the given time little-endian (0x65432100 as 00 21 43 65), a
// zero word and the entry count 2; each entry is a 32-bit address, 16-bit records and points, the
// current position as 16-bit lat and lon with an 8-bit alt, then 5 bytes per earlier point, so 38
// ff is -200.
TEST(StatsPayload, HeaderThenEntriesInAddressOrderWithTheirPointsNewestFirst) {
    stats_pool_t pool(10);
    const stats_map_t m = small_collection(pool);
    uint8_t out[200];
    const size_t n = stats_build_payload(m, 0x65432100, out, sizeof out);
    EXPECT_EQ(wire_hex::to_hex(out, n), wire_hex::to_hex(wire_hex::hex("03030303 00214365 00000000 02000000"
                                                                   " 01000000 0100 0000 fbff 0700 00"
                                                                   " efcdab00 0300 0200 7800 38ff 0c"
                                                                   " 6e00 c800 0a 6400 c800 0a")));
}

// With no entries the count word is 0 and nothing follows the 16 header bytes.
TEST(StatsPayload, AnEmptyCollectionIsTheHeaderAlone) {
    uint8_t out[kStatsPayloadSize];
    EXPECT_EQ(wire_hex::to_hex(out, stats_build_payload(stats_map_t(), 1, out, sizeof out)),
              wire_hex::to_hex(wire_hex::hex("03030303 01000000 00000000 00000000")));
}

// The header's count and each entry's point count always describe the
// bytes that were written, and nothing goes past the room.
TEST(StatsPayload, ACollectionPastTheBufferEndsAtAnEntryBoundary) {
    struct case_t {
        const char* legend;
        int aircraft;
        int moves;  // per aircraft
        uint32_t entries;
        size_t length;
        uint16_t last_points;
    };
    const case_t cases[] = {
        // 16 + 13 * 10002 = 130042: the 10003rd entry finds 6 bytes.
        {"many aircraft without points", 10003, 1, 10002, 130042, 0},
        // (130048 - 16 - 13) / 5 = 26003 points of 29999 fit.
        {"one aircraft with too many points", 1, 30000, 1, 130044, 26003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        stats_pool_t pool(100000);
        stats_map_t m;
        // Latitude alternating between 10 and 20 moves by 10 on each record, so one aircraft with
        // 30000 moves gets 29999 earlier points.
        for (int a = 1; a <= c.aircraft; ++a)
            for (int k = 0; k < c.moves; ++k)
                stats_add_record(m, pool, bytes(at(static_cast<uint32_t>(a), {10 + (k % 2) * 10, 10, 1})));
        // The room passed is kStatsPayloadSize while the vector keeps 64 guard bytes of 0xEE past
        // it, so out[kStatsPayloadSize] shows any overrun.
        std::vector<uint8_t> out(kStatsPayloadSize + 64, 0xEE);
        const size_t n = stats_build_payload(m, 1, out.data(), kStatsPayloadSize);
        EXPECT_EQ(n, c.length);
        // Bytes 12-15 of the header hold the entry count.
        EXPECT_EQ(get_le32(&out[12]), c.entries);
        EXPECT_EQ(out[kStatsPayloadSize], 0xEE);
        // Walk the entries by their own counts: they end exactly at n.
        size_t off = 16;
        uint16_t points = 0;
        for (uint32_t i = 0; i < c.entries; ++i) {
            // Each entry's point count sits at offset 6, after the 4-byte address and the 2-byte
            // record count.
            points = get_le16(&out[off + 6]);
            off += kStatsEntrySize + kStatsPositionSize * points;
        }
        EXPECT_EQ(off, n);
        EXPECT_EQ(points, c.last_points);
    }
}

// Positions print in degrees and feet: 16384 is 45.0 latitude, -8192 is -45.0 longitude and alt 70
// is 35000 ft; the identical third record adds only to the count [3], and printing twice must give
// the same line.
TEST(StatsEntryHelpers, PrintedAndWrittenInPayloadForm) {
    stats_pool_t pool(4);
    stats_map_t m;
    stats_add_record(m, pool, bytes(at(0x4CA123, {16000, -8000, 68})));
    stats_add_record(m, pool, bytes(at(0x4CA123, {16384, -8192, 70})));
    stats_add_record(m, pool, bytes(at(0x4CA123, {16384, -8192, 70})));
    const stats_entry_t& e = m.at(0x4CA123);

    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    ASSERT_NE(f, nullptr);
    stats_print_entry(e, f);
    stats_print_entry(m.at(0x4CA123), f);
    std::fclose(f);
    EXPECT_EQ(std::string(text, size),
              "0x4ca123 [3] 45.0,-45.0@35000: 43.9,-43.9@34000\n"
              "0x4ca123 [3] 45.0,-45.0@35000: 43.9,-43.9@34000\n");
    std::free(text);

    FILE* bin = std::tmpfile();
    ASSERT_NE(bin, nullptr);
    // The file gets the entry with its one earlier point, then the current position again, 13 + 5
    // + 5 bytes, which must equal what stats_put_entry and stats_put_position write to memory.
    ASSERT_TRUE(stats_write_entry(e, bin));
    ASSERT_TRUE(stats_write_position(e.current, bin));
    std::rewind(bin);
    uint8_t got[64];
    const size_t n = std::fread(got, 1, sizeof got, bin);
    std::fclose(bin);
    uint8_t want[64];
    const size_t w = stats_put_entry(e, want, sizeof want);
    stats_put_position(want + w, e.current);
    EXPECT_EQ(wire_hex::to_hex(got, n), wire_hex::to_hex(want, w + kStatsPositionSize));
    EXPECT_EQ(n, 13u + 5u + 5u);
}

// stats_distance adds the absolute differences: |-3 - 4| = 7, |100 - 90| = 10 and |200 - 255| =
// 55, so 72 in either order.
TEST(StatsEntryHelpers, DistanceSumsTheThreeDifferences) {
    stats_position_t a, b;
    a.lat = -3;
    a.lon = 100;
    a.alt = 200;
    b.lat = 4;
    b.lon = 90;
    b.alt = 255;
    EXPECT_EQ(stats_distance(a, b), 7 + 10 + 55);
    EXPECT_EQ(stats_distance(b, a), 72);
}

}  // namespace
