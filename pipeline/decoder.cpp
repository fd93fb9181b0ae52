// Extended squitters are dispatched by type code, replies by downlink
// format. Frame notation: b[i] is byte i of the frame; for an extended
// squitter the ME field is b[4..10] and the type code tc = b[4] >> 3.
#include "pipeline/decoder.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "pipeline/code_tables.h"
#include "pipeline/modes_message.h"
#include "service/entry.h"

namespace {

// Program clock cut to whole seconds; used when the constructor gets no clock.
int64_t default_clock() { return static_cast<int64_t>(clock_now()); }

// Surface movement code to whole knots.
constexpr uint16_t movement_knots(unsigned mv) {
    // Each band continues the last: 13 gives 2, 38 gives 14, 39 gives 15, 93 gives 69, 94 gives
    // 70, 108 gives 98, 109 gives 100, 123 gives 170; codes 0..4 and above 124 give 0.
    if (mv <= 4) return 0;
    if (mv <= 12) return 2;
    if (mv <= 38) return static_cast<uint16_t>((mv - 9) / 2);
    if (mv <= 93) return static_cast<uint16_t>(mv - 24);
    if (mv <= 108) return static_cast<uint16_t>(2 * mv - 118);
    if (mv <= 123) return static_cast<uint16_t>(5 * mv - 445);
    if (mv == 124) return 175;
    return 0;
}

// NIC by airborne position type code 9..18 (supplement-dependent for 11 and 16).
uint8_t airborne_nic(int tc, uint8_t supplement) {
    static const uint8_t kNic[10] = {11, 10, 8, 7, 6, 5, 4, 2, 1, 0};
    // Indexed by tc - 9, so only tc 9..18 may be passed; tc 11 gives 8, or 9 with supplement 1.
    uint8_t n = kNic[tc - 9];
    if (supplement == 1 && (tc == 11 || tc == 16)) ++n;
    return n;
}

}  // namespace

// --- receiver position ---------------------------------------------------

// A sequence lock without fences: the field loads are acquires, so the
// second sequence read cannot move before them; the field stores are
// releases, so the odd sequence number is visible before any of them.
receiver_position_t cReceiverPositionCell::load() const {
    receiver_position_t v;
    // Retries while the sequence is odd (a store in progress) or has moved between the two reads,
    // so the returned fields all come from one store.
    for (;;) {
        const uint32_t s1 = seq_.load(std::memory_order_acquire);
        if (s1 & 1) continue;
        v.lat = lat_.load(std::memory_order_acquire);
        v.lat_rad = lat_rad_.load(std::memory_order_acquire);
        v.lon = lon_.load(std::memory_order_acquire);
        v.altitude = alt_.load(std::memory_order_acquire);
        v.air_range = air_.load(std::memory_order_acquire);
        v.ground_range = ground_.load(std::memory_order_acquire);
        v.known = known_.load(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) == s1) return v;
    }
}

void cReceiverPositionCell::store(const receiver_position_t& v) {
    // Only called under update's lock, so s is the last published even value; s + 1 marks the
    // write as in progress and s + 2 ends it.
    const uint32_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    lat_.store(v.lat, std::memory_order_release);
    lat_rad_.store(v.lat_rad, std::memory_order_release);
    lon_.store(v.lon, std::memory_order_release);
    alt_.store(v.altitude, std::memory_order_release);
    air_.store(v.air_range, std::memory_order_release);
    ground_.store(v.ground_range, std::memory_order_release);
    known_.store(v.known, std::memory_order_release);
    seq_.store(s + 2, std::memory_order_release);
}

// --- context -----------------------------------------------------------------

cDecoder::cDecoder(std::shared_ptr<BDSGuesser> guesser, decoder_clock_fn clock)
    : guesser_(std::move(guesser)), clock_(clock ? clock : default_clock) {
    last_save_ = clock_();
}

cDecoder::~cDecoder() = default;

