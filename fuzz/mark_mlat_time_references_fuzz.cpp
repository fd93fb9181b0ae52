// MLAT time-reference lists come from the network: any count with any
// payload must neither read past the payload nor grow the map beyond it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pipeline/aircraft_map.h"
#include "pipeline/master_services.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int clear_first = data[0] & 1;
    const uint8_t* list = data + 1;
    const size_t len = size - 1;
    const uint32_t n = mark_mlat_time_references(len ? list : nullptr, len, clear_first);
    if (len >= 4 && n > (len - 4) / 4) std::abort();
    csync_guard g(g_aircraft_map_lock);
    if (g_aircraft_map.size() > 1024) g_aircraft_map.clear();
    return 0;
}
