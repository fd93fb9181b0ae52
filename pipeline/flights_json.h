// The flights JSON the web UI and the receiver boxes show:
// qorv_callback({"x%06x":[...17 values...],...}); for every aircraft seen in
// the last 60 seconds, in ascending address order.
#pragma once

#include <cstdint>

#include "foundation/csync.h"
#include "pipeline/aircraft_map.h"

// Writes the text into buffer (size bytes) from `map`, walked under `lock`;
// returns its length up to and including the final ";" (a NUL follows).
// Entries stop once 1024 bytes or less are left. Sets the status value
// `last_json_utc` to now - 60.
int write_flights_json(cAircraftMap& map, csync& lock, char* buffer, uint32_t now, int size);