void cDecoder::set_position(float lat, float lon, float altitude) {
    pos_.update([&](receiver_position_t& p) {
        p.lat = lat;
        // |lat| in radians; 0.017453292 is pi / 180.
        p.lat_rad = std::fabs(lat) * 0.017453292f;
        p.lon = lon;
        p.altitude = altitude;
        p.known = true;
    });
}

void cDecoder::clear_position() {
    // Only the flag is cleared; the last coordinates and ranges stay in the cell.
    pos_.update([](receiver_position_t& p) { p.known = false; });
}

void cDecoder::set_ranges(float airborne, float ground) {
    pos_.update([&](receiver_position_t& p) {
        p.air_range = airborne;
        p.ground_range = ground;
    });
}

void cDecoder::set_position_and_ranges(float lat, float lon, float altitude, float airborne, float ground) {
    pos_.update([&](receiver_position_t& p) {
        // A 0,0 pair means no position: known is cleared and the ranges keep their old values.
        if (lat != 0.0f || lon != 0.0f) {
            p.lat = lat;
            p.lat_rad = std::fabs(lat) * 0.017453292f;
            p.lon = lon;
            p.altitude = altitude;
            p.known = true;
            p.air_range = airborne;
            p.ground_range = ground;
        } else {
            p.known = false;
        }
    });
}

int cDecoder::activate_reference_points() {
    std::lock_guard<std::mutex> g(refs_lock_);
    // Activation is one-way: 1 on the first call, 0 after, and from then on add_reference_point
    // refuses new points.
    if (refs_active_.load(std::memory_order_relaxed)) return 0;
    refs_active_.store(true, std::memory_order_release);
    return 1;
}

bool cDecoder::add_reference_point(const char* name, float lat, float lon) {
    std::lock_guard<std::mutex> g(refs_lock_);
    if (refs_active_.load(std::memory_order_relaxed)) return false;
    reference_point_t p{lat, lon, {}};
    std::strncpy(p.name, name ? name : "", sizeof p.name);
    // strncpy may leave no terminator; this keeps at most four characters.
    p.name[4] = 0;
    refs_.push_back(p);
    return true;
}

// --- message ---------------------------------------------------------------------

int cDecoder::process_message(const modes_message_t& msg, aircraft_t& a) {
    // Later read by the squawk steps as the message time.
    now_ = static_cast<uint32_t>(msg.rx_sec);
    a.updated = 0;
    if (msg.modes_is_extended_squitter()) {
        // A refused extended squitter returns before any bookkeeping, so last_seen and known stay
        // as they were.
        if (decode_extended_squitter(msg, a) == 0) return 0;
    } else {
        process_reply(msg, a);
    }
    // Nothing decoded: the record is left untouched but the message still counts as processed.
    if (a.updated == 0) return 1;
    a.known |= a.updated;
    a.last_seen.tv_sec = msg.rx_sec;
    a.last_seen.tv_usec = msg.rx_usec;
    // From here on, process_reply no longer takes altitude from DF0/4/20 for this record.
    if (a.updated & acbit::kPosition) {
        a.position_time = a.last_seen;
        a.es_position = 1;
    }
    return 1;
}

void decode_squawk(const modes_message_t& msg, aircraft_t& a, uint32_t now) {
    const uint8_t* b = msg.data;
    // The 13-bit identity field: the low 5 bits of b[2] and all of b[3].
    const uint16_t sq = decode_identity(static_cast<uint32_t>((b[2] & 0x1F) << 8 | b[3]));
    // changed only flags a different value; updated is set on every decode.
    if (sq != a.squawk) a.changed |= acbit::kSquawk;
    a.squawk = sq;
    a.updated |= acbit::kSquawk;
    a.squawk_time = now;
}

