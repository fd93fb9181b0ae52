// The feed's settings and the small setters the feed client, start-up and
// the session use.
#include <cstdio>

#include "foundation/monitor.h"
#include "service/feed.h"

// The default clock, wall-clock seconds; feed_set_clock falls back to it whenever it is given
// null.
time_t feed_clock_default() { return std::time(nullptr); }

// Storing the default in place of null means no null clock gets in through this setter, so
// feed_clock calls whatever is stored without a check.
void feed_set_clock(feed_clock_fn fn) { g_feed_settings.clock.store(fn != nullptr ? fn : feed_clock_default); }

time_t feed_clock() { return g_feed_settings.clock.load()(); }

// The callback is stored before the flag is raised. A thread that sees the flag set and then loads
// the callback therefore finds this one or a later one. A null callback still raises the flag.
int feed_set_json_callback(feed_json_callback_t cb) {
    g_feed_state.export_callback.store(cb);
    g_feed_state.export_flag.store(1);
    return 0;
}

// A null monitor is stored too, which clears it, and gives -1. A non-null one gets interval 1
// before 0 is returned.
int feed_set_monitor(Monitor* m) {
    g_feed_state.monitor.store(m);
    if (m == nullptr) return -1;
    m->set_interval(1);
    return 0;
}

Monitor* feed_monitor() { return g_feed_state.monitor.load(); }

// The stats are reconfigured on every call with 600 and the given key and letter. stats_start runs
// only on the first call with `start` set, and the stats_started flag records that it ran.
int feed_enable_stats(const char* key, char letter, bool start) {
    stats_configure(nullptr, nullptr, 600, key, letter);
    if (start && !g_feed_state.stats_started.load()) {
        g_feed_state.stats_started.store(1);
        stats_start();
    }
    return 0;
}

// Prints five lines, each opened by `prefix`, from the current settings, and always returns 0.
int feed_print_config(const char* prefix) {
    const feed_state_t& st = g_feed_state;
    std::printf("%s[c]Interval: %us\n%s[c]Latitude: %.4f\n%s[c]Longitude: %.4f\n%s[c]GND: %s\n%s[c]NonADSB: %s\n",
                prefix, static_cast<unsigned>(g_feed_settings.interval.load()), prefix,
                static_cast<double>(st.lat.load()), prefix, static_cast<double>(st.lon.load()), prefix,
                st.ground.load() ? "YES" : "NO", prefix, st.nonadsb.load() ? "YES" : "NO");
    return 0;
}

int feed_set_extended(uint8_t on) {
    g_feed_state.extended.store(on);
    return 1;
}

void feed_set_filtering(uint8_t on) { g_feed_state.filtering.store(on); }

feed_ac_map* feed_master_map() { return &g_feed_state.master; }

// Latitude and longitude are kept both in degrees and in radians, using pi/180 ≈ 0.017453292. The
// range is clamped to 250..500: 100 gives 250, 300 stays 300, and 800 gives 500.
int feed_set_config(uint8_t ground, uint8_t nonadsb, int interval, float lat, float lon, float max_range) {
    feed_state_t& st = g_feed_state;
    st.ground.store(ground);
    st.nonadsb.store(nonadsb);
    st.lat.store(lat);
    st.lon.store(lon);
    st.lat_rad.store(lat * 0.017453292f);
    st.lon_rad.store(lon * 0.017453292f);
    g_feed_settings.interval.store(interval);
    // NaN fails both tests and lands on the lower bound.
    const float range = max_range >= 500.0f ? 500.0f : max_range >= 250.0f ? max_range : 250.0f;
    g_feed_settings.max_range.store(range);
    return 0;
}

feed_position_t feed_config_position() {
    return feed_position_t{g_feed_state.lat.load(), g_feed_state.lon.load(), g_feed_settings.max_range.load()};
}

int feed_set_interval(int seconds) {
    g_feed_settings.interval.store(seconds);
    return 0;
}

const char* feed_version() { return g_feed_settings.version; }

// Indexes 0 to 3 match the kFeedMode values, and 4 names one more mode. Any other index, negative
// ones included, reads "ANY".
const char* feed_protocol_name(int index) {
    static const char* const kNames[] = {"TCP", "UDP", "HTTP", "ANY", "UDP-TRUNK"};
    return index >= 0 && index <= 4 ? kNames[index] : "ANY";
}

// Two little-endian 32-bit words with the low word first: bytes 0–3 form the low half and bytes
// 4–7 the high half.
uint64_t feed_read_u64(const uint8_t* p) {
    return static_cast<uint64_t>(get_le32(p + 4)) << 32 | get_le32(p);
}

