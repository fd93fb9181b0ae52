// The decoder's CPR acceptance rules: which computed fixes are believed,
// which are only remembered, and when a position is published. The CPR
// arithmetic itself is in cpr.cpp.
#include <cmath>

#include "foundation/util.h"
#include "pipeline/cpr.h"
#include "pipeline/decoder.h"

namespace {

// Antimeridian: a decode against a reference just across it lands a
// zone beyond +-180.
double normalise_lon(double lon) {
    // Only one 360-degree step is taken, which is enough for a reference just across the
    // antimeridian: for example, 181.5 becomes -178.5.
    if (lon > 180.0) return lon - 360.0;
    if (lon < -180.0) return lon + 360.0;
    return lon;
}

// Position refusals are written as "finite and within range" so that NaN
// (from a bad configured or stored position) is refused too.
bool in_range(double lat, double lon) {
    return std::isfinite(lat) && std::isfinite(lon) && lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0;
}

float distance(double lat1, double lat2, double dlon) {
    return util::distance_nm(static_cast<float>(lat1), static_cast<float>(lat2), static_cast<float>(dlon));
}

}  // namespace

// Returns 99999 when the reference points are off, so any distance test fails. The walk stops at
// the first point under 2 nm because decode_surface_position only asks whether the nearest point
// is under 2.5 nm.
float cDecoder::nearest_reference_point(float lat, float lon) const {
    float best = 99999.0f;
    if (!refs_active_.load(std::memory_order_acquire)) return best;
    for (const auto& p : refs_) {
        const float d = util::distance_nm(lat, p.lat, p.lon - lon);
        if (d < best) best = d;
        if (best < 2.0f) break;
    }
    return best;
}

// Every test is written as "not below the limit", so a NaN latitude, longitude or distance is
// refused too. A known position more than 1 degree away in either axis refuses the fix.
bool cDecoder::accept_fix(const aircraft_t& a, double lat, double lon, const receiver_position_t& rx) const {
    if (!in_range(lat, lon)) return false;
    if (a.known & acbit::kPosition) {
        if (!(std::fabs(a.lat - lat) < 1.0) || !(std::fabs(wrap_lon_diff(a.lon - lon)) < 1.0)) return false;
    }
    if (rx.known) {
        const float d = distance(rx.lat, lat, lon - rx.lon);
        if (!(d < rx.air_range)) return false;
    }
    return true;
}

int cDecoder::decode_airborne_position(aircraft_t& a, int c_lat, int c_lon, int f, int32_t t) {
    // A frame arriving more than 10 s after the stored one starts over: it is only stored. For
    // example, with cpr_time 85 and t 100 the gap is 15, so no decode happens.
    if (static_cast<int64_t>(t) - a.cpr_time > 10) {
        a.cpr_time = t;
        a.cpr_lat = c_lat;
        a.cpr_lon = c_lon;
        a.cpr_odd = static_cast<uint8_t>(f);
        a.cpr_state = 1;
        a.fix_count = 0;
        return 0;
    }
    double lat = 0, lon = 0;
    bool ok;
    // A global decode needs one even and one odd frame. A frame with the same parity as the stored
    // one fails here, and because of the early return it does not replace the stored frame.
    if (a.cpr_state < 2) {
        ok = f != a.cpr_odd;
        if (ok) {
            // The pair goes to cpr_decode_global in even, odd order whichever frame came first; f
            // says which one is the newer.
            const int e_lat = f ? a.cpr_lat : c_lat, e_lon = f ? a.cpr_lon : c_lon;
            const int o_lat = f ? c_lat : a.cpr_lat, o_lon = f ? c_lon : a.cpr_lon;
            ok = cpr_decode_global(e_lat, e_lon, o_lat, o_lon, f, &lat, &lon);
            if (ok) a.cpr_state = 2;
        }
    } else {
        // Once a global fix is held, each later frame is decoded locally against the last
        // published position.
        cpr_decode_local(a.lat, a.lon, c_lat, c_lon, f, false, &lat, &lon);
        ok = true;
    }
    if (ok) {
        lon = normalise_lon(lon);
        ok = accept_fix(a, lat, lon, pos_.load());
    }
    // A refused fix falls back to state 1, so the next frame of the other parity must make a new
    // global pair.
    if (!ok) {
        a.cpr_state = 1;
        return 0;
    }
    a.cpr_time = t;
    a.cpr_lat = c_lat;
    a.cpr_lon = c_lon;
    a.cpr_odd = static_cast<uint8_t>(f);
    if (a.cpr_state != 2) return 0;

    const double dlat = std::fabs(a.lat - lat), dlon = std::fabs(wrap_lon_diff(a.lon - lon));
    // A fix counts as consistent when it is within 0.4 degrees of the last one; a bigger jump
    // resets the count to 0. For example, counts 0 then 1 lead to 2, after which fixes take the
    // full path below. Until then the position changes, but no updated bits are set.
    if (a.fix_count <= 1) {
        a.fix_count = (dlat <= 0.4f && dlon <= 0.4f) ? a.fix_count + 1 : 0;
        a.lat = lat;
        a.lon = lon;
        a.changed |= acbit::kPosition;
        return 1;
    }
    a.changed |= acbit::kPosition;
    // Only a move of 0.00005 degrees or more updates the last-position map, which keeps a hovering
    // aircraft from touching it.
    const bool moved = dlat >= 0.00005f || dlon >= 0.00005f;
    a.lat = lat;
    a.lon = lon;
    // Stored after the new fix, so the map remembers where the aircraft is.
    if (moved && lpmap_enabled_ && a.altitude <= 3500) lpmap_update(a);
    a.updated |= acbit::kPosition | acbit::kOnGround;
    a.on_ground = 0;
    return 1;
}

