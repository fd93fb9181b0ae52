// th_master_tcp and the small services other threads call on the decoder
// and the aircraft map: receiver position setters (feed client, GPS-only
// supervision) and the MLAT time-reference operations.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/config.h"
#include "foundation/util.h"
#include "pipeline/entry.h"
#include "pipeline/master.h"
#include "pipeline/master_hooks.h"
#include "pipeline/master_services.h"
#include "pipeline/settings.h"
#include "service/entry.h"

namespace {
// Widens clock_now to int64_t so that it has the same signature as steady_seconds and fits the
// config's clock slot.
int64_t program_seconds() { return static_cast<int64_t>(clock_now()); }
}  // namespace

// Copies the settings values once, but `running` is a pointer, so the master sees later changes to
// the flag. lpmap is on only for the exact text "yes"; an absent argument or any other text means
// off.
master_config_t master_config_from_settings() {
    master_config_t c;
    c.output_mode = g_settings.output_mode;
    c.confirm_threshold = g_settings.confirm_threshold;
    c.mpx = g_sel.out_mpx != 0;
    c.mlat = g_sel.mlat != 0;
    c.json_file = g_sel.json_file;
    c.json = g_sel.out_json != 0;
    c.lpmap = std::strcmp(lc_arg("lpmap", "no"), "yes") == 0;
    c.running = &g_settings.running;
    c.clock_now = program_seconds;
    c.steady = steady_seconds;
    c.feed_link_up = feed_link_is_up;
    c.csv_fields = output_csv_fields;
    c.basestation_text = output_basestation_text;
    c.text_hold = text_output_hold;
    c.text_release = text_output_release;
    c.text_listening = text_output_listening;
    c.mlat_push = mlat_push_message;
    c.feed_update = feed_update_aircraft;
    c.write_json = write_flights_json;
    c.publish_json = publish_flights_json;
    c.satellite_open = satellite_uart_is_open;
    c.satellite_report = satellite_uplink_report;
    return c;
}

// Builds the master over the shared ring, map, lock and decoder, and blocks in run until it
// returns.
void* th_master_tcp(void*) {
    util::set_thread_name("th_master_tcp");
    cMaster master(master_config_from_settings(), g_msg_ring, g_aircraft_map, g_aircraft_map_lock,
                   g_confirmation_map, g_decoder, g_basestation_clients);
    master.run();
    return nullptr;
}

// A position counts as absent only when both lat and lon are exactly zero: lat 0 with lon 5 still
// sets it. The range lines are printed only when a position is set.
void set_receiver_position_and_ranges(int, float lat, float lon, float air_range, float ground_range,
                                      float altitude) {
    if (lat == 0.0f && lon == 0.0f) {
        g_decoder.clear_position();
        return;
    }
    g_decoder.set_position_and_ranges(lat, lon, altitude, air_range, ground_range);
    std::printf("[feed][c]Max range AIR: %.1fnm\n", static_cast<double>(air_range));
    std::printf("[feed][c]Max range GND: %.1fnm\n", static_cast<double>(ground_range));
}

// Unlike the feed setter, a zero position leaves the current position in place rather than
// clearing it.
void set_receiver_position(float lat, float lon, float altitude) {
    if (lat == 0.0f && lon == 0.0f) return;
    g_decoder.set_position(lat, lon, altitude);
}

uint32_t mark_mlat_time_references(const uint8_t* list, size_t len, int clear_first) {
    // The lock is held for both the clearing and the marking, so other threads see both steps
    // together.
    csync_guard g(g_aircraft_map_lock);
    if (clear_first) {
        for (g_aircraft_map.rewind(); aircraft_t* a = g_aircraft_map.current(); g_aircraft_map.next(false))
            a->time_reference = 0;
    }
    // The clearing has already happened, so a NULL or short list still clears every mark when
    // clear_first is set.
    if (list == nullptr || len < 4) return 0;
    uint32_t count = get_le32(list);
    // The count comes from the network: never read past the payload.
    const size_t room = (len - 4) / 4;
    if (count > room) count = static_cast<uint32_t>(room);
    for (uint32_t i = 0; i < count; ++i) {
        aircraft_t* a = g_aircraft_map.get_or_create(get_le32(list + 4 + 4 * i));
        if (a != nullptr) a->time_reference = 1;
    }
    return count;
}

