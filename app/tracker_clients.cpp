/*
 * Follows one satellite-tracked aircraft by polling a web service and feeding its positions into
 * the shared aircraft map as a synthetic record. The two readers turn a fetched JSON body into a
 * tracker_report_t, or into a tracker_read outcome that says why there is none. The two clients
 * loop while the feed runs: they fetch with a time-stamped URL, read the body, wait between polls
 * and pass a tracker_update_t to feed_tracked. Within this file, feed_tracked is the only code
 * that touches the master map, and it does so under the feed lock. Each client carries last_time
 * from one poll to the next, and it decides which report counts as new.
 */
#include "app/tracker_clients.h"

#include <cstdio>
#include <cstring>

#include "app/airport_codes.h"
#include "app/special_feed.h"
#include "foundation/json_reader.h"
#include "service/feed.h"

namespace {

// What one update writes into the tracked aircraft's record.
struct tracker_update_t {
    float lat = 0, lon = 0;
    // Each has_ flag guards the fields after it: when the flag is false, the record keeps whatever
    // those fields held before.
    bool has_altitude = false;
    int32_t altitude = 0;
    bool has_motion = false;  // speed and track
    uint16_t speed = 0;
    int track = 0;
    bool squawk_zero = false;
    bool ground_stops = false;  // 4 ft or less: speed 0
};

// Reads back the altitude the record holds, so the ground check also works when this update
// carried none. With kFlagAltitude25 set, the code is in 25 ft steps (code 4 gives 100 ft).
// Otherwise 2000 is an offset (2010 gives 10 ft), and any code up to 2000 reads as 0.
int32_t altitude_back(const feed_ac_record& r) {
    const int32_t code = r.u16(feed_layout::kAltitude);
    if (r.flags() & feed_layout::kFlagAltitude25) return code * 25;
    return code > 2000 ? code - 2000 : 0;
}

// Finds or creates the record, writes it, puts it and swaps when due, all
// under the feed lock: the hook's expiry may remove the record between two
// updates, so nothing of it is kept outside the lock.
void feed_tracked(uint32_t address, const char* callsign, const tracker_update_t& u) {
    csync_guard g(special_feed_lock());
    feed_ac_map& master = *feed_master_map();
    const uint64_t key = feed_key(address);
    auto it = master.find(key);
    if (it == master.end()) {
        feed_ac_record fresh;
        special_put_identity(fresh, address);
        special_put_callsign(fresh, callsign);
        // Identity and callsign are written only when the record is created; later updates leave
        // the callsign as it was.
        it = master.emplace(key, fresh).first;
    }
    feed_ac_record& r = it->second;
    struct timeval now;
    special_time_of_day(&now);
    special_put_last_seen(r, now);
    put_le_float(r.bytes + feed_layout::kLatitude, u.lat);
    put_le_float(r.bytes + feed_layout::kLongitude, u.lon);
    if (u.has_altitude) feed_put_altitude(r, u.altitude);
    if (u.has_motion) {
        r.set_u16(feed_layout::kGroundSpeed, u.speed);
        // Keeps bit 12: clearing it would misread a 32-bit identity.
        feed_put_track(r, static_cast<float>(u.track));
    }
    if (u.squawk_zero) r.set_u16(feed_layout::kSquawk, 0);
    // Runs after the altitude is written, so it tests this update's altitude when there is one. A
    // stored altitude of 4 ft or less zeroes the speed just set.
    if (u.ground_stops && altitude_back(r) <= 4) r.set_u16(feed_layout::kGroundSpeed, 0);
    r.bytes[feed_layout::kPositionFlag] = 1;
    feed_list_put(r, key);
    feed_list_swap(nullptr, nullptr);
}

// A member with no text gives 0 and sets present to false; the SPOT reader ignores the flag and
// treats a missing time as 0.
int64_t decimal_member(cjsonnode* node, const char* name, bool* present) {
    const char* t = node->node(name)->text;
    *present = t != nullptr;
    return t != nullptr ? parse_decimal(t, std::strlen(t)) : 0;
}

float degrees_member(cjsonnode* node, const char* name) {
    const char* t = node->node(name)->text;
    return t != nullptr ? util::atof_fast(t) : 0.0f;
}

// Distance per hour: 1 nm over 60 s gives 60 kt. A result at or above `cap` is clamped, so 3 nm
// over 60 s (180 kt) gives 110 with the SPOT cap. `seconds` must not be 0; both callers pass a
// positive gap.
uint16_t speed_knots(double distance_nm, int64_t seconds, unsigned cap) {
    const double kt = distance_nm * 3600.0 / static_cast<double>(seconds);
    return static_cast<uint16_t>(kt >= cap ? cap : feed_to_u32(kt));
}

// What a SPOT fetch that gave no report prints.
const char* failure_message(tracker_read r) {
    switch (r) {
    case tracker_read::no_data:
        return "[e]No data available!\n";
    case tracker_read::bad_json:
        return "[e]Could not parse JSON\n";
    case tracker_read::bad_structure:
        return "[e]Incorrect JSON structure\n";
    default:
        // Covers no_update. The SPOT client never passes report here.
        return "[w]No update, waiting 120 seconds\n";
    }
}

}  // namespace

