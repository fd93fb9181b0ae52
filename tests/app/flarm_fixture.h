// FLARM records as a station sends them, and the special clients' state
// (databases, feed maps, ground setting) back to a known state around each
// test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/special_clients.h"
#include "foundation/bytes.h"
#include "service/feed_fixture.h"

namespace flarm_test {

// One record's fields; the defaults make an airborne glider of address
// type 2 that every rule accepts.
struct Fix {
    uint32_t address = 0xDD1234;
    uint8_t address_byte = 2;  // byte 3
    int32_t lat_e7 = 472500000;
    int32_t lon_e7 = 85000000;
    int16_t altitude_m = 1000;
    int16_t climb = 25;
    uint16_t speed = 500;
    uint16_t track = 16384;
    uint8_t aircraft_type = 1;
    uint8_t state = 2;
};

inline std::string record(const Fix& f) {
    uint8_t b[32] = {};
    b[0] = static_cast<uint8_t>(f.address);
    b[1] = static_cast<uint8_t>(f.address >> 8);
    b[2] = static_cast<uint8_t>(f.address >> 16);
    b[3] = f.address_byte;
    put_le32(b + 8, static_cast<uint32_t>(f.lat_e7));
    put_le32(b + 12, static_cast<uint32_t>(f.lon_e7));
    put_le16(b + 16, static_cast<uint16_t>(f.altitude_m));
    put_le16(b + 18, static_cast<uint16_t>(f.climb));
    put_le16(b + 20, f.speed);
    put_le16(b + 22, f.track);
    b[26] = f.aircraft_type;
    b[27] = f.state;
    return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

inline std::string datagram(const std::vector<Fix>& fixes) {
    std::string d;
    for (const Fix& f : fixes) d += record(f);
    return d;
}

// An OGN line of the usual eight fields for `address`.
inline std::string ogn_line(uint32_t address, const char* registration, const char* type_field = "'1'") {
    char line[160];
    std::snprintf(line, sizeof line, "'F','%06X','LS-4','%s','XY','Y','Y',%s\n", address, registration, type_field);
    return line;
}

inline std::string text(const feed_ac_record& r, size_t at, size_t n) {
    std::string s(reinterpret_cast<const char*>(r.bytes + at), n);
    return s.substr(0, s.find('\0'));
}

inline std::string captured(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

class FlarmFixture : public feed_test::FeedFixture {
protected:
    void SetUp() override {
        FeedFixture::SetUp();
        flarm_db().clear();
        ogn_db().clear();
        g_feed_state.ground = 0;
    }
    void TearDown() override {
        flarm_db().clear();
        ogn_db().clear();
        g_feed_state.ground = 0;
        g_feed_state.extended = 0;
        FeedFixture::TearDown();
    }
    static const feed_ac_map& write_list() { return *g_feed_settings.write_map.load(); }
};

}  // namespace flarm_test