int cDecoder::decode_surface_position(aircraft_t& a, int c_lat, int c_lon, int f) {
    const receiver_position_t rx = pos_.load();
    double ref_lat, ref_lon;
    const lpmap_entry_t* e = nullptr;
    // Reference order: the aircraft's own position, then a last-position entry at 1000 ft or
    // below, then the receiver. The unsigned cast turns an entry stamped after position_time into
    // a huge age, so that entry is refused.
    if (a.known & acbit::kPosition) {
        ref_lat = a.lat;
        ref_lon = a.lon;
    } else if (lpmap_enabled_ && (e = lpmap_find(a)) != nullptr && e->altitude <= 1000 &&
               static_cast<uint32_t>(a.position_time.tv_sec - e->time) <= 57600) {
        ref_lat = e->lat;
        ref_lon = e->lon;
    } else if (rx.known) {
        ref_lat = rx.lat;
        ref_lon = rx.lon;
    } else {
        return 0;
    }
    double lat, lon;
    cpr_decode_local(ref_lat, ref_lon, c_lat, c_lon, f, true, &lat, &lon);
    lon = normalise_lon(lon);
    bool ok = in_range(lat, lon);
    if (ok && (a.known & acbit::kPosition)) ok = distance(a.lat, lat, lon - a.lon) < 4.0f;
    if (ok && rx.known) ok = distance(rx.lat, lat, lon - rx.lon) < rx.ground_range;
    // With reference points active, an empty list refuses every surface fix.
    if (ok && refs_active_.load(std::memory_order_acquire))
        ok = !refs_.empty() && nearest_reference_point(static_cast<float>(lat), static_cast<float>(lon)) < 2.5f;
    if (!ok) {
        a.cpr_state = 1;
        return 0;
    }
    a.lat = lat;
    a.lon = lon;
    a.updated |= acbit::kAltitude | acbit::kPosition | acbit::kVerticalRate | acbit::kOnGround;
    a.changed |= acbit::kPosition;
    a.fix_count += 1;
    a.on_ground = 1;
    // A surface fix forces the vertical rate and altitude to 0 and drops the geometric altitude.
    if (a.vertical_rate != 0) {
        a.changed |= acbit::kPosition | acbit::kVerticalRate;
        a.vertical_rate = 0;
    }
    if (a.altitude != 0) {
        a.changed |= acbit::kAltitude;
        a.altitude = 0;
    }
    if (a.known & acbit::kGeoAltitude) {
        a.known &= ~acbit::kGeoAltitude;
        a.geo_altitude = 0;
    }
    // State 0 means the next airborne frame has to build a fresh global pair.
    a.cpr_state = 0;
    return 1;
}
