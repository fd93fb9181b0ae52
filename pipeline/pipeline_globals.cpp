// The process-wide aircraft state, built before main in this one file so
// that the order of construction (and the reverse order of destruction)
// is fixed.
#include "pipeline/aircraft_map.h"
#include "pipeline/decoder.h"

cAircraftMap g_aircraft_map(cAircraftMap::kDefaultCapacity);
csync g_aircraft_map_lock("");
confirmation_map_t g_confirmation_map;

namespace {
std::shared_ptr<BDSGuesser> make_guesser() {
    auto factory = std::make_shared<BDSGuesserFactory>();
    return factory->create();
}
}  // namespace

cDecoder g_decoder(make_guesser());
