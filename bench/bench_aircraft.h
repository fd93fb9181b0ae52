// The airborne aircraft of the feed benchmarks: the i-th of a fleet, with
// every value the feed encoder writes, last seen at 1700000000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pipeline/aircraft.h"

inline aircraft_t bench_aircraft(size_t i) {
    aircraft_t a;
    a.address = 0x400000u + static_cast<uint32_t>(i * 37);
    std::memcpy(a.callsign, "KLM1234 ", 9);
    a.altitude = 30000 + static_cast<int32_t>(i);
    a.lat = 52.0 + static_cast<double>(i) * 0.001;
    a.lon = 5.0;
    a.track = 90.0f;
    a.ground_speed = 420;
    a.known = acbit::kAltitude | acbit::kPosition | acbit::kOnGround | acbit::kCallsign | acbit::kTrack |
              acbit::kGroundVelocity | acbit::kSquawk;
    a.last_seen = {1700000000, 0};
    return a;
}
