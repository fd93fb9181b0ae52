// The ground side of the uplink: what a receiving station makes of the
// packets, and the modem's own telemetry. The program itself never calls
// it; it is offered for the ground tools and it is how the tests read what
// the uplink sent. Every field is read within the packet's length: a
// record whose groups do not fit ends the decoding.
#include <cstdio>

#include "app/satellite.h"
#include "app/satellite_state.h"
#include "foundation/bytes.h"

namespace {

// Packets of type 1 take their positions from the last type-0 packet.
struct reference_t {
    uint32_t time = 0;
    float lat = 0;
    float lon = 0;
};
reference_t g_reference;

// Times this early (before mid-August 2016) are a modem without a clock.
constexpr uint32_t kEarliestTime = 1471999999;
constexpr uint16_t kTelemetryLength = 22;
constexpr uint16_t kMinLength = 8;
constexpr uint16_t kMaxLength = 4095;

// Modem telemetry: uptime, battery voltage and current, regulator
// voltage, packets sent, and which receiver the modem listens on.
void print_telemetry(const uint8_t* p) {
    const uint32_t uptime = get_le32(p + 1);
    const uint16_t abat = get_le16(p + 7);
    const char* rx = abat <= 99 ? "OFF" : (p[21] & 0x08) ? "PRIMARY" : "SECONDARY";
    std::printf("TELEMETRY UPTIME[s]: %u VBAT[V]: %.2f ABAT[mA]: %.2f VREG[V]: %.2f ADSB-TX[pkt]: %u ADSB-RX: %s\n",
                uptime, get_le16(p + 5) / 1000.0, abat / 1000.0, get_le16(p + 9) / 1000.0,
                static_cast<unsigned>(get_le16(p + 11)), rx);
}

// One record that fits the packet; `q` points at its first group.
void decode_groups(uint8_t mask, const uint8_t* q, satellite_downlink_entry_t& e) {
    if (mask & kSatelliteGroupPosition) {
        e.lat = g_reference.lat + static_cast<float>(static_cast<int16_t>(get_le16(q))) * (1.0f / 8192.0f);
        e.lon = g_reference.lon + static_cast<float>(static_cast<int16_t>(get_le16(q + 2))) * (1.0f / 8192.0f);
        std::printf(" LA: %.4f LO: %.4f", static_cast<double>(e.lat), static_cast<double>(e.lon));
        q += 4;
    }
    if (mask & kSatelliteGroupTrackSpeed) {
        e.track = static_cast<unsigned>(static_cast<float>(q[0]) * 1.40625f);
        e.ground_speed = q[1] * 4u;
        std::printf(" TRK: %u GSPD: %u", e.track, e.ground_speed);
        q += 2;
    }
    if (mask & kSatelliteGroupRateAltitude) {
        e.vertical_rate = static_cast<int8_t>(q[0]) * 128;
        e.altitude = get_le16(q + 1) * 25;
        std::printf(" VSPD: %d ALT: %i", e.vertical_rate, e.altitude);
        q += 3;
    }
    if (mask & kSatelliteGroupCallsign) {
        uint64_t v = 0;
        for (int i = 0; i < 6; ++i) v |= static_cast<uint64_t>(q[i]) << (8 * i);
        for (int i = 0; i < 8; ++i) e.callsign[i] = satellite_code_char(static_cast<uint8_t>(v >> (6 * i) & 0x3F));
        e.callsign[8] = '\0';
        std::printf(" CS:%.8s", e.callsign);
        q += 6;
    }
    if (mask & kSatelliteGroupSquawk) {
        const uint16_t v = get_le16(q);
        const unsigned d[4] = {v & 7u, v >> 3 & 7u, v >> 6 & 7u, v >> 9 & 7u};
        e.squawk = static_cast<uint16_t>(d[0] << 12 | d[1] << 8 | d[2] << 4 | d[3]);
        std::printf(" SQW: %o%o%o%o", d[0], d[1], d[2], d[3]);
    }
    e.groups = static_cast<uint8_t>(e.groups | (mask & 0x1F));
}

}  // namespace

size_t satellite_record_size(uint8_t groups) {
    size_t n = 4;
    if (groups & kSatelliteGroupPosition) n += 4;
    if (groups & kSatelliteGroupTrackSpeed) n += 2;
    if (groups & kSatelliteGroupRateAltitude) n += 3;
    if (groups & kSatelliteGroupCallsign) n += 6;
    if (groups & kSatelliteGroupSquawk) n += 2;
    return n;
}

uint8_t satellite_char_code(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A' + 1);
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 1);
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 32);
    return 0;
}

char satellite_code_char(uint8_t code) {
    if (code >= 1 && code <= 27) return static_cast<char>(code + 64);
    if (code >= 32 && code <= 41) return static_cast<char>(code + 16);
    return 0;
}

std::vector<uint32_t> satellite_downlink_decode(const uint8_t* p, uint16_t length, satellite_downlink_table_t& table,
                                                uint32_t fallback_time) {
    std::vector<uint32_t> out;
    if (length < kMinLength || length > kMaxLength) return out;
    const unsigned type = p[0] >> 4;
    if (type == 5 && length == kTelemetryLength) {
        print_telemetry(p);
        return out;
    }
    const size_t payload = static_cast<size_t>(p[0] & 0x0F) << 8 | p[1];
    if (payload != static_cast<size_t>(length - 2)) return out;
    size_t pos;
    if (type == 0) {
        // The reference must be there whole; a packet of only the reference
        // (every aircraft out of reach) still sets it.
        if (length < 14) return out;
        g_reference.time = get_le32(p + 2);
        if (g_reference.time <= kEarliestTime) g_reference.time = fallback_time;
        g_reference.lat = get_le_float(p + 6);
        g_reference.lon = get_le_float(p + 10);
        std::printf("REF UPDATE: %.4f,%.4f @ %u\n", static_cast<double>(g_reference.lat),
                    static_cast<double>(g_reference.lon), g_reference.time);
        pos = 14;
    } else if (type == 1 || type == 4) {
        pos = 2;
    } else {
        return out;
    }
    while (pos + 4 < length) {
        const uint8_t mask = p[pos + 3];
        const size_t size = satellite_record_size(mask);
        if (pos + size > length) break;
        const uint32_t address = static_cast<uint32_t>(p[pos]) | static_cast<uint32_t>(p[pos + 1]) << 8 |
                                 static_cast<uint32_t>(p[pos + 2]) << 16;
        std::printf("OUT %06X@%03x: ", address, static_cast<unsigned>(pos));
        satellite_downlink_entry_t& e = table[address];
        e.time = g_reference.time;
        decode_groups(mask, p + pos + 4, e);
        out.push_back(address);
        std::printf("\n");
        pos += size;
    }
    return out;
}

void satellite_downlink_reset() { g_reference = reference_t(); }
