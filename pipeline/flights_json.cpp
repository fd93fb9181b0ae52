// The flights JSON: the aircraft seen in the last minute as one JSONP call,
// built in place in the caller's buffer.
#include "pipeline/flights_json.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/monitor.h"
#include "pipeline/aircraft_map.h"
#include "pipeline/master_hooks.h"
#include "pipeline/text_format.h"

namespace {

constexpr char kPrefix[] = "qorv_callback({";
constexpr char kSuffix[] = "});";
// Room kept for the last entry and the suffix.
constexpr uint32_t kReserve = 1024;

// A coordinate as the page can read it: a non-finite value would print as
// "nan" or "inf", which is not JSON and breaks the whole list.
double json_coordinate(double v) { return std::isfinite(v) ? v : 0.0; }

// One entry at out (room bytes); its length, or 0 when it does not fit.
// Altitudes are signed: below sea level is a real reading, not a huge one.
// Built without printf (the list is rebuilt every few seconds for every
// aircraft), the same text as
// "%s\"x%06x\":[\"%06X\", %.4f,%.4f,%d,%d,%u,\"%04x\",0,\"\",\"\",%u,\"\",\"\",\"\",%u,%d,\"%s\"]".
uint32_t write_entry(const aircraft_t& a, bool first, char* out, uint32_t room) {
    // Converting a NaN, an infinity or a float past the int range is
    // undefined; none of them is a heading anyway.
    const unsigned track = a.track > 0 && a.track < 1e9f ? static_cast<unsigned>(a.track) : 0u;
    const unsigned on_ground =
        a.altitude <= 2125 && a.ground_speed <= 100 && (a.known & acbit::kPosition) != 0 ? 1u : 0u;
    const uint32_t address = static_cast<uint32_t>(a.address);
    text_line l;
    if (!first) l.ch(',');
    l.str("\"x").hex(address, 6, false).str("\":[\"").hex(address, 6, true).str("\", ");
    l.fixed(json_coordinate(a.lat), 4).ch(',').fixed(json_coordinate(a.lon), 4).ch(',');
    l.i32(static_cast<int32_t>(track)).ch(',').i32(static_cast<int32_t>(a.altitude)).ch(',');
    l.u32(static_cast<uint32_t>(a.ground_speed)).str(",\"").hex(static_cast<uint32_t>(a.squawk & 0x7777), 4, false);
    l.str("\",0,\"\",\"\",").u32(static_cast<uint32_t>(a.last_seen.tv_sec)).str(",\"\",\"\",\"\",");
    l.u32(on_ground).ch(',').i32(static_cast<int32_t>(a.vertical_rate & ~1)).str(",\"");
    l.raw(a.callsign, strnlen(a.callsign, sizeof a.callsign)).str("\"]");
    if (l.size() >= room) return 0;
    std::memcpy(out, l.data(), l.size());
    out[l.size()] = '\0';
    return static_cast<uint32_t>(l.size());
}

}  // namespace

int write_flights_json(cAircraftMap& map, csync& lock, char* buffer, uint32_t now, int size) {
    const uint32_t cap = size > 0 ? static_cast<uint32_t>(size) : 0;
    // Too small for even an empty list: write nothing rather than past it.
    if (cap < sizeof kPrefix + sizeof kSuffix - 1) {
        if (cap > 0) buffer[0] = '\0';
        return 0;
    }
    uint32_t len = sizeof kPrefix - 1;
    std::memcpy(buffer, kPrefix, len);
    const int64_t cutoff = static_cast<int64_t>(now) - 60;
    {
        csync_guard g(lock);
        bool first = true;
        for (map.rewind(); const aircraft_t* a = map.current(); map.next(false)) {
            if (cap - len <= kReserve) break;
            if (static_cast<int64_t>(a->last_seen.tv_sec) < cutoff) continue;
            // The reserve leaves the suffix its room even when an entry is cut.
            uint32_t n = write_entry(*a, first, buffer + len, cap - len - static_cast<uint32_t>(sizeof kSuffix));
            if (n == 0) break;
            len += n;
            first = false;
        }
    }
    std::memcpy(buffer + len, kSuffix, sizeof kSuffix);
    len += sizeof kSuffix - 1;
    Monitor::instance()->set("last_json_utc", static_cast<long long>(cutoff));
    return static_cast<int>(len);
}

int write_flights_json(char* buffer, uint32_t now, int size) {
    return write_flights_json(g_aircraft_map, g_aircraft_map_lock, buffer, now, size);
}