void cDecoder::process_reply(const modes_message_t& msg, aircraft_t& a) {
    const uint8_t* b = msg.data;
    const int df = msg.modes_df();
    if ((df == 0 || df == 4 || df == 20) && a.es_position == 0) {
        const int32_t alt = decode_altitude(13, b + 2);
        if (alt != ALT_INVALID) {
            if (alt != a.altitude) a.changed |= acbit::kAltitude;
            a.altitude = alt;
            a.updated |= acbit::kAltitude;
        }
    }
    if (df == 20 || df == 21) {
        // A Comm-B failure is printed with the address and the rest of the reply is still decoded.
        try {
            apply_comm_b(b, a);
        } catch (const std::exception& e) {
            std::printf("%s: %06x\n", e.what(), a.address);
        }
    }
    if (df == 5 || df == 21) decode_squawk(msg, a, now_);
    if (df == 11) {
        const int ca = b[0] & 7;
        // Capability 4 sets on ground, 5 airborne; other values leave on_ground as it was.
        if (ca == 4 || ca == 5) {
            a.on_ground = ca == 4 ? 1 : 0;
            a.updated |= acbit::kOnGround;
        }
    }
}

int cDecoder::decode_extended_squitter(const modes_message_t& msg, aircraft_t& a) {
    const uint8_t* b = msg.data;
    const int df = msg.modes_df();
    const int tc = b[4] >> 3;
    // DF18 with CF 3 is refused, returning 0 to process_message.
    if (df == 18 && (b[0] & 7) == 3) return 0;
    const int source = df == 18 ? (b[0] & 7) : tc;

    // Staleness: a record's first squitter only arms the CPR state; a
    // position older than 29 s is dropped.
    if (a.cpr_state == 0) {
        a.cpr_state = 1;
    } else if (a.position_time.tv_sec != 0 && static_cast<int64_t>(msg.rx_sec) - a.position_time.tv_sec > 29) {
        a.known &= ~acbit::kPosition;
        a.lat = a.lon = 0;
        a.position_time = timeval{};
        a.cpr_state = 0;
        a.fix_count = 0;
    }

    if (tc >= 1 && tc <= 4) {
        es_identification(b, a);
    } else if (tc >= 5 && tc <= 8) {
        // Only the surface result is passed on; every other type code returns 1, handled or not.
        return es_surface_position(msg, tc, source, a);
    } else if (tc >= 9 && tc <= 18) {
        es_airborne_position(msg, tc, source, a);
    } else if (tc == 19) {
        es_velocity(b, msg.rx_sec, a);
    } else if (tc == 28) {
        es_status(b, a);
    } else if (tc == 29) {
        es_target_state(b, a);
    } else if (tc == 31) {
        // Only the NIC supplement bit is kept; airborne_nic and the surface NIC read it.
        a.nic_supplement = (b[9] & 0x10) ? 1 : 0;
    }
    return 1;
}

char decode_callsign_char(unsigned code) {
    code &= 63;
    // Codes 1..26 are letters, codes from 48 up become '0' plus their low four bits, and any other
    // code is a space.
    if (code >= 1 && code <= 26) return static_cast<char>('A' + code - 1);
    if (code >= 48) return static_cast<char>('0' + (code & 15));
    return ' ';
}

callsign_text decode_callsign(const uint8_t* me) {
    callsign_text t{};
    // ME bits 9..56: eight 6-bit codes.
    const uint64_t v = static_cast<uint64_t>(me[1]) << 40 | static_cast<uint64_t>(me[2]) << 32 |
                       static_cast<uint64_t>(me[3]) << 24 | static_cast<uint64_t>(me[4]) << 16 |
                       static_cast<uint64_t>(me[5]) << 8 | me[6];
    // me[0] holds the type code, so the 48 character bits start at me[1] and character i sits at
    // shift 42 - 6i.
    const unsigned first = static_cast<unsigned>(v >> 42) & 63;
    // A first character that is neither letter nor digit rejects the whole text (len 0).
    if (!((first >= 1 && first <= 26) || first >= 48)) return t;
    for (int i = 0; i < 8; ++i) {
        const char c = decode_callsign_char(static_cast<unsigned>(v >> (42 - 6 * i)));
        // Spaces are dropped wherever they are, so "AB C" gives "ABC".
        if (static_cast<unsigned char>(c) > 0x20) t.c[t.len++] = c;
    }
    return t;
}

