// Flights JSON text from a map of hand-made records.
#include <gtest/gtest.h>

#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/monitor.h"
#include "pipeline/flights_json.h"

namespace {

// Passed as the current time; each record's last_seen is set relative to it.
constexpr uint32_t kNow = 1700000000;

// last_seen against kNow decides inclusion: 60 seconds old is written, 61 is not.
aircraft_t* add(cAircraftMap& map, uint32_t address, int64_t last_seen) {
    aircraft_t* a = map.get_or_create(address);
    a->last_seen.tv_sec = static_cast<time_t>(last_seen);
    return a;
}

// The buffer holds size bytes plus 16 filled with 0x7f; only size is passed to write_flights_json,
// so any change past it shows up as a failed sentinel check.
std::string text(cAircraftMap& map, int size = 131072, int* length = nullptr) {
    csync lock;
    std::vector<char> buf(static_cast<size_t>(size) + 16, '\x7f');
    int n = write_flights_json(map, lock, buf.data(), kNow, size);
    if (length) *length = n;
    // Nothing past the buffer, and a NUL after the text.
    for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i) EXPECT_EQ(buf[i], '\x7f') << i;
    if (n > 0) {
        EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
    }
    // A result of 0 or less is returned as an empty string.
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST(FlightsJson, EmptyMapAndStatusValue) {
    cAircraftMap map;
    add(map, 0x123456, kNow - 61);
    int n = 0;
    // The only record is 61 seconds old, so just the 18-character wrapper is written.
    EXPECT_EQ(text(map, 131072, &n), "qorv_callback({});");
    EXPECT_EQ(n, 18);
    Monitor* m = Monitor::instance();
    // Monitor is a shared singleton; the write stores kNow - 60 under last_json_utc, read here
    // under its lock.
    m->lock();
    EXPECT_EQ(m->values().at("last_json_utc"), std::to_string(kNow - 60));
    m->unlock();
}

TEST(FlightsJson, Entries) {
    struct Case {
        const char* legend;
        void (*fill)(aircraft_t&);
        uint32_t address;
        const char* want;
    };
    const Case cases[] = {
        {"full record",
         [](aircraft_t& a) {
             a.known = acbit::kPosition;
             a.lat = 52.123456;
             a.lon = -4.5;
             a.track = 271.9f;
             a.altitude = 37000;
             a.ground_speed = 450;
             a.squawk = 0x7700;
             // Printed as -1026: the low bit of the vertical rate is cleared, as the & ~1 in the
             // printf test below reproduces.
             a.vertical_rate = -1025;
             std::strcpy(a.callsign, "KLM1234 ");
         },
         0x4840d6,
         "\"x4840d6\":[\"4840D6\", 52.1235,-4.5000,271,37000,450,\"7700\",0,\"\",\"\",1699999990,\"\",\"\",\"\",0,"
         "-1026,\"KLM1234 \"]"},
        {"no position, negative altitude and track", [](aircraft_t& a) {
             a.altitude = -1000;
             // A negative track prints 0 and the altitude prints signed.
             a.track = -3.0f;
         },
         0x000abc,
         "\"x000abc\":[\"000ABC\", 0.0000,0.0000,0,-1000,0,\"0000\",0,\"\",\"\",1699999990,\"\",\"\",\"\",0,0,"
         "\"\"]"},
        {"altitude just below sea level", [](aircraft_t& a) { a.altitude = -25; }, 0x000abd,
         "\"x000abd\":[\"000ABD\", 0.0000,0.0000,0,-25,0,\"0000\",0,\"\",\"\",1699999990,\"\",\"\",\"\",0,0,\"\"]"},
        {"NaN position and track", [](aircraft_t& a) {
             // Non-finite coordinates print 0.0000 and a non-finite track 0.
             a.lat = std::nan("");
             a.lon = std::nan("");
             a.track = std::nanf("");
         },
         0x000abe,
         "\"x000abe\":[\"000ABE\", 0.0000,0.0000,0,0,0,\"0000\",0,\"\",\"\",1699999990,\"\",\"\",\"\",0,0,\"\"]"},
        {"infinite position and track", [](aircraft_t& a) {
             a.lat = INFINITY;
             a.lon = -INFINITY;
             a.track = INFINITY;
         },
         0x000abf,
         "\"x000abf\":[\"000ABF\", 0.0000,0.0000,0,0,0,\"0000\",0,\"\",\"\",1699999990,\"\",\"\",\"\",0,0,\"\"]"},
        {"on the ground", [](aircraft_t& a) {
             a.known = acbit::kPosition;
             // The on-ground field is 1 only when the position is known, altitude is at most 2125
             // and ground speed at most 100; both values sit on those limits.
             a.altitude = 2125;
             a.ground_speed = 100;
         },
         0x3c0001,
         "\"x3c0001\":[\"3C0001\", 0.0000,0.0000,0,2125,100,\"0000\",0,\"\",\"\",1699999990,\"\",\"\",\"\",1,0,\"\"]"},
        {"non-ICAO address", [](aircraft_t&) {}, 0x80abcdefu,
         "\"x80abcdef\":[\"80ABCDEF\", 0.0000,0.0000,0,0,0,\"0000\",0,\"\",\"\",1699999990,\"\",\"\",\"\",0,0,\"\"]"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.legend);
        cAircraftMap map;
        k.fill(*add(map, k.address, kNow - 10));
        EXPECT_EQ(text(map), std::string("qorv_callback({") + k.want + "});");
    }
}

TEST(FlightsJson, AgeLimitAndOrder) {
    cAircraftMap map;
    add(map, 0x300000, kNow - 60);
    add(map, 0x100000, kNow);
    add(map, 0x200000, kNow - 61);
    std::string t = text(map);
    // x100000 is expected first though it was added second; x200000, 61 seconds old, is omitted.
    size_t a = t.find("\"x100000\""), b = t.find("\"x300000\"");
    EXPECT_NE(a, std::string::npos);
    EXPECT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_EQ(t.find("x200000"), std::string::npos);
    // Consecutive entries are joined by "],", so the second entry's key starts two characters
    // after the previous one's close.
    EXPECT_EQ(t.find("],\"x300000\""), t.find("\"x300000\"") - 2);
}

TEST(FlightsJson, SmallBuffersStayClosedAndBounded) {
    cAircraftMap map;
    // 100 entries with full 8-character callsigns, all current.
    for (uint32_t i = 0; i < 100; ++i) std::strcpy(add(map, 0x400000 + i, kNow)->callsign, "ABCDEFGH");
    struct Case {
        int size;
        int min_entries, max_entries;
    };
    // An entry is about 100 bytes; the walk stops at 1024 bytes left.
    const Case cases[] = {{2048, 1, 11}, {1040, 1, 1}, {1039, 0, 0}, {19, 0, 0}, {131072, 100, 100}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.size);
        int n = 0;
        std::string t = text(map, k.size, &n);
        // n at most size - 1 leaves room for the terminating NUL.
        EXPECT_LE(n, k.size - 1);
        EXPECT_EQ(t.rfind("qorv_callback({", 0), 0u) << t;
        EXPECT_EQ(t.substr(t.size() - 3), "});");
        size_t entries = 0;
        for (size_t p = 0; (p = t.find("\"x4", p)) != std::string::npos; ++p) ++entries;
        EXPECT_GE(static_cast<int>(entries), k.min_entries);
        EXPECT_LE(static_cast<int>(entries), k.max_entries);
    }
    // Too small for even the empty list: nothing written.
    int n = -1;
    // 18 bytes cannot hold the 18-character wrapper and a NUL, so nothing is written and 0 is
    // returned.
    EXPECT_EQ(text(map, 18, &n), "");
    EXPECT_EQ(n, 0);
}

