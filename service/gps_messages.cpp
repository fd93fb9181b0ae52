// What the GPS client takes from each receiver message: TSIP packets, NMEA
// sentences and UBX frames. The receivers' messages have fixed layouts;
// each handler first checks that the message is long enough for every field
// it reads and ignores one that is not.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/util.h"
#include "service/gps_client.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

const char* tsip_decoding_status_text(uint8_t status) {
    switch (status) {
    case 0: return "doing fixes";
    case 1: return "don't have GPS time";
    case 3: return "PDOP is too high";
    case 8: return "no useable sats";
    case 9: return "only 1 useable sat";
    case 10: return "only 2 useable sat";
    case 11: return "only 3 useable sat";
    case 12: return "the chosen sat is unusable";
    default: return "unknown";
    }
}

const char* gga_fix_text(char quality) {
    switch (quality) {
    case '0': return "No Fix";
    case '3': return "PPS Fix";
    case '4': return "Real Time Kinematic";
    case '5': return "Float RTK";
    case '6': return "Estimated (dead reckoning)";
    case '7': return "Manual input mode";
    case '8': return "Simulation mode";
    default: return "Unknown";
    }
}

const char* ubx_fix_text(uint8_t fix) {
    switch (fix) {
    case 0: return "No Fix";
    case 1: return "Dead Reckoning only";
    case 2: return "2D-Fix";
    case 3: return "3D-Fix";
    case 4: return "GPS + dead reckoning combined";
    case 5: return "Time only fix";
    default: return "Unknown";
    }
}

// TSIP packet layouts: bytes needed before the closing DLE, counted from the
// packet id.
constexpr int kPrimaryTimingLength = 18;       // year ends at offset 17
constexpr int kSupplementalTimingLength = 61;  // altitude ends at offset 60
constexpr int kPpsCharacteristicsLength = 3;
constexpr int kSatelliteSelectionLength = 2;

// Minor alarm bits of the supplemental timing packet.
constexpr uint16_t kAlarmAntennaOpen = 0x0002;
constexpr uint16_t kAlarmAntennaShorted = 0x0004;
constexpr uint16_t kAlarmPositionQuestionable = 0x0200;

// Timing flag bits of the primary timing packet.
constexpr uint8_t kFlagUtc = 0x01;
constexpr uint8_t kFlagTimeFromUser = 0x10;