void cDecoder::es_identification(const uint8_t* b, aircraft_t& a) {
    const int tc = b[4] >> 3;
    // tc 4 gives 'A', tc 1 gives 'D'.
    a.category_set = static_cast<char>('E' - tc);
    a.category_byte = b[4];
    a.updated |= acbit::kCategory;
    const callsign_text t = decode_callsign(b + 4);
    if (t.len == 0) return;
    // Zero-padded to 8 bytes so the memcmp calls below compare whole fields.
    char c[8] = {};
    std::memcpy(c, t.c, static_cast<size_t>(t.len));
    // A new text becomes the candidate with count 2 and threshold 4; each repeat adds 2, so the
    // second identical message (count 4) publishes it as the callsign.
    if (std::memcmp(c, a.callsign_candidate, 8) == 0) {
        a.candidate_count += 2;
        if (a.candidate_count >= a.candidate_threshold) {
            if (std::memcmp(c, a.callsign, 8) != 0) a.changed |= acbit::kCallsign;
            std::memcpy(a.callsign, c, 8);
            a.callsign[8] = 0;
            a.updated |= acbit::kCallsign;
        }
    } else {
        std::memcpy(a.callsign_candidate, c, 8);
        a.updated |= acbit::kNewCandidate;
        a.candidate_count = 2;
        a.candidate_threshold = 4;
    }
}

namespace {
// CPR fields of a position squitter.
struct cpr_frame {
    int lat, lon, f;
};
cpr_frame cpr_fields(const uint8_t* b) {
    // lat: 17 bits from the low 2 bits of b[6], b[7] and the top 7 bits of b[8]; lon: bit 0 of
    // b[8], b[9] and b[10]; f: bit 2 of b[6].
    return {(((b[6] & 3) << 16) | (b[7] << 8) | b[8]) >> 1, ((b[8] & 1) << 16) | (b[9] << 8) | b[10], (b[6] >> 2) & 1};
}
}  // namespace

int cDecoder::es_surface_position(const modes_message_t& msg, int tc, int source, aircraft_t& a) {
    const uint8_t* b = msg.data;
    // A surface report zeroes altitude and vertical rate, flagging a change only when they were
    // non-zero.
    if (a.altitude != 0) {
        a.changed |= acbit::kAltitude;
        a.altitude = 0;
    }
    if (a.vertical_rate != 0) {
        a.changed |= acbit::kVerticalRate;
        a.vertical_rate = 0;
    }
    a.on_ground = 1;
    // Surface vehicles (category C0 and C3) are not positioned.
    if (a.category_byte == 0x10 || a.category_byte == 0x13) {
        a.known &= ~acbit::kPosition;
        a.updated |= acbit::kNic;
        // 0 makes process_message drop the message without touching last_seen.
        return 0;
    }
    if (b[5] & 0x08) {
        // 7-bit track in 45/16-degree steps, in integers: code 64 gives 180.
        const float t = static_cast<float>(((b[5] & 7) << 4 | b[6] >> 4) * 45 / 16);
        // A change under 0.1 degree is not flagged as changed.
        if (std::fabs(t - a.track) >= 0.1f) {
            a.changed |= acbit::kTrack;
            a.track = t;
        }
        a.updated |= acbit::kTrack;
    }
    const uint16_t gs = movement_knots(static_cast<unsigned>((b[4] & 7) << 4 | b[5] >> 4));
    if (gs != a.ground_speed) a.changed |= acbit::kGroundSpeed;
    a.ground_speed = gs;

    // Surface CPR needs a reference: the receiver position or the last-position map.
    if (pos_.load().known || lpmap_enabled_) {
        const cpr_frame fr = cpr_fields(b);
        if (decode_surface_position(a, fr.lat, fr.lon, fr.f) == 1) {
            // Stamped with the decoder clock rather than the message time.
            a.position_time.tv_sec = static_cast<time_t>(clock_());
            a.position_time.tv_usec = 0;
            if (lpmap_enabled_) lpmap_update(a);
            a.pos_df = static_cast<uint8_t>(msg.modes_df());
            a.pos_source = static_cast<uint8_t>(source);
        }
    }
    switch (tc) {
    case 5: a.nic = 11; break;
    case 6: a.nic = 10; break;
    case 7: a.nic = a.nic_supplement == 1 ? 9 : 8; break;
    // Only tc 8 falls here.
    default: a.nic = 0; break;
    }
    a.updated |= acbit::kGroundVelocity | acbit::kOnGround | acbit::kGroundSpeed | acbit::kNic;
    return 1;
}