void feed_set_link_up(bool up) { g_feed_filter.link_up.store(up ? 1 : 0); }
// A relaxed load: it reads only the flag and orders no other memory around it.
bool feed_link_is_up() { return g_feed_filter.link_up.load(std::memory_order_relaxed) != 0; }
void feed_set_ground_filter(uint8_t feed_ground) { g_feed_filter.ground.store(feed_ground); }
void feed_set_nonadsb_filter(uint8_t feed_nonadsb) { g_feed_filter.nonadsb.store(feed_nonadsb); }
void feed_set_mobile(uint8_t on) { g_feed_filter.mobile.store(on); }
uint8_t feed_mobile() { return g_feed_filter.mobile.load(); }
void feed_set_extended_addresses(uint8_t on) { g_feed_filter.extended_addresses.store(on); }
// A release store, so a thread that loads the pointer with acquire also sees the map contents
// written before this call.
void feed_set_master_map(feed_ac_map* map) { g_feed_filter.master_map.store(map, std::memory_order_release); }
bool feed_timestamps_required() { return g_feed_filter.timestamps.load() != 0; }
void feed_set_timestamps_required(bool on) { g_feed_filter.timestamps.store(on ? 1 : 0); }

// ---- export text ----------------------------------------------------------------

namespace {

// With the 25-ft flag the code counts 25-ft steps, so 400 gives 10000 ft. Otherwise the code
// carries an offset of 2000, so 12000 gives 10000 ft and any code of 2000 or less gives 0.
int32_t altitude_feet(const feed_ac_record& r) {
    const uint16_t code = r.u16(feed_layout::kAltitude);
    if (r.flags() & feed_layout::kFlagAltitude25) return static_cast<int32_t>(code) * 25;
    return code > 2000 ? code - 2000 : 0;
}

// The signed byte's magnitude is extended by 128 steps for each unit of e, the flag bits shifted
// down by 13, and the result is in 64-fpm units. With b=10 and e=1 that is 138*64 = 8832; with
// b=-10 and e=1 it is -8832.
int32_t vertical_rate_fpm(const feed_ac_record& r) {
    const int32_t b = static_cast<int8_t>(r.bytes[feed_layout::kVerticalRate]);
    const int32_t e = (r.flags() & feed_layout::kFlagRateHigh) >> 13;
    return (b >= 0 ? b + e * 128 : b - e * 128) * 64;
}

}  // namespace

// Builds one text wrapped in qorv_callback({...}). Each aircraft is keyed "x" plus six lower-case
// hex digits, and its array repeats the identity in upper case before the position and the other
// fields. Entries are separated by commas, with none before the first.
void feed_export_text(const feed_ac_map& m, std::string* out) {
    using namespace feed_layout;
    out->assign("qorv_callback({");
    bool first = true;
    for (const auto& kv : m) {
        const feed_ac_record& r = kv.second;
        char callsign[9];
        size_t n = 0;
        // Only characters that need no escaping in a JSON string.
        for (size_t i = 0; i < 8; ++i) {
            const uint8_t c = r.bytes[kCallsign + i];
            if (c == 0) break;
            if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') callsign[n++] = static_cast<char>(c);
        }
        // n is at most 8, so the terminator always fits the nine-byte buffer.
        callsign[n] = 0;
        const uint32_t id = r.identity();
        char entry[256];
        const int len = std::snprintf(
            entry, sizeof entry,
            "%s\"x%06x\":[\"%06X\",%.4f,%.4f,%u,%d,%u,\"%04x\",0,\"\",\"\",%u,\"\",\"\",\"\",%u,%d,\"%s\"]",
            first ? "" : ",", id, id, static_cast<double>(get_le_float(r.bytes + kLatitude)),
            static_cast<double>(get_le_float(r.bytes + kLongitude)), static_cast<unsigned>(r.flags() & kFlagTrackMask),
            altitude_feet(r), static_cast<unsigned>(r.u16(kGroundSpeed)), static_cast<unsigned>(r.u16(kSquawk) & 0x7777),
            static_cast<unsigned>(get_le32(r.bytes + kLastSeen)), static_cast<unsigned>(r.status() & kStatusOnGround),
            vertical_rate_fpm(r), callsign);
        // snprintf returns the length it would have written. An entry cut short therefore appends
        // only the 255 bytes that fit, and a negative result appends nothing.
        if (len > 0) out->append(entry, static_cast<size_t>(len) < sizeof entry ? static_cast<size_t>(len) : sizeof entry - 1);
        first = false;
    }
    out->append("});");
}
