// Comm-B values into the aircraft record: the callsign of register 2,0,
// the selected altitudes and modes of 4,0, track and true airspeed of 5,0,
// heading, airspeed and Mach of 6,0; then temperature and wind derived
// from them while the inputs are fresh.
#include <cmath>
#include <cstring>

#include "pipeline/decoder.h"

namespace {
// fresh() accepts an age of up to 29 s: now 100 with then 71 passes, and then 70 fails; the signed
// difference counts a then later than now as fresh.
constexpr uint32_t kFresh = 29;  // seconds an input stays usable
// derive_wind runs only when all four of these are known.
constexpr uint64_t kWindInputs = acbit::kGroundSpeed | acbit::kHeading | acbit::kTas | acbit::kTrueTrack;

inline bool fresh(uint32_t now, uint32_t then) { return static_cast<int64_t>(now) - then <= kFresh; }
}  // namespace

void cDecoder::comm_b_callsign_candidate(const std::string& text, aircraft_t& a, uint32_t extra) {
    // Takes up to eight characters, zero-padded, so texts compare as fixed 8-byte fields.
    char c[8] = {};
    std::memcpy(c, text.data(), text.size() < 8 ? text.size() : 8);
    if (std::memcmp(c, a.callsign_candidate, 8) == 0) {
        // With extra 0, a new text starts at count 1 against a threshold of 4, so the fourth
        // matching reply adopts it; each further match marks the callsign updated again.
        a.candidate_count += 1 + extra;
        if (a.candidate_count >= a.candidate_threshold) {
            // changed is raised only when the adopted text differs from the current callsign.
            if (std::memcmp(c, a.callsign, 8) != 0) a.changed |= acbit::kCallsign;
            std::memcpy(a.callsign, c, 8);
            a.callsign[8] = 0;
            a.updated |= acbit::kCallsign;
        }
        return;
    }
    static const char kZero[8] = {};
    // An all-zero text never becomes a candidate.
    if (std::memcmp(c, kZero, 8) == 0) return;
    std::memcpy(a.callsign_candidate, c, 8);
    a.updated |= acbit::kNewCandidate;
    // A different text restarts the count, so texts that keep alternating never reach the
    // threshold.
    a.candidate_count = 1 + extra;
    a.candidate_threshold = 4 + extra;
}

void cDecoder::apply_comm_b(const uint8_t* data, aircraft_t& a) {
    // Only a reply that exactly one register accepts is applied, and the register's values are
    // read before the next guess reuses it.
    BDSInterface* r = guesser_->guess_raw(data);
    if (r == nullptr) return;
    const uint32_t now = now_;
    switch (r->type()) {
    case 3: {
        const std::string& text = static_cast<BDS20*>(r)->callsign();
        if ((lpmap_enabled_ && a.es_position == 1) || text.empty()) return;
        comm_b_callsign_candidate(text, a, 0);
        break;
    }
    case 6: {
        const auto* b = static_cast<BDS40*>(r);
        if (b->hasMcpAltitude()) {
            a.mcp_altitude = b->mcpAltitude();
            a.updated |= acbit::kMcpAltitude;
        }
        if (b->hasFmsAltitude()) {
            a.fms_altitude = b->fmsAltitude();
            a.updated |= acbit::kFmsAltitude;
        }
        if (b->hasBaroSetting()) {
            // The setting is truncated to whole units.
            a.baro_setting = static_cast<uint16_t>(b->baroSetting());
            a.updated |= acbit::kBaroSetting;
        }
        if (b->hasModes()) {
            // Rewrites bits 0..2 only: approach to 1, VNAV to 2 and altitude hold to 4, an order
            // that differs from the register's own mode byte.
            a.bds40_modes = static_cast<uint8_t>((a.bds40_modes & ~7u) | (b->approachMode() ? 1 : 0) |
                                                 (b->vnavMode() ? 2 : 0) | (b->altHoldMode() ? 4 : 0));
            a.updated |= acbit::kBds40Modes;
        }
        if (b->hasTargetSource()) {
            // Source 1 takes the current altitude, and 2 and 3 the MCP and FMS values, which this
            // same reply may have set just above; any other source gives 0.
            const int s = b->targetSource();
            // The full altitude: 16 bits would wrap every target above 32767 ft.
            a.target_altitude = s == 1 ? a.altitude : s == 2 ? a.mcp_altitude : s == 3 ? a.fms_altitude : 0;
            // The source goes to bits 3..4, leaving mode bits 0..2 as they are.
            a.bds40_modes = static_cast<uint8_t>((a.bds40_modes & ~0x18u) | (static_cast<unsigned>(s) << 3));
            a.updated |= acbit::kTargetAltitude;
        }
        break;
    }
    case 7: {
        const auto* b = static_cast<BDS50*>(r);
        if (b->hasTrueTrack()) {
            a.true_track = static_cast<uint16_t>(std::lround(b->trueTrack()));
            a.updated |= acbit::kTrueTrack;
        }
        if (b->hasTrueAirspeed()) {
            a.tas = static_cast<int16_t>(b->trueAirspeed());
            a.updated |= acbit::kTas;
            a.tas_time = now;
            // A TAS together with a positive Mach under 29 s old yields a temperature.
            if ((a.known & acbit::kMach) && a.mach > 0 && fresh(now, a.mach_time)) derive_temperature(a);
        }
        // Runs whether or not this reply carried track or airspeed; only the age of the heading is
        // tested.
        if ((a.known & kWindInputs) == kWindInputs && fresh(now, a.heading_time)) derive_wind(a);
        break;
    }
    case 8: {
        const auto* b = static_cast<BDS60*>(r);
        if (b->hasHeading()) {
            a.heading = static_cast<int16_t>(std::lround(b->magneticHeading()));
            a.updated |= acbit::kHeading;
            a.heading_time = now;
        }
        if (b->hasIndicatedAirspeed()) {
            a.ias = static_cast<int16_t>(b->indicatedAirspeed());
            a.updated |= acbit::kIas;
        }
        if (b->hasMach()) {
            a.mach = b->mach();
            a.updated |= acbit::kMach;
            a.mach_time = now;
            // Mirror of the 5,0 case: the new Mach with a positive TAS under 29 s old gives a
            // temperature.
            if ((a.known & acbit::kTas) && a.tas > 0 && fresh(now, a.tas_time)) derive_temperature(a);
        }
        break;
    }
    default:
        break;
    }
}