bool is_digits(const char* s, int n) {
    for (int i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

int two_digits(const char* s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

// An NMEA coordinate: `degree_digits` digits of whole degrees, then decimal
// minutes; "S" and "W" negate. False (nothing stored) for an empty or
// malformed field, as receivers send while they have no fix.
bool parse_coordinate(const char* field, const char* hemisphere, int degree_digits, double* out) {
    if (static_cast<int>(std::strlen(field)) <= degree_digits || !is_digits(field, degree_digits)) return false;
    int degrees = 0;
    for (int i = 0; i < degree_digits; ++i) degrees = degrees * 10 + (field[i] - '0');
    const double minutes = util::atof_fast(field + degree_digits);
    double v = degrees + minutes / 60.0;
    if (hemisphere[0] == 'S' || hemisphere[0] == 'W') v = -v;
    *out = v;
    return true;
}

double feet_unless_metres(const char* unit) { return unit[0] == 'M' ? 1.0 : 0.3048; }

}  // namespace

void cGps::dispatch_tsip(const uint8_t* p, int length) {
    if (length < 1) return;
    switch (p[0]) {
    case 0x8F:
        if (length < 2) return;
        switch (p[1]) {
        case 0xAB: on_primary_timing(p, length); break;
        case 0xAC: on_supplemental_timing(p, length); break;
        case 0x4A: on_pps_characteristics(p, length); break;
        default: break;
        }
        break;
    case 0x6D: on_satellite_selection(p, length); break;
    case 0x47: on_signal_levels(p, length); break;
    case 0x46: on_health(p, length); break;
    default: break;
    }
}

// 0x8F-AB: UTC offset (8-9), timing flags (10), seconds, minutes, hours,
// day, month (11-15), year (16-17).
void cGps::on_primary_timing(const uint8_t* p, int length) {
    if (length < kPrimaryTimingLength) return;
    const time_t t = now();
    const uint8_t flags = p[10];
    {
        csync_guard g(lock);
        timing_flags = flags;
        primary_timing_seen = true;
        utc_offset = (flags & kFlagUtc) ? 0 : static_cast<int16_t>(get_be16(p + 8));
        maybe_request_pps(t);
    }
    time_is_utc = flags & kFlagUtc;
    struct tm v = {};
    v.tm_sec = p[11];
    v.tm_min = p[12];
    v.tm_hour = p[13];
    v.tm_mday = p[14];
    v.tm_mon = p[15] - 1;
    v.tm_year = get_be16(p + 16) - 1900;
    time = v;
    if (time_callback) time_callback(&time, this);
}

// 0x8F-AC: minor alarms (11-12), decoding status (13), latitude and
// longitude in radians (37, 45) and altitude in metres (53), IEEE doubles.
void cGps::on_supplemental_timing(const uint8_t* p, int length) {
    if (length < kSupplementalTimingLength) return;
    const time_t t = now();
    const uint16_t alarms = get_be16(p + 11);
    const uint8_t status = p[13];
    const bool open = alarms & kAlarmAntennaOpen;
    const bool shorted = alarms & kAlarmAntennaShorted;
    {
        csync_guard g(lock);
        if (status != 0 || (alarms & kAlarmPositionQuestionable)) {
            // A short lapse keeps the last good position.
            if (t - last_position_time > 5 || open || shorted) position_valid = false;
        } else if (open || shorted) {
            position_valid = false;
        } else {
            latitude = get_be_double(p + 37) * 180 / kPi;
            longitude = get_be_double(p + 45) * 180 / kPi;
            altitude = get_be_double(p + 53);
            last_position_time = t;
            position_valid = true;
        }
        maybe_request_pps(t);
        if (t - last_signal_request > 30) {
            request_signal_levels();
            last_signal_request = t;
        }
    }
    decoding_status = tsip_decoding_status_text(status);
    antenna_present = !open;
    antenna_shorted = shorted;
}

// 0x8F-4A: PPS output on (2).
void cGps::on_pps_characteristics(const uint8_t* p, int length) {
    if (length < kPpsCharacteristicsLength) return;
    time_ready = p[2] == 1 && primary_timing_seen && (timing_flags & kFlagTimeFromUser) == 0;
}

// 0x6D: fix dimension and satellite count (1, count in the high nibble).
void cGps::on_satellite_selection(const uint8_t* p, int length) {
    if (length < kSatelliteSelectionLength) return;
    satellites_used = static_cast<uint8_t>(p[1] >> 4);
}

// 0x47: count (1), then per satellite its number and a float level.
void cGps::on_signal_levels(const uint8_t* p, int length) {
    if (length < 2) return;
    const int count = p[1];
    for (int i = 0; i < count && 2 + 5 * i + 5 <= length; ++i)
        signal_levels[p[2 + 5 * i] % 64] = get_be_float(p + 3 + 5 * i);
}

// 0x46: receiver health; nothing in it is kept.
void cGps::on_health(const uint8_t*, int) {}

void cGps::parse_nmea(char* line, int n) {
    if (!nmea_checksum_ok(line, n)) return;
    line[n - 3] = '\0';
    char* f[65];
    const int count = util::split(line, f, ',', 64);
    if (count < 2) return;
    const char* name = f[0] + 1;

    if (std::strcmp(name, "GPGLL") == 0) {
        // lat, N/S, lon, E/W, time, status
        if (count < 7 || f[6][0] != 'A') return;
        double lat, lon;
        if (!parse_coordinate(f[1], f[2], 2, &lat) || !parse_coordinate(f[3], f[4], 3, &lon)) return;
        latitude = lat;
        longitude = lon;
        position_valid = true;
    } else if (std::strcmp(name, "GPGGA") == 0) {
        // time, lat, N/S, lon, E/W, quality, sats, HDOP, altitude, unit,
        // geoid separation, unit
        if (count < 7) return;
        const char quality = f[6][0];
        if (quality != '1' && quality != '2') {
            decoding_status = gga_fix_text(quality);
            return;
        }
        double lat, lon;
        if (count < 13 || !parse_coordinate(f[2], f[3], 2, &lat) || !parse_coordinate(f[4], f[5], 3, &lon)) return;
        latitude = lat;
        longitude = lon;
        decoding_status = "3D-Fix";
        altitude = util::atod_fast(f[9]) * feet_unless_metres(f[10]);
        position_valid = true;
        altitude += util::atod_fast(f[11]) * feet_unless_metres(f[12]);
    } else if (std::strcmp(name, "GPZDA") == 0) {
        // hhmmss.ss, day, month, year
        if (count < 5 || std::strlen(f[1]) < 6 || !is_digits(f[1], 6) || std::strlen(f[2]) < 2 ||
            !is_digits(f[2], 2) || std::strlen(f[3]) < 2 || !is_digits(f[3], 2) || f[4][0] == '\0')
            return;
        struct tm v = {};
        v.tm_hour = two_digits(f[1]);
        v.tm_min = two_digits(f[1] + 2);
        v.tm_sec = two_digits(f[1] + 4);
        v.tm_mday = two_digits(f[2]);
        v.tm_mon = two_digits(f[3]) - 1;
        v.tm_year = static_cast<int>(std::strtol(f[4], nullptr, 10)) - 1900;
        time = v;
        time_ready = true;
        last_zda_time = now();
        if (time_callback) time_callback(&time, this);
    }
}

int cGps::parse_ubx(const uint8_t* frame, int n) {
    if (!ubx_checksum_ok(frame, n)) return 0;
    const uint8_t cls = frame[2], id = frame[3];
    const uint8_t* p = frame + 6;
    if (cls == 0x0A && id == 0x09 && n == 68) {  // MON-HW
        const uint8_t antenna = p[20];
        antenna_present = antenna == 2 || antenna == 3;
        antenna_shorted = antenna == 3;
    } else if (cls == 0x01 && id == 0x06 && n == 52) {  // NAV-SOL
        decoding_status = ubx_fix_text(p[10]);
        satellites_used = p[47];
    } else if (cls == 0x01 && id == 0x20 && n == 16) {  // NAV-TIMEGPS
        utc_offset = 0;
        time_ready = get_le32(p + 12) <= 99 && (p[11] & 0x07) == 0x07;
    } else if (cls == 0x01 && id == 0x30 && n >= 8 && p[4] > 0 && n == 8 + 12 * p[4]) {  // NAV-SVINFO
        for (int i = 0; i < p[4]; ++i) {
            const uint8_t* block = p + 8 + 12 * i;
            signal_levels[block[1] % 32] = block[4];
        }
    }
    return 1;
}
