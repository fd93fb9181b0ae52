/*
 * Helpers shared by the special and tracker clients: a stop-aware wait, readings of the system
 * clock, and writers that fill single fields of a feed record in place. The field writers change
 * only their own bytes, plus the identity flag bit, so a client can fill a record field by field
 * under special_feed_lock.
 */
#include "app/special_feed.h"

#include <cmath>
#include <cstring>

#include "foundation/bytes.h"
#include "pipeline/aircraft_map.h"
#include "service/feed_client.h"
#include "service/program_clock.h"

namespace {
constexpr uint64_t kStepMs = 100;
}  // namespace

csync& special_feed_lock() { return g_aircraft_map_lock; }

bool special_wait_ms(uint64_t ms) {
    while (ms > 0) {
        if (!feed_is_running()) return false;
        // Each sleep is at most 100 ms, and the running flag is checked before it: 250 ms sleeps
        // 100, 100, then 50.
        const uint64_t step = ms < kStepMs ? ms : kStepMs;
        feed_hooks().sleep_ms(static_cast<unsigned>(step));
        ms -= step;
    }
    // Checked again after the last sleep, so a stop that came during it still returns false.
    return feed_is_running() != 0;
}

time_t special_time() {
    struct timeval tv;
    clock_system_time(&tv);
    return tv.tv_sec;
}

void special_time_of_day(struct timeval* out) { clock_system_time(out); }

void special_put_last_seen(feed_ac_record& r, const struct timeval& tv) {
    put_le32(r.bytes + feed_layout::kLastSeen, static_cast<uint32_t>(tv.tv_sec));
    put_le32(r.bytes + feed_layout::kLastSeen + 4, static_cast<uint32_t>(tv.tv_usec));
}

void special_put_identity(feed_ac_record& r, uint32_t address) {
    uint16_t flags = r.flags();
    // An address such as 0x00ABCDEF takes the three-byte form: the first byte is zeroed and bytes
    // 1 to 3 get EF, CD, AB, low byte first.
    if (address & 0xFF000000u) {
        put_le32(r.bytes + feed_layout::kIdentity, address);
        flags = static_cast<uint16_t>(flags | feed_layout::kFlagIdentity32);
    } else {
        r.bytes[feed_layout::kIdentity] = 0;
        r.bytes[1] = static_cast<uint8_t>(address);
        r.bytes[2] = static_cast<uint8_t>(address >> 8);
        r.bytes[3] = static_cast<uint8_t>(address >> 16);
        flags = static_cast<uint16_t>(flags & ~feed_layout::kFlagIdentity32);
    }
    // The flags are written back on both paths, so the 32-bit bit always matches the form of the
    // latest address.
    r.set_flags(flags);
}

void special_put_callsign(feed_ac_record& r, const char* text) {
    uint8_t* out = r.bytes + feed_layout::kCallsign;
    // Clearing all 8 bytes first removes characters left by a longer earlier callsign; an
    // 8-character text leaves no terminating zero.
    std::memset(out, 0, 8);
    for (size_t i = 0; i < 8 && text[i] != '\0'; ++i) out[i] = static_cast<uint8_t>(text[i]);
}

bool special_position_valid(double lat, double lon) {
    // NaN and infinities fail isfinite; the bounds themselves, such as exactly 90 or -180, count
    // as valid.
    return std::isfinite(lat) && std::isfinite(lon) && lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0;
}
