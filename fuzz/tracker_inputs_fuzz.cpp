// What the tracker clients and the airport-code loader read: SPOT and
// Solar Impulse documents from their services, and the airport-code file.
// The first byte chooses the input; a report that comes out must carry a
// position on Earth and an altitude within the cap.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/airport_codes.h"
#include "app/tracker_clients.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t kind = data[0] % 3;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    tracker_report_t r;
    tracker_read got = tracker_read::no_data;
    if (kind == 0) {
        got = spot_read_report(text, 1000, &r);
        if (got == tracker_read::report && r.time <= 1000) __builtin_trap();
    } else if (kind == 1) {
        got = solar_read_report(text, 1000, &r);
        if (got == tracker_read::report && (r.time <= 1000 || r.altitude < 0 || r.altitude > 60000)) __builtin_trap();
    } else {
        FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        if (f == nullptr) return 0;
        airport_codes_clear();
        const int pairs = airport_codes_read(f);
        std::fclose(f);
        if (pairs < 0) __builtin_trap();
        return 0;
    }
    if (got == tracker_read::report &&
        !(std::fabs(r.lat) <= 90.0f && std::fabs(r.lon) <= 180.0f))
        __builtin_trap();
    return 0;
}