void cDecoder::es_airborne_position(const modes_message_t& msg, int tc, int source, aircraft_t& a) {
    const uint8_t* b = msg.data;
    const int32_t t = msg.rx_sec;
    const int32_t alt = decode_altitude(12, b + 5);
    if (alt != ALT_INVALID) {
        if (alt != a.altitude) a.changed |= acbit::kAltitude;
        a.altitude = alt;
        a.updated |= acbit::kAltitude;
        a.altitude_time = static_cast<uint32_t>(t);
        // Geometric altitude follows only when the geo difference is at most 9 s old.
        if ((a.known & acbit::kGeoDiff) && t - static_cast<int64_t>(a.geo_diff_time) <= 9) {
            a.updated |= acbit::kAltitude | acbit::kGeoAltitude;
            a.geo_altitude = a.altitude + a.geo_diff;
        }
    }
    const cpr_frame fr = cpr_fields(b);
    // A refused fix keeps the altitude update but skips NIC, geometric altitude and source.
    if (decode_airborne_position(a, fr.lat, fr.lon, fr.f, t) == 0) return;
    a.geo_altitude = a.altitude + a.geo_diff;
    a.nic = airborne_nic(tc, a.nic_supplement);
    a.updated |= acbit::kNic | acbit::kGeoAltitude;
    a.pos_df = static_cast<uint8_t>(msg.modes_df());
    a.pos_source = static_cast<uint8_t>(source);
}

float velocity_track(int ns, int ew, bool south, bool west) {
    // No north-south component: due east or west, where the division below would be by zero.
    if (ns == 0) return west ? 270.0f : 90.0f;
    // t is the angle from the north-south axis, 0..90, folded into the quadrant: ns 100, ew 100,
    // south and west give 180 + 45 = 225.
    const float t = static_cast<float>(std::atan(static_cast<double>(ew) / ns) * 180.0 / M_PI);
    if (!south) return west ? 360.0f - t : t;
    return west ? 180.0f + t : 180.0f - t;
}