std::string tracker_request_url(const char* url, int64_t now) {
    return std::string(url) + "?t=" + std::to_string(static_cast<unsigned long long>(now));
}

tracker_read spot_read_report(const std::string& body, int64_t last_time, tracker_report_t* out) {
    if (body.empty()) return tracker_read::no_data;
    cjson doc;
    if (!doc.parse(body.c_str())) return tracker_read::bad_json;
    cjsonnode* list = doc.node("response")->node("feedMessageResponse")->node("messages")->node("message");
    // A missing step anywhere in the chain also ends here, as bad_structure.
    if (list->type != cjsonnode::kArray) return tracker_read::bad_structure;
    for (cjsonnode* m = list->first; m != nullptr; m = m->next) {
        const char* kind = m->node("messageType")->text;
        if (kind == nullptr || std::strcmp(kind, "EXTREME-TRACK") != 0) continue;
        bool present;
        const int64_t t = decimal_member(m, "unixTime", &present);
        // The walk stops at the first older message, so messages listed after it are never looked
        // at.
        if (t < last_time) return tracker_read::no_update;
        if (t == last_time) continue;
        out->time = t;
        out->lat = degrees_member(m, "latitude");
        out->lon = degrees_member(m, "longitude");
        // `out` has already been written. A later message overwrites it, and a skipped last one
        // leaves it filled while the result is no_update.
        if (!special_position_valid(out->lat, out->lon)) continue;
        return tracker_read::report;
    }
    return tracker_read::no_update;
}

tracker_read solar_read_report(const std::string& body, int64_t last_time, tracker_report_t* out) {
    if (body.empty()) return tracker_read::no_data;
    cjson doc;
    if (!doc.parse(body.c_str())) return tracker_read::bad_json;
    bool present;
    const int64_t t = decimal_member(&doc, "TIME", &present);
    // A missing "TIME" counts as no update, not as a structure error.
    if (!present || t <= last_time) return tracker_read::no_update;
    out->time = t;
    out->lat = degrees_member(&doc, "LA");
    out->lon = degrees_member(&doc, "LO");
    if (!special_position_valid(out->lat, out->lon)) return tracker_read::no_update;
    const char* a = doc.node("A")->text;
    out->has_altitude = a != nullptr;
    out->altitude = 0;
    // An altitude that starts with '-' keeps has_altitude true with 0 feet. "75000" is clamped to
    // 60000.
    if (a != nullptr && a[0] != '-') {
        const int64_t v = parse_decimal(a, std::strlen(a));
        out->altitude = static_cast<int32_t>(v > 60000 ? 60000 : v);
    }
    return tracker_read::report;
}