// The entries are built without printf; they must read exactly as printf's
// conversions print them, rounding of the coordinates included, for values
// near every rounding step and the edges of each field.
TEST(FlightsJson, EntriesReadAsPrintfWritesThem) {
    const double coordinates[] = {0.0,      -0.0,      0.03125,   -0.03125,   0.00005,   -0.00004, 89.99995,
                                  -89.999949, 179.99995, -180.0,  52.123449999, 52.12345, 1e-300,  45.00015,
                                  12.34565, -12.34565, 0.99995,   -0.99995,   1.0000499, 123.456789};
    const int32_t altitudes[] = {0, -25, -1000, 2125, 125000, INT32_MIN, INT32_MAX};
    const int16_t rates[] = {0, -1, 1, -32768, 32767};
    const uint32_t addresses[] = {0x000001, 0x4840d6, 0xffffff, 0x80abcdefu, 0xffffffffu};
    cAircraftMap map(4096);
    std::string want = "qorv_callback({";
    uint32_t i = 0;
    for (double lat : coordinates)
        for (double lon : coordinates) {
            // XOR touches only bits 8 to 23, so the differing low and top bytes of the five bases
            // keep all 400 addresses distinct.
            const uint32_t address = addresses[i % 5] ^ (i << 8 & 0xffff00);
            aircraft_t* a = add(map, address, kNow - 10 - static_cast<int64_t>(i % 50));
            a->lat = lat;
            a->lon = lon;
            a->altitude = altitudes[i % 7];
            a->vertical_rate = rates[i % 5];
            a->ground_speed = static_cast<uint16_t>(i * 37);
            a->squawk = static_cast<uint16_t>(i * 0x1111);
            a->track = static_cast<float>(i % 400) - 20.5f;
            if (i % 3 == 0) a->known = acbit::kPosition;
            std::snprintf(a->callsign, sizeof a->callsign, "%s", i % 4 ? "KLM1023" : "");
            ++i;
        }
    bool first = true;
    // The expected text follows the map's own iteration order, so ordering cannot cause a
    // mismatch.
    for (map.rewind(); const aircraft_t* a = map.current(); map.next(false)) {
        // Tracks at or below 0, or non-finite, print 0; others are truncated toward zero.
        const unsigned track = a->track > 0 && a->track < 1e9f ? static_cast<unsigned>(a->track) : 0u;
        const unsigned on_ground =
            a->altitude <= 2125 && a->ground_speed <= 100 && (a->known & acbit::kPosition) != 0 ? 1u : 0u;
        char entry[512];
        std::snprintf(entry, sizeof entry,
                      "%s\"x%06x\":[\"%06X\", %.4f,%.4f,%d,%d,%u,\"%04x\",0,\"\",\"\",%u,\"\",\"\",\"\",%u,%d,\"%s\"]",
                      first ? "" : ",", static_cast<unsigned>(a->address), static_cast<unsigned>(a->address), a->lat,
                      a->lon, static_cast<int>(track), static_cast<int>(a->altitude),
                      static_cast<unsigned>(a->ground_speed), static_cast<unsigned>(a->squawk & 0x7777),
                      static_cast<unsigned>(a->last_seen.tv_sec), on_ground, a->vertical_rate & ~1, a->callsign);
        want += entry;
        first = false;
    }
    want += "});";
    const std::string got = text(map, 1 << 20);
    ASSERT_EQ(got.size(), want.size());
    // Comparing 200-character slices reports the offset where the texts first diverge.
    for (size_t at = 0; at < got.size(); at += 200) {
        ASSERT_EQ(got.substr(at, 200), want.substr(at, 200)) << "at " << at;
    }
}