// The raw bits of each double go out low word first, so the bytes are little-endian whatever the
// host order. The offsets 0, 4, 12, 20, 24, 28 and 30 fill exactly kSize = 32 bytes.
void time_ref_candidate_t::encode(uint8_t* out) const {
    put_le32(out, address);
    uint64_t u;
    std::memcpy(&u, &lat, 8);
    put_le32(out + 4, static_cast<uint32_t>(u));
    put_le32(out + 8, static_cast<uint32_t>(u >> 32));
    std::memcpy(&u, &lon, 8);
    put_le32(out + 12, static_cast<uint32_t>(u));
    put_le32(out + 16, static_cast<uint32_t>(u >> 32));
    put_le32(out + 20, static_cast<uint32_t>(altitude));
    put_le32(out + 24, static_cast<uint32_t>(geo_altitude));
    put_le16(out + 28, static_cast<uint16_t>(geo_diff));
    put_le16(out + 30, baro_setting);
}

int select_mlat_time_reference_candidates(uint32_t own_address, int max_count, uint8_t* out, int64_t now) {
    // The receiver position is read before the map lock is taken.
    const receiver_position_t rx = g_decoder.position();
    csync_guard g(g_aircraft_map_lock);
    std::vector<aircraft_t*> candidates;
    for (g_aircraft_map.rewind(); aircraft_t* a = g_aircraft_map.current(); g_aircraft_map.next(false)) {
        a->time_reference = 0;
        const int64_t age = now - a->position_time.tv_sec;
        // Kept only when a position is known, the aircraft is airborne, the position is at most 10
        // seconds old and NIC is at least 8.
        if (!(a->known & acbit::kPosition) || a->on_ground != 0 || age > 10 || a->nic < 8) continue;
        // Example: 35000 ft with NIC 10 gives h = 350 and s = 350 + 350 * 2 / 10 = 420. At 20 nm
        // that drops by 100 to 320, and an age of 2 s adds (10 - 2) * 10 = 80, giving 400.
        const int h = a->altitude / 100;
        int s = static_cast<int>(static_cast<float>(h) + static_cast<float>(h) * (a->nic - 8) / 10.0f);
        if (a->address == own_address) s += 2000;
        if (a->known & (acbit::kGeoDiff | acbit::kGeoAltitude)) s += 100;
        const float d = util::distance_nm(rx.lat, static_cast<float>(a->lat), static_cast<float>(a->lon) - rx.lon);
        s = static_cast<int>(static_cast<float>(s) - d * 5.0f);
        a->timeref_score = s + static_cast<int32_t>((10 - age) * 10);
        candidates.push_back(a);
    }
    // Highest score first; std::sort is not stable, so the order of equal scores is unspecified.
    std::sort(candidates.begin(), candidates.end(),
              [](const aircraft_t* x, const aircraft_t* y) { return x->timeref_score > y->timeref_score; });
    // A negative max_count counts as 0. `out` must have room for 32 bytes per record written.
    const int n = std::min(static_cast<int>(candidates.size()), std::max(max_count, 0));
    for (int i = 0; i < n; ++i) {
        const aircraft_t& a = *candidates[static_cast<size_t>(i)];
        time_ref_candidate_t c{a.address, a.lat, a.lon, a.altitude, a.geo_altitude, a.geo_diff, a.baro_setting};
        c.encode(out + 32 * i);
    }
    return n;
}

int select_mlat_time_reference_candidates(uint32_t own_address, int max_count, uint8_t* out) {
    // Uses the program clock, the same clock as program_seconds.
    return select_mlat_time_reference_candidates(own_address, max_count, out, static_cast<int64_t>(clock_now()));
}

// High nibble first and no terminator is written: 0x3A gives '3' then 'A'.
void byte_to_hex(uint8_t byte, char* out) {
    static const char kDigits[] = "0123456789ABCDEF";
    out[0] = kDigits[byte >> 4];
    out[1] = kDigits[byte & 15];
}
