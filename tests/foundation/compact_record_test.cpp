/*
 * Tests the packed record codec. record_write turns a compact_record_t into a two-byte big-endian
 * field mask followed by the selected fields in mask-bit order, and record_read parses that form
 * back. record_merge copies the set fields of one record into another and reports which ones
 * changed, while record_json, sanitize_fields and archive_name cover the text forms. Every test
 * starts from full(), so a dropped or misplaced field shows up as a byte mismatch.
 */
#include "foundation/compact_record.h"
#include "foundation/util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives the fields non-zero values, negatives included, so sign handling and merge's rule that
// zero means unset both get exercised. The callsign is padded with blanks and the registration
// with NULs.
util::compact_record_t full() {
    util::compact_record_t r = {};
    std::memcpy(r.callsign, "BAW12   ", 8);
    std::memcpy(r.reg, "G-EUUA\0\0", 8);
    r.altitude = -1200;
    r.squawk = 07700;
    r.qnh = 1013;
    r.fms_altitude = 37000;
    r.mcp_altitude = 36992;
    r.ias = 280;
    r.oat = -56;
    r.vertical_rate = -1536;
    r.mach = 780;
    r.geo_altitude = 37425;
    r.geo_diff = -175;
    r.autopilot_flags = 0x5;
    r.wind_dir = 270;
    r.wind_speed = 35;
    r.tas = 455;
    return r;
}

// Renders n bytes as two lowercase hex digits each, with no separator, so a whole buffer compares
// as one string.
std::string hex(const uint8_t* p, size_t n) {
    return util::format_bytes(std::string(reinterpret_cast<const char*>(p), n), "%02x");
}

}  // namespace