void cDecoder::es_velocity(const uint8_t* b, int32_t t, aircraft_t& a) {
    // Subtypes 1..2 carry ground speed components, 3..4 airspeed and heading; subtypes 2 and 4 are
    // scaled by 4.
    const int st = b[4] & 7;
    if (st <= 2) {
        int ew = (b[5] & 3) << 8 | b[6];
        // 10 bits: the low 7 of b[7] and the top 3 of b[8].
        int ns = ((b[7] & 0x7F) << 8 | b[8]) >> 5;
        // 0 means the component is absent; any other raw value is speed + 1.
        if (ew != 0 && ns != 0) {
            ew -= 1;
            ns -= 1;
            if (st == 2) {
                ew *= 4;
                ns *= 4;
            }
            const float tr = velocity_track(ns, ew, (b[7] & 0x80) != 0, (b[5] & 0x04) != 0);
            if (std::fabs(tr - a.track) >= 0.1f) {
                a.changed |= acbit::kTrack;
                a.track = tr;
            }
            // Truncated magnitude: ew 300 and ns 400 give 500.
            const uint16_t gs = static_cast<uint16_t>(std::sqrt(static_cast<float>(ew * ew + ns * ns)));
            if (gs != a.ground_speed) a.changed |= acbit::kGroundSpeed;
            a.ground_speed = gs;
            a.updated |= acbit::kGroundVelocity | acbit::kTrack | acbit::kGroundSpeed;
        }
    } else {
        if (b[5] & 0x04) {
            a.updated |= acbit::kHeading;
            // 10-bit heading in 45/128-degree steps, in integers: 512 gives 180.
            a.heading = static_cast<int16_t>(((b[5] & 3) << 8 | b[6]) * 45 / 128);
        }
        const int as = (b[7] & 0x7F) << 3 | b[8] >> 5;
        if (as != 0) {
            int v = as - 1;
            if (st == 4) v *= 4;
            // Bit 7 of b[7] set means true airspeed, clear means indicated.
            if (b[7] & 0x80) {
                a.updated |= acbit::kTas;
                a.tas = static_cast<int16_t>(v);
            } else {
                a.updated |= acbit::kIas;
                a.ias = static_cast<int16_t>(v);
            }
        }
    }
    const int vr = (b[8] & 7) << 6 | b[9] >> 2;
    if (vr != 0) {
        // Raw value - 1 in 64 ft/min steps: raw 11 gives 640, negated when bit 3 of b[8] is set.
        int v = (vr - 1) * 64;
        if (b[8] & 0x08) v = -v;
        if (v != a.vertical_rate) a.changed |= acbit::kVerticalRate;
        a.vertical_rate = static_cast<int16_t>(v);
        a.updated |= acbit::kVerticalRate;
    }
    const int d = b[10] & 0x7F;
    if (d != 0) {
        // Raw value - 1 in 25 ft steps: raw 5 gives 100.
        int v = (d - 1) * 25;
        if (b[10] & 0x80) v = -v;
        a.updated |= acbit::kGeoDiff;
        a.geo_diff = static_cast<int16_t>(v);
        a.geo_diff_time = static_cast<uint32_t>(t);
        if ((a.known & acbit::kAltitude) && t - static_cast<int64_t>(a.altitude_time) <= 9) {
            a.updated |= acbit::kGeoDiff | acbit::kGeoAltitude;
            a.geo_altitude = a.altitude + v;
        }
    } else if (!(a.known & acbit::kGeoDiff)) {
        a.updated |= acbit::kGeoDiff;
        a.geo_diff = 0;
    }
}

void cDecoder::es_status(const uint8_t* b, aircraft_t& a) {
    // Only subtype 1 is decoded.
    if ((b[4] & 7) != 1) return;
    a.updated |= acbit::kEmergency;
    a.emergency = b[5] >> 5;
    const uint32_t code = static_cast<uint32_t>((b[5] & 0x1F) << 8 | b[6]);
    // Code 0 keeps the old squawk, though the emergency value is already updated.
    if (code == 0) return;
    const uint16_t sq = decode_identity(code);
    if (sq != a.squawk) a.changed |= acbit::kSquawk;
    a.squawk = sq;
    a.updated |= acbit::kSquawk | acbit::kEmergency;
    // Like a DF5/21 squawk: without the time, the squawk ageing would
    // clear an ADS-B-only squawk at every cleanup.
    a.squawk_time = now_;
}

void cDecoder::es_target_state(const uint8_t* b, aircraft_t& a) {
    // Only subtype 0 with bit 5 of b[5] clear.
    if ((b[4] & 7) != 0 || (b[5] & 0x20)) return;
    if (b[5] & 0x80) {
        a.updated |= acbit::kTargetAltitude;
        // 10-bit value times 100 minus 1000: raw 60 gives 5000.
        a.selected_altitude = ((b[5] & 1) << 9 | b[6] << 1 | b[7] >> 7) * 100 - 1000;
    }
    if (b[7] & 0x60) {
        // 9-bit value stored as it is; bit 3 of b[8] chooses target_track over target_heading.
        const uint16_t h = static_cast<uint16_t>((b[7] & 0x1F) << 4 | b[8] >> 4);
        a.updated |= acbit::kTargetHeading;
        if (b[8] & 0x08)
            a.target_track = h;
        else
            a.target_heading = h;
    }
    a.emergency = b[10] & 7;
    // 127 when bit 4 of b[10] is set, else bit 6 of b[10].
    a.tss_flag = (b[10] & 0x10) ? 127 : ((b[10] >> 6) & 1);
    a.updated |= acbit::kEmergency;
}
