// GPS supervision: one step per loop pass of a thread that owns a GPS
// receiver client (the MLAT thread, or the GPS-only thread of the built-in
// systems). It keeps the client connected, lets it read for a second,
// drops it when no GPS time arrives, and publishes the receiver's position
// and state as status values.
#pragma once

#include <cstdint>

#include "service/gps_client.h"

enum class gps_thread_kind { mlat, gps_only };

struct gps_supervision_t {
    explicit gps_supervision_t(gps_thread_kind k);

    gps_thread_kind kind;
    cGps gps;
    // The last good position (the one the MLAT thread registers with).
    double lat = 0, lon = 0, altitude = 0;
    bool had_position = false;
    int64_t last_status = 0;  // program-clock seconds
    int64_t last_no_fix = 0;
    // GPS-only thread: `offline` is on the command line.
    bool offline = false;
};

// One step. True when it was cut short because no GPS time arrived for 30
// seconds (120 while GPS time is not valid): the client was dropped.
bool gps_supervision_step(gps_supervision_t& s);
