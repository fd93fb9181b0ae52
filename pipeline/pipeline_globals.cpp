// The process-wide aircraft state, built before main in this one file so
// that the order of construction (and the reverse order of destruction)
// is fixed.
#include "pipeline/aircraft_map.h"

cAircraftMap g_aircraft_map(cAircraftMap::kDefaultCapacity);
csync g_aircraft_map_lock("");
confirmation_map_t g_confirmation_map;