TEST(CompactRecord, StoredForm) {
    const util::compact_record_t r = full();
    struct Case {
        const char* legend;
        uint16_t mask;
        const char* bytes;
    };
    // Each expected string is the mask, then the fields. Worked values: altitude -1200 takes four
    // two's-complement bytes, fffffb50; squawk 07700 is octal, 4032, so 0fc0; OAT -56 fits one
    // byte as c8; wind is two 16-bit halves, 270 as 010e and 35 as 0023.
    const std::vector<Case> cases = {
        {"mask only", 0, "0000"},
        {"callsign", util::kRecCallsign, "0001" "4241573132202020"},
        {"signed altitude", util::kRecAltitude, "0004" "fffffb50"},
        {"squawk and QNH", util::kRecSquawk | util::kRecQnh, "0018" "0fc0" "03f5"},
        {"one-byte fields", util::kRecOat | util::kRecAutopilot, "2100" "c8" "05"},
        {"wind and TAS, the last bits", util::kRecWind | util::kRecTas, "c000" "010e0023" "01c7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        uint8_t buf[util::kRecordMaxSize];
        size_t n = util::record_write(r, buf, c.mask, sizeof buf);
        EXPECT_EQ(hex(buf, n), c.bytes);
    }
}

TEST(CompactRecord, WriteReadRoundTrip) {
    const util::compact_record_t r = full();
    for (uint32_t mask : {0x0u, 0xffffu, 0x5555u, 0xaaaau, 0x8001u, 0x0ff0u}) {
        SCOPED_TRACE(mask);
        uint8_t buf[util::kRecordMaxSize];
        size_t n = util::record_write(r, buf, static_cast<uint16_t>(mask), sizeof buf);
        ASSERT_GT(n, 0u);
        util::compact_record_t back = {};
        uint16_t got = 0;
        // record_read returns the bytes it consumed as an int and stores the mask it found through
        // its third argument.
        EXPECT_EQ(util::record_read(&back, buf, &got, n), static_cast<int>(n));
        EXPECT_EQ(got, mask);
        // Every selected field came back; the record then merges into an
        // identical copy without a change.
        util::compact_record_t again = r;
        uint16_t changed = util::record_merge(&again, back);
        EXPECT_EQ(changed, 0);
        uint8_t buf2[util::kRecordMaxSize];
        EXPECT_EQ(hex(buf2, util::record_write(back, buf2, static_cast<uint16_t>(mask), sizeof buf2)), hex(buf, n));
    }
    uint8_t all[util::kRecordMaxSize];
    EXPECT_EQ(util::record_write(r, all, 0xffff, sizeof all), util::kRecordMaxSize);
}

// The stored form needs up to 54 bytes: a smaller buffer gets nothing
// rather than an overrun.
TEST(CompactRecord, WriteNeverPassesTheBuffer) {
    const util::compact_record_t r = full();
    std::vector<uint8_t> buf(util::kRecordMaxSize + 8, 0xee);
    // A capacity too small for the whole form gives 0 with no partial write; byte 0 keeps its 0xee
    // fill.
    EXPECT_EQ(util::record_write(r, buf.data(), 0xffff, 32), 0u);
    EXPECT_EQ(buf[0], 0xee);
    EXPECT_EQ(util::record_write(r, buf.data(), 0xffff, util::kRecordMaxSize - 1), 0u);
    // Callsign and registration need 2 + 8 + 8 = 18 bytes, so a capacity of exactly 18 succeeds
    // and byte 18 stays untouched. Below, even the bare two-byte mask does not fit in one byte.
    EXPECT_EQ(util::record_write(r, buf.data(), util::kRecCallsign | util::kRecReg, 18), 18u);
    EXPECT_EQ(buf[18], 0xee);
    EXPECT_EQ(util::record_write(r, buf.data(), 0, 1), 0u);
}

TEST(CompactRecord, ReadRejectsShortBuffers) {
    const util::compact_record_t r = full();
    uint8_t buf[util::kRecordMaxSize];
    size_t n = util::record_write(r, buf, 0xffff, sizeof buf);
    // Every truncation fails with -1 and leaves both the mask (sentinel 0x1234) and the record as
    // they were.
    for (size_t cut = 0; cut < n; ++cut) {
        SCOPED_TRACE(cut);
        util::compact_record_t back = {};
        uint16_t mask = 0x1234;
        EXPECT_EQ(util::record_read(&back, buf, &mask, cut), -1);
        EXPECT_EQ(mask, 0x1234);
        EXPECT_EQ(back.altitude, 0);
    }
    // Extra bytes after a record are not used.
    util::compact_record_t back = {};
    uint16_t mask = 0;
    uint8_t two[] = {0x00, 0x08, 0x12, 0x34, 0xff};
    EXPECT_EQ(util::record_read(&back, two, &mask, sizeof two), 4);
    EXPECT_EQ(back.squawk, 0x1234);
}

TEST(CompactRecord, ReadLeavesUnselectedFields) {
    util::compact_record_t back = full();
    // Mask 0x0080 selects IAS alone; its bytes 01 00 give 256, and TAS keeps the value from
    // full().
    uint8_t ias_only[] = {0x00, 0x80, 0x01, 0x00};
    uint16_t mask = 0;
    EXPECT_EQ(util::record_read(&back, ias_only, &mask, sizeof ias_only), 4);
    EXPECT_EQ(back.ias, 256);
    EXPECT_EQ(back.tas, 455);
}

TEST(CompactRecord, Merge) {
    util::compact_record_t target = full();
    util::compact_record_t update = {};
    EXPECT_EQ(util::record_merge(&target, update), 0) << "unset fields never overwrite";
    update.ias = 280;  // same value: no change
    update.tas = 460;
    update.oat = -57;
    // Wind merges as one field: wind_speed is set, so both halves are copied, which is why
    // wind_dir becomes 0 below.
    update.wind_speed = 40;  // a wind with either half set counts
    std::memcpy(update.callsign, "BAW12A\0\0", 8);
    uint16_t changed = util::record_merge(&target, update);
    // The result masks only the fields whose value changed: IAS is equal and left out, and QNH,
    // unset in update, keeps its value.
    EXPECT_EQ(changed, util::kRecTas | util::kRecOat | util::kRecWind | util::kRecCallsign);
    EXPECT_EQ(target.tas, 460);
    EXPECT_EQ(target.oat, -57);
    EXPECT_EQ(target.wind_dir, 0);
    EXPECT_EQ(target.wind_speed, 40);
    EXPECT_EQ(util::from_field(target.callsign, 8), "BAW12A");
    EXPECT_EQ(target.qnh, 1013);
    // A text whose first byte is NUL is unset, whatever follows it.
    util::compact_record_t junk = {};
    std::memcpy(junk.reg, "\0XYZ", 4);
    EXPECT_EQ(util::record_merge(&target, junk), 0);
}

TEST(CompactRecord, WriteFile) {
    const util::compact_record_t r = full();
    char* data = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&data, &len);
    EXPECT_TRUE(util::record_write_file(r, f, util::kRecSquawk));
    EXPECT_TRUE(util::record_write_file(r, f, 0xffff));
    std::fclose(f);
    EXPECT_EQ(len, 4 + util::kRecordMaxSize);
    EXPECT_EQ(hex(reinterpret_cast<uint8_t*>(data), 4), "00080fc0");
    std::free(data);

    FILE* ro = std::fopen("/dev/null", "re");
    ASSERT_NE(ro, nullptr);
    EXPECT_FALSE(util::record_write_file(r, ro, 0xffff));
    std::fclose(ro);
}

