// Statistics tests: wire records as the feed hands them over, and the
// uploader's process-wide state put back before and after every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/bytes.h"
#include "foundation/sha1.h"
#include "service/stats.h"
#include "service/stats_collection.h"
#include "service/stats_uploader.h"

namespace stats_test {

constexpr uint16_t kAltitude25Ft = 0x8000;
constexpr uint16_t kIdentity32 = 0x1000;

// A 32-byte wire record: the identity (24-bit address in bytes 1 to 3,
// or all four bytes with kIdentity32), the altitude field, the position
// and the flags word; everything else 0.
inline std::string wire_record(uint32_t identity, uint16_t altitude, float lat, float lon, uint16_t flags = 0) {
    uint8_t b[kStatsWireRecordSize] = {};
    put_le32(b, (flags & kIdentity32) ? identity : identity << 8);
    put_le16(b + 4, altitude);
    put_le_float(b + 6, lat);
    put_le_float(b + 10, lon);
    put_le16(b + 14, flags);
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// An altitude field that reads back as `feet` (below 63000 ft).
inline uint16_t feet(unsigned ft) { return static_cast<uint16_t>(ft + 2000); }

// Degrees of a quantised latitude or longitude code.
inline float lat_of(int code) { return static_cast<float>(code) * kStatsLatUnit; }
inline float lon_of(int code) { return static_cast<float>(code) * kStatsLonUnit; }

inline void add(const std::string& records) {
    stats_add_positions(records.data(), static_cast<int>(records.size() / kStatsWireRecordSize));
}

inline const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The digest of `bytes` as the upload's query prints it.
inline std::string sha1_hex(const std::string& bytes) {
    SHA1 sha;
    sha.input(bytes.data(), bytes.size());
    uint32_t d[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(sha.result(d), 1);
    char t[41];
    std::snprintf(t, sizeof t, "%08x%08x%08x%08x%08x", d[0], d[1], d[2], d[3], d[4]);
    return t;
}

class StatsState : public ::testing::Test {
protected:
    void SetUp() override {
        stats_reset_state(true);
        reset_stats_hooks();
    }
    void TearDown() override {
        stats_reset_state(false);
        reset_stats_hooks();
    }
};

}  // namespace stats_test