int spot_client(const char* url, uint32_t address, int32_t altitude_ft, const tracker_options_t& o) {
    std::printf("[i]SPOT client started\n");
    // Starting two minutes back makes a report up to 120 s old count as new at start-up.
    int64_t last_time = static_cast<int64_t>(special_time()) - 120;
    bool have_previous = false;
    tracker_report_t previous;
    while (feed_is_running()) {
        const std::string body = util::http_get(tracker_request_url(url, special_time()), o.port, o.fetch);
        tracker_report_t next;
        const tracker_read got = spot_read_report(body, last_time, &next);
        if (got != tracker_read::report) {
            std::printf("%s", failure_message(got));
            // Waits 120 s when there is nothing new, and 150 s after a fetch or parse failure.
            special_wait_s(got == tracker_read::no_update ? 120 : 150);
            continue;
        }
        // The first report, or one more than 360 s after the last, cannot be interpolated. It only
        // becomes the start point, and nothing is fed.
        if (!have_previous || next.time - last_time > 360) {
            std::printf("[i]Initial update, waiting 150 seconds for next point\n");
            special_wait_s(150);
            previous = next;
            have_previous = true;
            last_time = next.time;
            continue;
        }

        const int64_t d = next.time - last_time;
        tracker_update_t u;
        u.has_altitude = true;
        u.altitude = altitude_ft;
        u.has_motion = true;
        // The distance of the bearing: the single-precision great circle
        // comes in steps of about a mile, far too coarse for a few minutes
        // of flight.
        double distance = 0;
        u.track = util::bearing(previous.lat, next.lat, static_cast<double>(next.lon) - previous.lon, 0, &distance);
        u.speed = speed_knots(distance, d, 110);
        u.squawk_zero = true;
        // With d = 150, k runs 0, 10, …, 140, giving 15 points from the previous position toward
        // the new one. The new point itself is fed only as the start of the next span.
        const int64_t span = d < 150 ? d : 150;
        std::printf("[i]New update, simulating for %lu seconds, spd %d kt, trk %d deg\n",
                    static_cast<unsigned long>(span), static_cast<int>(u.speed), u.track);
        const float s = static_cast<float>(span);
        bool stopped = false;
        for (int64_t k = 0; k < span && !stopped; k += 10) {
            const float f = static_cast<float>(k);
            u.lat = previous.lat * (s - f) / s + next.lat * f / s;
            u.lon = previous.lon * (s - f) / s + next.lon * f / s;
            feed_tracked(address, "SEAMO", u);
            // A false return from the wait ends the replay early.
            stopped = !special_wait_s(10);
        }
        // Pads each replay cycle to about 150 s whatever the span.
        if (!stopped) special_wait_s(static_cast<uint64_t>(150 - span));
        previous = next;
        last_time = next.time;
    }
    return 0;
}

int solar_client(const char* url, uint32_t address, const tracker_options_t& o) {
    std::printf("[i]SOLAR Impulse client started\n");
    int64_t last_time = 0;
    bool have_previous = false;
    tracker_report_t previous;
    // Kept across updates and passed to the bearing as its starting value.
    int track = 0;
    while (feed_is_running()) {
        const std::string body = util::http_get(tracker_request_url(url, special_time()), o.port, o.fetch);
        tracker_report_t next;
        const tracker_read r = solar_read_report(body, last_time, &next);
        // This reader never returns bad_structure, so only these two failures print their reason.
        if (r == tracker_read::no_data || r == tracker_read::bad_json) std::printf("%s", failure_message(r));
        if (r != tracker_read::report) {
            std::printf("[w]No update, waiting 15 seconds\n");
            special_wait_s(15);
            continue;
        }
        std::printf("[i]New update\n");
        tracker_update_t u;
        u.lat = next.lat;
        u.lon = next.lon;
        u.has_altitude = next.has_altitude;
        u.altitude = next.altitude;
        u.ground_stops = true;
        const int64_t d = next.time - last_time;
        // A gap under 5 s or over 360 s feeds the position without speed or track, which leaves
        // the record's values unchanged.
        if (have_previous && d >= 5 && d <= 360) {
            double distance = 0;
            track = util::bearing(previous.lat, next.lat, static_cast<double>(next.lon) - previous.lon, track,
                                  &distance);
            u.has_motion = true;
            u.track = track;
            u.speed = speed_knots(distance, d, 200);
        }
        feed_tracked(address, "SOLAR2", u);
        previous = next;
        have_previous = true;
        special_wait_s(15);
        // Set only after the wait; the next read compares against this report's time.
        last_time = next.time;
    }
    return 0;
}
