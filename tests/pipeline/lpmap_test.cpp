/*
 * Tests the decoder's last-position map, which is kept in a file of 20-byte records. The tests
 * cover loading that file, looking up and marking entries, saving it on a throttle, and using a
 * stored entry as the reference for a surface position. Each test writes its records into a
 * temporary directory and loads them into a fresh Decoder. It then checks the entry count, a
 * lookup, a decoded position or the bytes written back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

#include "decoder_fixture.h"
#include "foundation/bytes.h"
#include "support/test_support.h"

using namespace decoder_test;

namespace {
// Builds one file record: address at offset 0, the bit patterns of the two floats at 4 and 8, the
// altitude as two's complement at 12 and the time at 16. Each field is little-endian. The floats
// go through memcpy so their bits are copied without reading a float through an integer type.
std::string record(uint32_t addr, float lat, float lon, int32_t alt, uint32_t time) {
    uint8_t r[20];
    uint32_t u;
    put_le32(r, addr);
    std::memcpy(&u, &lat, 4);
    put_le32(r + 4, u);
    std::memcpy(&u, &lon, 4);
    put_le32(r + 8, u);
    put_le32(r + 12, static_cast<uint32_t>(alt));
    put_le32(r + 16, time);
    return std::string(reinterpret_cast<char*>(r), 20);
}

// Only the address, position, altitude and position time are set; every other field keeps its
// aircraft_t default.
aircraft_t at(uint32_t addr, double lat, double lon, int alt, int64_t t) {
    aircraft_t a;
    a.address = addr;
    a.lat = lat;
    a.lon = lon;
    a.altitude = alt;
    a.position_time.tv_sec = t;
    return a;
}
}  // namespace

// The first case stops at 0x01000000 because it needs more than 24 bits, so record 3 after it is
// never read and two entries remain. In the third case the NaN latitude, latitude 91 and infinite
// longitude are skipped, leaving only address 4.
TEST(Lpmap, LoadStopsAtAWideAddressAndSkipsBadEntries) {
    testing_support::TempDir dir;
    struct Case {
        const char* legend;
        std::string content;
        size_t entries;
    } cases[] = {
        {"third record has a wide address",
         record(1, 52.0f, 4.0f, 0, 0) + record(2, 52.1f, 4.1f, 0, 0) + record(0x01000000, 1, 1, 0, 0) +
             record(3, 1, 1, 0, 0),
         2},
        {"a later record replaces an earlier one", record(1, 52.0f, 4.0f, 0, 0) + record(1, 53.0f, 4.0f, 0, 0), 1},
        {"NaN and out-of-range entries skipped",
         record(1, NAN, 4.0f, 0, 0) + record(2, 91.0f, 4.0f, 0, 0) + record(3, 50.0f, INFINITY, 0, 0) +
             record(4, 50.0f, 5.0f, 0, 0),
         1},
        {"short last record ignored", record(1, 52.0f, 4.0f, 0, 0) + std::string(7, 'x'), 1},
        {"empty file", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        dir.write("lpmap.bin", c.content);
        Decoder d;
        // Each case loads with result 1 and enables the map, even with bad records or an empty
        // file.
        EXPECT_EQ(d.lpmap_load(dir.file("lpmap.bin")), 1);
        EXPECT_TRUE(d.lpmap_enabled());
        EXPECT_EQ(d.lpmap_size(), c.entries);
    }
    Decoder d;
    // Address 1 appears twice, so the second record, with latitude 53 and time 7, is the one kept.
    dir.write("lpmap.bin", record(1, 52.0f, 4.0f, 0, 0) + record(1, 53.0f, 4.0f, 0, 7));
    d.lpmap_load(dir.file("lpmap.bin"));
    aircraft_t a = at(1, 0, 0, 0, 0);
    ASSERT_NE(d.lpmap_find(a), nullptr);
    EXPECT_EQ(d.lpmap_find(a)->lat, 53.0f);
    EXPECT_EQ(d.lpmap_find(a)->time, 7u);
    // Marking returns 1 and sets es_position only for an address held in the map; address 2 gets 0
    // and keeps es_position at 0.
    EXPECT_EQ(d.lpmap_mark(a), 1);
    EXPECT_EQ(a.es_position, 1);
    aircraft_t b = at(2, 0, 0, 0, 0);
    EXPECT_EQ(d.lpmap_mark(b), 0);
    EXPECT_EQ(b.es_position, 0);

    Decoder missing;
    // A missing file gives 0, yet the map is still enabled, so later updates can fill it.
    EXPECT_EQ(missing.lpmap_load(dir.file("absent.bin")), 0);
    EXPECT_TRUE(missing.lpmap_enabled());
}

TEST(Lpmap, SaveThrottleFormatAndSymlink) {
    testing_support::TempDir dir;
    // The test clock is shared with other tests; it is set before loading so the last save counts
    // from 1700000000, and it is reset at the end.
    test_clock() = 1700000000;
    Decoder d;
    d.set_lpmap_path(dir.file("lpmap.bin"));
    d.lpmap_load();
    aircraft_t a = at(0x123456, 52.5, 4.5, 800, 1700000119);
    d.lpmap_update(a);
    // A fix 119 s after that save writes nothing; one at 120 s writes the file with the single
    // record.
    EXPECT_NE(access(dir.file("lpmap.bin").c_str(), F_OK), 0) << "119 s after the last save: not yet";
    a.position_time.tv_sec = 1700000120;
    test_clock() = 1700000120;
    d.lpmap_update(a);
    EXPECT_EQ(dir.read("lpmap.bin"), record(0x123456, 52.5f, 4.5f, 800, 0));

    // A stamp behind the last save never counts as due.
    aircraft_t b = at(0x000001, 51.0, 3.0, 0, 1600000000);
    d.lpmap_update(b);
    // The file still holds exactly one 20-byte record.
    EXPECT_EQ(dir.read("lpmap.bin").size(), 20u);

    // A symlink planted at the path is replaced, its target left alone.
    dir.write("victim", "keep me");
    ::unlink(dir.file("lpmap.bin").c_str());
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("lpmap.bin").c_str()), 0);
    // Writing over a symlink leaves the target file unchanged and puts a regular file at the path.
    // An explicit write also includes entry b, which the throttled update entered without saving.
    EXPECT_EQ(d.lpmap_write(dir.file("lpmap.bin")), 1);
    EXPECT_EQ(dir.read("victim"), "keep me");
    EXPECT_EQ(dir.read("lpmap.bin"), record(0x000001, 51.0f, 3.0f, 0, 0) + record(0x123456, 52.5f, 4.5f, 800, 0));
    struct stat st;
    ASSERT_EQ(::lstat(dir.file("lpmap.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A directory that does not exist makes the write return 0.
    EXPECT_EQ(d.lpmap_write(dir.file("no/such/dir/lpmap.bin")), 0);
    test_clock() = 1700000000;
}

// The stored entry is used only when its altitude is 900 ft, not 1100, and when it is at most
// 57600 s older than the fix. For example, 58600 - 1000 = 57600 is accepted, while 58601 - 1000 =
// 57601 is refused.
TEST(Lpmap, SurfaceReferenceFromTheMap) {
    testing_support::TempDir dir;
    struct Case {
        const char* legend;
        int32_t alt;
        uint32_t time;
        int64_t position_time;
        int result;
    } cases[] = {
        {"low entry", 900, 0, 0, 1},
        {"entry above 1000 ft", 1100, 0, 0, 0},
        {"entry 57600 s old", 0, 1000, 58600, 1},
        {"entry 57601 s old", 0, 1000, 58601, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        dir.write("lpmap.bin", record(0x484175, 52.32f, 4.73f, c.alt, c.time));
        Decoder d;
        // The save path points at a different file from the one loaded.
        d.set_lpmap_path(dir.file("unused.bin"));
        d.lpmap_load(dir.file("lpmap.bin"));
        aircraft_t a = at(0x484175, 0, 0, 0, c.position_time);
        auto f = cpr_encode(52.32304, 4.73047, 0, true);
        // When the reference is accepted, the surface position decodes to within 1e-4 degrees of
        // the encoded latitude.
        EXPECT_EQ(d.decode_surface_position(a, f.lat, f.lon, 0), c.result);
        if (c.result) {
            EXPECT_NEAR(a.lat, 52.32304, 1e-4);
        }
    }
}

// Eight airborne fixes, one second apart, alternate the even and odd formats through t & 1 and
// step the latitude by 0.002. After them the map entry holds the newest decoded fix as a float,
// with altitude 2000.
TEST(Lpmap, LowAirborneFixesAreRemembered) {
    testing_support::TempDir dir;
    Decoder d;
    d.set_lpmap_path(dir.file("lpmap.bin"));
    d.lpmap_load();
    aircraft_t a;
    a.address = 0x4CA123;
    double lat = 52.30;
    for (int t = 0; t < 8; ++t, lat += 0.002) {
        uint8_t me[7];
        airborne_me(me, lat, 4.76, t & 1, 2000);
        d.process_message(es(me, 1700000000 + t), a);
    }
    ASSERT_TRUE(a.known & acbit::kPosition);
    const lpmap_entry_t* e = d.lpmap_find(a);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->lat, static_cast<float>(a.lat)) << "the map holds the newest fix";
    EXPECT_EQ(e->altitude, 2000);
}