TEST(CompactRecord, Json) {
    const util::compact_record_t r = full();
    struct Case {
        uint16_t mask;
        const char* json;
    };
    // Callsign, altitude, squawk and registration never appear in the JSON. Mach is held in
    // thousandths, so 780 prints as 0.780 and 1005 as 1.005, and wind is an array of direction
    // then speed.
    const std::vector<Case> cases = {
        {0, "{}"},
        {util::kRecCallsign | util::kRecAltitude | util::kRecSquawk | util::kRecReg, "{}"},
        {util::kRecQnh, "{\"QNH\":1013}"},
        {0xffff,
         "{\"QNH\":1013,\"AFMS\":37000,\"AMCP\":36992,\"IAS\":280,\"OAT\":-56,\"RS\":-1536,\"MACH\":0.780,"
         "\"AGPS\":37425,\"AGPSDIFF\":-175,\"APFLAGS\":5,\"WIND\":[270,35],\"TAS\":455}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(util::record_json(r, c.mask), c.json);
    }
    util::compact_record_t m = {};
    m.mach = 1005;
    EXPECT_EQ(util::record_json(m, util::kRecMach), "{\"MACH\":1.005}");
}

TEST(CompactRecord, SanitizeFields) {
    util::compact_record_t r = full();
    // Bytes outside the allowed set become '?' and the result tells whether anything changed.
    // Blanks, 0x7f, 0x80 and 0x01 are replaced; '!' and '~' stay. A second pass returns false.
    EXPECT_TRUE(util::sanitize_fields(&r));  // the blanks of "BAW12   "
    EXPECT_EQ(util::from_field(r.callsign, 8), "BAW12???");
    EXPECT_EQ(util::from_field(r.reg, 8), "G-EUUA");
    EXPECT_FALSE(util::sanitize_fields(&r));
    std::memcpy(r.reg, "A\x7f\x80\x01" "B\0\x01\x02", 8);
    EXPECT_TRUE(util::sanitize_fields(&r));
    EXPECT_EQ(std::string(r.reg, 8), std::string("A???B\0\x01\x02", 8)) << "stops at the first NUL";
    std::memcpy(r.callsign, "~!ABCDEF", 8);
    std::memcpy(r.reg, "\0\0\0\0\0\0\0\0", 8);
    EXPECT_FALSE(util::sanitize_fields(&r));
}

TEST(CompactRecord, ArchiveName) {
    struct Case {
        const char* base;
        bool slash;
        uint64_t seconds;
        const char* name;
    };
    // The name is the base, a slash only when the flag asks for one, seconds / 86400 as the day,
    // then the time of day as HHMM and Z.zlib. Worked example: 1700000000 is day 19675 plus 80000
    // s, that is 22:13, giving 19675/2213Z.zlib.
    const std::vector<Case> cases = {
        {"/var/arch", true, 0, "/var/arch/0/0000Z.zlib"},
        {"/var/arch/", false, 1700000000, "/var/arch/19675/2213Z.zlib"},
        {"", false, 86399, "0/2359Z.zlib"},
        {"x", true, 4102444800ULL + 3600 + 60 * 7, "x/47482/0107Z.zlib"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::archive_name(c.base, c.slash, c.seconds), c.name);
    }
}
