// The record of one tracked address and the bit numbering of its three
// field-group masks. Only the master thread writes decoded fields, and it
// does so holding the aircraft map lock; readers on other threads walk the
// map under the same lock, so they never see a half-written record.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>

// Field groups, one bit each, shared by `known`, `updated` and `changed`.
namespace acbit {
constexpr uint64_t kAltitude = 1ull << 0;
constexpr uint64_t kPosition = 1ull << 1;
constexpr uint64_t kGroundVelocity = 1ull << 2;
constexpr uint64_t kTrack = 1ull << 3;
constexpr uint64_t kSquawk = 1ull << 4;
constexpr uint64_t kCallsign = 1ull << 5;
constexpr uint64_t kVerticalRate = 1ull << 7;
constexpr uint64_t kOnGround = 1ull << 8;
constexpr uint64_t kIas = 1ull << 9;
constexpr uint64_t kGroundSpeed = 1ull << 10;
constexpr uint64_t kHeading = 1ull << 11;
constexpr uint64_t kGeoDiff = 1ull << 12;
constexpr uint64_t kTas = 1ull << 13;
constexpr uint64_t kMach = 1ull << 14;
constexpr uint64_t kTargetAltitude = 1ull << 15;
constexpr uint64_t kTargetHeading = 1ull << 16;
constexpr uint64_t kBds40Modes = 1ull << 18;
constexpr uint64_t kBaroSetting = 1ull << 19;
constexpr uint64_t kWind = 1ull << 20;
constexpr uint64_t kMcpAltitude = 1ull << 21;
constexpr uint64_t kFmsAltitude = 1ull << 22;
constexpr uint64_t kTrueTrack = 1ull << 23;
constexpr uint64_t kNic = 1ull << 24;
constexpr uint64_t kGeoAltitude = 1ull << 25;
constexpr uint64_t kTemperature = 1ull << 26;
constexpr uint64_t kCategory = 1ull << 27;
constexpr uint64_t kEmergency = 1ull << 28;
// `updated` only: the message started a new callsign candidate.
constexpr uint64_t kNewCandidate = 1ull << 63;
// What the feed wants to hear about: altitude, position, squawk, callsign.
constexpr uint64_t kFeedMask = 0x33;
}  // namespace acbit

// A byte that one thread may write while another reads it without the map
// lock (the MLAT hook reads `time_reference` that way). Copies and
// assignments behave like a plain byte, so the record stays a value type.
class relaxed_u8 {
public:
    relaxed_u8(uint8_t v = 0) : v_(v) {}
    relaxed_u8(const relaxed_u8& o) : v_(o.v_.load(std::memory_order_relaxed)) {}
    relaxed_u8& operator=(const relaxed_u8& o) {
        v_.store(o.v_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    relaxed_u8& operator=(uint8_t v) {
        v_.store(v, std::memory_order_relaxed);
        return *this;
    }
    operator uint8_t() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint8_t> v_;
};

struct aircraft_t {
    uint64_t known = 0;
    uint64_t updated = 0;
    uint64_t changed = 0;
    uint32_t bs_known = 0;
    uint32_t bs_id = 0;
    uint32_t address = 0;  // 24-bit address; bits 28, 29, 31 mark non-ICAO kinds
    uint16_t squawk = 0;   // four octal digits as four hex nibbles
    char callsign[9] = {};
    int32_t altitude = 0;
    int32_t selected_altitude = 0;
    int16_t vertical_rate = 0;
    uint16_t ground_speed = 0;
    int16_t ias = 0;
    int16_t tas = 0;
    int16_t heading = 0;
    int16_t geo_diff = 0;
    uint8_t nic = 0;
    uint8_t nic_supplement = 0;
    uint8_t pos_df = 0;
    uint8_t pos_source = 0;
    uint8_t emergency = 0;
    uint8_t tss_flag = 0;
    double lat = 0;
    double lon = 0;
    float track = 0;
    float mach = 0;
    uint16_t wind_dir = 0;  // units of 2 degrees
    uint16_t wind_speed = 0;
    // Signed 32 bits: selected altitudes reach 50000 ft, which 16 bits wrap.
    int32_t target_altitude = 0;
    uint16_t target_heading = 0;
    uint16_t target_track = 0;
    int32_t mcp_altitude = 0;
    int32_t fms_altitude = 0;
    int32_t geo_altitude = 0;
    uint16_t baro_setting = 0;
    uint16_t true_track = 0;
    int8_t temperature = 0;
    uint8_t bds40_modes = 0;
    uint8_t on_ground = 0;
    uint8_t es_position = 0;
    relaxed_u8 time_reference;
    int8_t cpr_state = 0;
    int32_t cpr_lat = 0;
    int32_t cpr_lon = 0;
    uint8_t cpr_odd = 0;
    int32_t timeref_score = 0;
    int32_t cpr_time = 0;
    struct timeval position_time = {};
    struct timeval last_seen = {};
    uint32_t last_ts_sod = 0;
    uint32_t last_ts_msec = 0;
    uint32_t squawk_time = 0;
    uint32_t altitude_time = 0;
    uint32_t mach_time = 0;
    uint32_t tas_time = 0;
    uint32_t heading_time = 0;
    uint32_t geo_diff_time = 0;
    uint32_t fix_count = 0;
    char callsign_candidate[8] = {};
    uint32_t candidate_count = 0;
    uint32_t candidate_threshold = 0;
    char category_set = 0;
    uint8_t category_byte = 0;
};

// Address confirmation: DF11/17/18 messages counted per address.
struct confirmation_entry_t {
    uint32_t last_time;  // rx_sec of the last DF11/17/18 message
    uint32_t count;
};