void derive_temperature(aircraft_t& a) {
    // The 6,0 path has no Mach > 0 test of its own.
    if (!(a.mach > 0.0f)) return;
    // TAS over Mach is the speed of sound in knots, about 38.96 × √T with T in kelvin, so q² is T.
    // Example: TAS 480 and Mach 0.8 give q ≈ 15.40 and T ≈ 237.2 K, so floor(-35.98 + 0.5) = -36
    // °C.
    const float q = static_cast<float>(a.tas / 38.96 / a.mach);
    const float t = std::floor(q * q - 273.15f + 0.5f);
    // Outside -70..52 °C the record keeps its old temperature.
    if (t >= -70.0f && t <= 52.0f) {
        a.temperature = static_cast<int8_t>(t);
        a.updated |= acbit::kTemperature;
    }
}

void derive_wind(aircraft_t& a) {
    const float rad = static_cast<float>(M_PI / 180.0);
    const float a1 = static_cast<float>(90.0 - a.true_track) * rad;
    const float a2 = static_cast<float>(90.0 - a.heading) * rad;
    const float gs = a.ground_speed, tas = a.tas;
    // d and e are the east and north parts of ground velocity minus air velocity, with each
    // bearing turned into a math angle as 90 - bearing.
    const float d = std::cos(a1) * gs - std::cos(a2) * tas;
    const float e = std::sin(a1) * gs - std::sin(a2) * tas;
    const float h = d == 0.0f ? static_cast<float>(M_PI / 2) : std::atan(e / d);
    const float speed = std::round(std::sqrt(d * d + e * e));
    // atan covers only -90..90, so 180 is added when d > 0. Example: track and heading 90, GS 500
    // and TAS 450 give d = 50, e = 0, h = 0, speed 50 and direction 270.
    const double direction =
        std::round(static_cast<double>(90.0f - h * static_cast<float>(180.0 / M_PI)) + (d > 0.0f ? 180.0 : 0.0));
    // A speed of 0, or of 200 kt and above, leaves the wind unchanged.
    if (speed > 0.0f && speed < 200.0f) {
        // The % turns a direction of 360 into 0.
        int dir = static_cast<int>(direction) % 360;
        if (dir < 0) dir += 360;
        // Stored at half the degree value, so 270 gives 135.
        a.wind_dir = static_cast<uint16_t>(dir * 0.5);
        a.wind_speed = static_cast<uint16_t>(speed);
        a.updated |= acbit::kWind;
    }
}
