// The aircraft summary sent up the satellite line, once a minute from the
// master thread. Packets are encoded while the aircraft map lock is held
// (that is where the `changed` bits are read and cleared) and written only
// after its release: the modem takes 960 bytes a second, and the master
// must neither wait on it nor hold the other map users while it drains.
//
// The line is non-blocking. Each line is formatted once and handed to one
// write, so every line reaches the modem whole or, when the driver takes
// it only in part, with its rest sent first at the next report; a line
// refused, or finding such a rest still pending, is dropped whole. Lost
// lines are counted and summed up in one log line at most every 10 minutes.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "app/satellite.h"
#include "app/satellite_state.h"
#include "foundation/bytes.h"
#include "service/entry.h"

namespace {

// The `changed` groups a report carries: altitude, position, track, squawk,
// callsign, vertical rate, ground speed.
constexpr uint64_t kReported = acbit::kAltitude | acbit::kPosition | acbit::kTrack | acbit::kSquawk |
                               acbit::kCallsign | acbit::kVerticalRate | acbit::kGroundSpeed;
static_assert(kReported == 0x4bb, "uplink groups");
constexpr uint64_t kTrackSpeed = acbit::kTrack | acbit::kGroundSpeed;
constexpr uint64_t kRateAltitude = acbit::kAltitude | acbit::kVerticalRate;

constexpr uint8_t kTypeFirst = 0x00, kTypeFurther = 0x10, kTypeStatus = 0x20, kTypeKeepAlive = 0x40;
constexpr size_t kHeader = 2;
constexpr size_t kReferenceLength = kHeader + 12;  // time, latitude, longitude
constexpr float kMaxOffsetDegrees = 4.0f;
constexpr uint32_t kKeepAliveAfter = 120;  // seconds without a line
constexpr uint32_t kStatusAfter = 1800;
constexpr uint32_t kDropLogInterval = 600;

// floor(x) as an integer within [lo, hi]; NaN gives 0. Never a bare cast of
// a float that may not fit.
int32_t floor_clamped(float x, int32_t lo, int32_t hi) {
    const float r = std::floor(x);
    if (std::isnan(r)) return 0;
    if (r <= static_cast<float>(lo)) return lo;
    if (r >= static_cast<float>(hi)) return hi;
    return static_cast<int32_t>(r);
}

constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// The groups a record with these `changed` bits carries.
uint8_t groups_of(uint64_t changed) {
    uint8_t g = 0;
    if (changed & acbit::kPosition) g |= kSatelliteGroupPosition;
    if (changed & kTrackSpeed) g |= kSatelliteGroupTrackSpeed;
    if (changed & kRateAltitude) g |= kSatelliteGroupRateAltitude;
    if (changed & acbit::kCallsign) g |= kSatelliteGroupCallsign;
    if (changed & acbit::kSquawk) g |= kSatelliteGroupSquawk;
    return g;
}

// 1/8192 degree from the reference: the difference and the scaling in
// double, narrowed before the rounding. 4.0 degrees exactly rounds to
// 32768, one past the field: offsets are held at the field's ends.
int16_t position_offset(double value, float reference) {
    const double scaled = (value - static_cast<double>(reference)) * 8192.0 + 0.5;
    return static_cast<int16_t>(floor_clamped(static_cast<float>(scaled), -32768, 32767));
}

bool within_reach(const aircraft_t& a, float ref_lat, float ref_lon) {
    const float dlat = static_cast<float>(a.lat - static_cast<double>(ref_lat));
    const float dlon = static_cast<float>(a.lon - static_cast<double>(ref_lon));
    // Written so that a NaN difference counts as out of reach.
    return std::fabs(dlat) <= kMaxOffsetDegrees && std::fabs(dlon) <= kMaxOffsetDegrees;
}

uint8_t track_code(float track) {
    return static_cast<uint8_t>(floor_clamped(track * 256.0f / 360.0f + 0.5f, kInt32Min, kInt32Max) & 0xFF);
}

uint8_t speed_code(uint16_t ground_speed) {
    return ground_speed >= 1020 ? 255 : static_cast<uint8_t>(ground_speed / 4);
}

int8_t vertical_rate_code(int16_t rate) {
    return static_cast<int8_t>(floor_clamped(static_cast<float>(rate) / 128.0f + 0.5f, -128, 127));
}

uint16_t altitude_code(int32_t altitude) {
    const float feet = static_cast<float>(altitude > 0 ? altitude : 0);
    return static_cast<uint16_t>(floor_clamped(feet / 25.0f + 0.5f, 0, kInt32Max) & 0xFFF);
}

// Character i in bits 6i..6i+5 of a 48-bit little-endian value; the
// characters after the terminator count as NUL.
uint64_t callsign_code(const char* callsign) {
    uint64_t v = 0;
    for (int i = 0; i < 8 && callsign[i] != '\0'; ++i)
        v |= static_cast<uint64_t>(satellite_char_code(callsign[i])) << (6 * i);
    return v;
}

// The four octal digits, held as hexadecimal nibbles, first digit in bits 0..2.
uint16_t squawk_code(uint16_t s) {
    return static_cast<uint16_t>((s >> 12 & 7) | (s >> 8 & 7) << 3 | (s >> 4 & 7) << 6 | (s & 7) << 9);
}

// Appends the record and clears the `changed` bits of each group it carries.
size_t append_record(aircraft_t& a, float ref_lat, float ref_lon, uint8_t* out) {
    out[0] = static_cast<uint8_t>(a.address);
    out[1] = static_cast<uint8_t>(a.address >> 8);
    out[2] = static_cast<uint8_t>(a.address >> 16);
    uint8_t mask = 0;
    size_t n = 4;
    if (a.changed & acbit::kPosition) {
        put_le16(out + n, static_cast<uint16_t>(position_offset(a.lat, ref_lat)));
        put_le16(out + n + 2, static_cast<uint16_t>(position_offset(a.lon, ref_lon)));
        n += 4;
        mask |= kSatelliteGroupPosition;
        a.changed &= ~acbit::kPosition;
    }
    if (a.changed & kTrackSpeed) {
        out[n] = track_code(a.track);
        out[n + 1] = speed_code(a.ground_speed);
        n += 2;
        mask |= kSatelliteGroupTrackSpeed;
        a.changed &= ~kTrackSpeed;
    }
    if (a.changed & kRateAltitude) {
        out[n] = static_cast<uint8_t>(vertical_rate_code(a.vertical_rate));
        put_le16(out + n + 1, altitude_code(a.altitude));
        n += 3;
        mask |= kSatelliteGroupRateAltitude;
        a.changed &= ~kRateAltitude;
    }
    if (a.changed & acbit::kCallsign) {
        const uint64_t v = callsign_code(a.callsign);
        for (int i = 0; i < 6; ++i) out[n + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
        n += 6;
        mask |= kSatelliteGroupCallsign;
        a.changed &= ~acbit::kCallsign;
    }
    if (a.changed & acbit::kSquawk) {
        put_le16(out + n, squawk_code(a.squawk));
        n += 2;
        mask |= kSatelliteGroupSquawk;
        a.changed &= ~acbit::kSquawk;
    }
    out[3] = mask;
    return n;
}

void put_header(satellite_packet_t& p, uint8_t type) {
    const size_t payload = p.length - kHeader;
    p.bytes[0] = static_cast<uint8_t>(type | (payload >> 8 & 0x0F));
    p.bytes[1] = static_cast<uint8_t>(payload);
}

void put_reference(satellite_packet_t& p, uint32_t now, float ref_lat, float ref_lon) {
    put_le32(p.bytes + 2, now);
    put_le_float(p.bytes + 6, ref_lat);
    put_le_float(p.bytes + 10, ref_lon);
    p.length = kReferenceLength;
}

// ---- The line, on the master thread ----

class cLineWriter {
public:
    void send(int fd, const std::string& line) {
        if (!rest_.empty()) {
            drop();
            return;
        }
        const ssize_t w = write_some(fd, line.data(), line.size());
        if (w <= 0) {
            drop();
            return;
        }
        ++sent_;
        if (static_cast<size_t>(w) < line.size()) rest_.assign(line, static_cast<size_t>(w), std::string::npos);
        rest_size_ = rest_.size();
    }
    // The rest of a line the driver took only in part goes before any other.
    void flush_rest(int fd) {
        if (rest_.empty()) return;
        const ssize_t w = write_some(fd, rest_.data(), rest_.size());
        if (w > 0) rest_.erase(0, static_cast<size_t>(w));
        rest_size_ = rest_.size();
    }
    void log_drops(uint32_t now) {
        if (unreported_ == 0 || (logged_ && now - last_log_ < kDropLogInterval)) return;
        std::printf("[satellite][w]%" PRIu64 " uplink line(s) dropped, the modem is not taking them\n", unreported_);
        unreported_ = 0;
        logged_ = true;
        last_log_ = now;
    }
    void reset() {
        rest_.clear();
        rest_size_ = 0;
        sent_ = 0;
        dropped_ = 0;
        unreported_ = 0;
        logged_ = false;
        last_log_ = 0;
    }
    uint64_t sent() const { return sent_; }
    uint64_t dropped() const { return dropped_; }
    size_t rest_size() const { return rest_size_; }

private:
    static ssize_t write_some(int fd, const char* p, size_t n) {
        ssize_t w;
        do {
            w = ::write(fd, p, n);
        } while (w < 0 && errno == EINTR);
        return w;
    }
    void drop() {
        ++dropped_;
        ++unreported_;
    }

    std::string rest_;
    // Read by tests on other threads.
    std::atomic<size_t> rest_size_{0};
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> dropped_{0};
    uint64_t unreported_ = 0;
    bool logged_ = false;
    uint32_t last_log_ = 0;
};

// Uplink state: touched by the master thread only (the start second is
// also read by tests).
std::atomic<uint32_t> g_start_second{0};
uint32_t g_last_line_second = 0;
uint32_t g_last_status_second = 0;
cLineWriter g_writer;

uint32_t now_seconds() { return static_cast<uint32_t>(clock_now()); }

void send_packet(int fd, const uint8_t* bytes, size_t n) { g_writer.send(fd, satellite_format_line(bytes, n)); }

}  // namespace

uint32_t satellite_encode_report(cAircraftMap& map, csync& lock, const receiver_position_t& rx,
                                 uint32_t start_second, uint32_t now, std::vector<satellite_packet_t>* packets,
                                 float* ref_lat_out, float* ref_lon_out) {
    csync_guard guard(lock);
    std::vector<aircraft_t*> collected;
    collected.reserve(map.size());
    float sum_lat = 0, sum_lon = 0;
    for (map.rewind(); aircraft_t* a = map.current(); map.next(false)) {
        if (static_cast<int64_t>(a->position_time.tv_sec) < static_cast<int64_t>(start_second)) continue;
        if ((a->changed & kReported) == 0) continue;
        sum_lat = static_cast<float>(static_cast<double>(sum_lat) + a->lat);
        sum_lon = static_cast<float>(static_cast<double>(sum_lon) + a->lon);
        collected.push_back(a);
    }

    float ref_lat, ref_lon;
    if (rx.known) {
        ref_lat = rx.lat;
        ref_lon = rx.lon;
    } else if (!collected.empty()) {
        const double count = static_cast<double>(collected.size());
        ref_lat = static_cast<float>(static_cast<double>(sum_lat) / count);
        ref_lon = static_cast<float>(static_cast<double>(sum_lon) / count);
    } else {
        // 0/0: no position to refer to.
        ref_lat = ref_lon = std::numeric_limits<float>::quiet_NaN();
    }
    *ref_lat_out = ref_lat;
    *ref_lon_out = ref_lon;
    if (collected.empty()) return 0;

    packets->emplace_back();
    put_reference(packets->back(), now, ref_lat, ref_lon);
    uint8_t type = kTypeFirst;
    for (aircraft_t* a : collected) {
        // Beyond reach its offsets would not fit: it waits, `changed` kept.
        if (!within_reach(*a, ref_lat, ref_lon)) continue;
        const size_t size = satellite_record_size(groups_of(a->changed));
        if (packets->back().length + size > kSatellitePacketMax) {
            put_header(packets->back(), type);
            type = kTypeFurther;
            packets->emplace_back();
            packets->back().length = kHeader;
        }
        satellite_packet_t& p = packets->back();
        p.length = static_cast<uint16_t>(p.length + append_record(*a, ref_lat, ref_lon, p.bytes + p.length));
    }
    put_header(packets->back(), type);
    return static_cast<uint32_t>(collected.size());
}

int satellite_uplink_report() {
    const uint32_t now = now_seconds();
    if (g_start_second.load() == 0) {
        g_start_second = now;
        return 0;
    }
    std::vector<satellite_packet_t> packets;
    float ref_lat, ref_lon;
    const uint32_t collected = satellite_encode_report(g_aircraft_map, g_aircraft_map_lock, g_decoder.position(),
                                                       g_start_second.load(), now, &packets, &ref_lat, &ref_lon);

    const int fd = g_satellite_fd.load();
    g_writer.flush_rest(fd);
    if (!packets.empty()) {
        for (const satellite_packet_t& p : packets) send_packet(fd, p.bytes, p.length);
        g_last_line_second = now;
    } else if (now - g_last_line_second > kKeepAliveAfter) {
        const uint8_t keep_alive[kHeader] = {kTypeKeepAlive, 0};
        send_packet(fd, keep_alive, sizeof keep_alive);
        g_last_line_second = now;
    }
    if (now - g_last_status_second > kStatusAfter) {
        satellite_packet_t status;
        put_reference(status, now, ref_lat, ref_lon);
        put_header(status, kTypeStatus);
        send_packet(fd, status.bytes, status.length);
        g_last_status_second = g_last_line_second = now;
    }
    g_writer.log_drops(now);
    return static_cast<int>(collected);
}

std::string satellite_format_line(const uint8_t* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string line;
    line.reserve(2 * n + 3);
    line += '@';
    for (size_t i = 0; i < n; ++i) {
        line += kDigits[bytes[i] >> 4];
        line += kDigits[bytes[i] & 15];
    }
    line += ";\n";
    return line;
}

void satellite_write_line(const uint8_t* bytes, uint16_t count) {
    const int fd = g_satellite_fd.load();
    if (fd < 0) return;
    g_writer.flush_rest(fd);
    send_packet(fd, bytes, count);
}

satellite_uplink_stats_t satellite_uplink_stats() {
    return {g_start_second.load(), g_writer.sent(), g_writer.dropped(), g_writer.rest_size()};
}

void satellite_state_reset() {
    const int fd = g_satellite_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
    g_start_second = 0;
    g_last_line_second = 0;
    g_last_status_second = 0;
    g_writer.reset();
    satellite_downlink_reset();
}
