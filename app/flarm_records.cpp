// The pure half of the FLARM client: reading 32-byte records, turning them
// into feed record fields, the two aircraft databases and the lookup that
// decides whether an aircraft may be sent.
#include <cstdio>
#include <cstring>

#include "app/special_clients.h"
#include "app/special_feed.h"
#include "foundation/bytes.h"

using namespace flarm_layout;

namespace {

// strtoul(text, 16) as a 32-bit board computes it: leading blanks, an
// optional "0x", then hexadecimal digits; a value past 32 bits saturates,
// so the result is the same on every build.
// Reads at most `length` bytes (a terminator ends it sooner).
uint32_t parse_hex32(const char* text, size_t length) {
    // Bytes are read as unsigned and the scan stops at `end` or at the first non-hex byte, so "
    // 0x1A" gives 26 and "1FFFFFFFF" gives 0xFFFFFFFF.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    // The "0x" prefix is skipped only when both of its bytes lie within `length`.
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    uint64_t v = 0;
    for (; p < end; ++p) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        v = v * 16 + d;
        if (v > 0xFFFFFFFFu) v = 0x100000000ull;  // keeps saturating, never wraps
    }
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// These are the only bytes filter_copy keeps, so quotes, commas and dots are dropped.
bool kept_by_filter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ' ';
}

// Five bytes are zeroed and at most four copied, so the field always ends in a zero byte, even for
// a four-letter text such as "GLID".
void put_type_text(feed_ac_record& r, const char* text) {
    char* out = reinterpret_cast<char*>(r.bytes + kTypeText);
    std::memset(out, 0, 5);
    for (size_t i = 0; i < 4 && text[i] != '\0'; ++i) out[i] = text[i];
}

// Reads the current kind and ORs the bits into it, so the kind set at the start of flarm_lookup is
// kept.
void or_kind(feed_ac_record& r, uint16_t bits) {
    r.set_u16(feed_layout::kExtKind, static_cast<uint16_t>(r.u16(feed_layout::kExtKind) | bits));
}

// The record is kept but marked: its position flag is cleared and its ignored byte is set.
void ignore_record(feed_ac_record& r) {
    r.bytes[feed_layout::kPositionFlag] = 0;
    r.bytes[kIgnored] = 1;
}

}  // namespace

// ---- records ------------------------------------------------------------------

flarm_fix_t flarm_read_fix(const uint8_t* p) {
    flarm_fix_t f;
    // The 24-bit address is little-endian in bytes 0 to 2, so the bytes 34 12 AB give 0xAB1234.
    // The address type is the low two bits of byte 3.
    f.address = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
    f.address_type = static_cast<uint8_t>(p[3] & 3);
    // The remaining fields are little-endian at fixed offsets. Bytes 4 to 7, 24, 25 and 28 onward
    // are not read.
    f.lat_e7 = static_cast<int32_t>(get_le32(p + 8));
    f.lon_e7 = static_cast<int32_t>(get_le32(p + 12));
    f.altitude_m = static_cast<int16_t>(get_le16(p + 16));
    f.climb_dms = static_cast<int16_t>(get_le16(p + 18));
    f.speed_dms = get_le16(p + 20);
    f.track = get_le16(p + 22);
    f.aircraft_type = p[26];
    f.state = p[27];
    return f;
}

bool flarm_datagram_ok(size_t length) {
    // A trailing partial record rejects the whole datagram, not just its last record.
    return length >= kRecordSize && length <= kDatagramMax && length % kRecordSize == 0;
}

bool flarm_fix_wanted(const flarm_fix_t& f, bool ground) {
    // A fix is wanted only when all of these hold: state above 1 unless `ground` is set, a nonzero
    // address of type 1 or 2, and a top byte that is neither 0 nor 0xF0. So 0xF01234 is always
    // refused.
    const uint8_t top = static_cast<uint8_t>(f.address >> 16);
    return (ground || f.state > 1) && f.address != 0 && (f.address_type == 1 || f.address_type == 2) && top != 0 &&
           top != 0xF0;
}

// Type 2 gives "TRIN", type 3 gives "R44", and every other type gives "GLID".
const char* flarm_type_text(uint8_t aircraft_type) {
    switch (aircraft_type) {
    case 2:
        return "TRIN";
    case 3:
        return "R44";
    default:
        return "GLID";
    }
}

void flarm_apply_fix(feed_ac_record& r, const flarm_fix_t& f, const struct timeval& now) {
    special_put_last_seen(r, now);
    // State 0 or 1 gives status 9 and any other state gives 8, the same split flarm_fix_wanted
    // makes for `ground`.
    r.set_status(static_cast<uint16_t>(f.state <= 1 ? 9 : 8));
    // The coordinates are scaled by 1e-7, so lat_e7 473977000 gives 47.3977.
    put_le_float(r.bytes + feed_layout::kLatitude, static_cast<float>(f.lat_e7 * 1e-7));
    put_le_float(r.bytes + feed_layout::kLongitude, static_cast<float>(f.lon_e7 * 1e-7));
    // Every input is 16 bits wide, so the products stay far inside the
    // ranges the writers clamp to.
    feed_put_altitude(r, static_cast<int32_t>(f.altitude_m * 3.28084));
    // The factor 0.19438446 turns tenths of a metre per second into knots, truncated: speed_dms
    // 100 gives 19.
    r.set_u16(feed_layout::kGroundSpeed, static_cast<uint16_t>(f.speed_dms * 0.19438446));
    // The track runs 0 to 65535 per full turn, and 45/8192 scales that to degrees: 16384 gives 90.
    // The uint32_t keeps 65535 * 45 from overflowing.
    feed_put_track(r, static_cast<float>(static_cast<uint32_t>(f.track) * 45u / 8192u));
    // After the track, which clears the rate's high bits.
    feed_put_vertical_rate(r, static_cast<int32_t>(f.climb_dms * 19.68504));
}

// ---- databases ----------------------------------------------------------------

flarm_db_map& flarm_db() {
    // Both maps are function-local statics made on first use. flarm_lookup reads them through
    // these functions.
    static flarm_db_map m;
    return m;
}

ogn_db_map& ogn_db() {
    static ogn_db_map m;
    return m;
}

// For example, "'D-1234'" with n 127 writes "D-1234" and returns 6. Output stops after n - 1 kept
// bytes and is always terminated when n is nonzero.
size_t filter_copy(char* dst, const char* src, size_t n) {
    if (n == 0) return 0;
    size_t k = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p != '\0' && k + 1 < n; ++p)
        if (kept_by_filter(*p)) dst[k++] = static_cast<char>(*p);
    dst[k] = '\0';
    return k;
}

void flarm_db_parse(const char* text, size_t length, flarm_db_map* db) {
    size_t at = 0;
    while (at < length) {
        // A line ends at the next LF or at `length`, and a CR before the LF stays in the line.
        const void* lf = std::memchr(text + at, '\n', length - at);
        const size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - text) : length;
        const size_t line_length = end - at;
        // The first line shorter than 10 bytes ends the whole parse, not just that line. An empty
        // line in the middle stops it too.
        if (line_length < 10) return;
        const char* line = text + at;
        at = end + 1;
        // The address comes from the leading hex digits. The type must be in column 7 ('A' to
        // 'Y'), and column 9 holding '1' marks the entry trusted. A later line with the same
        // address replaces the earlier one.
        const uint32_t address = parse_hex32(line, line_length);
        const char type = line[7];
        if (address == 0 || type < 'A' || type > 'Y') continue;
        (*db)[address] = flarm_db_entry_t{type, static_cast<uint8_t>(line[9] == '1' ? 1 : 0)};
    }
}

bool ogn_parse_line(char* line, uint32_t* address, ogn_entry_t* entry) {
    if (line[0] == '#') return false;
    line[std::strcspn(line, "\r\n")] = '\0';
    char* field[11];
    // At most 10 fields are split out, and at least six are needed.
    const int n = util::split(line, field, ',', 10);
    if (n <= 5) return false;
    char id[127];
    // For example, the quoted id "'DD1234'" is filtered to "DD1234" and parsed as 0xDD1234.
    filter_copy(id, field[1], sizeof id);
    *address = parse_hex32(id, sizeof id);
    // The length is taken on the raw field, quotes included, so "'D-1234'" counts 8.
    const size_t registration_length = std::strlen(field[3]);
    if (registration_length < 4 || registration_length > 10 || *address == 0) return false;

    ogn_entry_t e;
    filter_copy(e.registration, field[3], sizeof e.registration);
    filter_copy(e.competition, field[4], sizeof e.competition);
    filter_copy(e.model, field[2], sizeof e.model);
    e.untracked = std::strcmp(field[5], "'Y'") != 0 ? 1 : 0;
    // A line of six fields has no field 6: it cannot say 'Y' either.
    e.no_track_restriction = n < 7 || std::strcmp(field[6], "'Y'") != 0 ? 1 : 0;
    // Only a three-character field such as "'2'" sets the type. Otherwise e.type stays as
    // constructed, and flarm_lookup falls back to flarm_type_text.
    if (n > 7 && std::strlen(field[7]) == 3) {
        const char* t = std::strcmp(field[7], "'2'") == 0 || std::strcmp(field[7], "'3'") == 0 ? "TRIN"
                        : std::strcmp(field[7], "'4'") == 0                                 ? "R44"
                                                                                            : "GLID";
        std::memcpy(e.type, t, std::strlen(t) + 1);
    }
    *entry = e;
    return true;
}

// ---- lookup -------------------------------------------------------------------

int flarm_lookup(feed_ac_record& r, uint32_t address, uint8_t aircraft_type, uint8_t address_type) {
    // The kind and the address are written before any test, so every return path carries them.
    r.set_u16(feed_layout::kExtKind, kKindSpecial);
    put_le32(r.bytes + kExtAddress, address);

    const auto known = flarm_db().find(address);
    const char db_type = known != flarm_db().end() ? known->second.type : '?';
    // An entry in the FLARM database that is untrusted and not of type 'F' is ignored before the
    // OGN database is consulted.
    if (known != flarm_db().end() && known->second.trusted != 1 && known->second.type != 'F') {
        ignore_record(r);
        std::printf("Not a glider, will be ignored: %06x/%c\n", address, db_type);
        return 1;
    }

    // An address type of 0 skips the OGN lookup and leads to the ignored path below.
    const auto ogn = address_type != 0 ? ogn_db().find(address) : ogn_db().end();
    if (ogn != ogn_db().end()) {
        const ogn_entry_t& e = ogn->second;
        special_put_callsign(r, e.registration);
        std::memcpy(r.bytes + kCallsignCopy, r.bytes + feed_layout::kCallsign, 8);
        put_type_text(r, e.type[0] != '\0' ? e.type : flarm_type_text(aircraft_type));
        // kKindCallsign is added only when the registration is not empty.
        or_kind(r, e.registration[0] != '\0' ? kKindLookedUp | kKindCallsign : kKindLookedUp);
        if (e.no_track_restriction == 1) std::printf("No Track Restriction: %06x\n", address);
        return 0;
    }

    char callsign[9];
    // For example, 0x3D1A2B gives "XX3D1A2B". The 9-byte buffer holds the 8 characters and the
    // terminator.
    std::snprintf(callsign, sizeof callsign, "XX%06X", address & 0xFFFFFFu);
    special_put_callsign(r, callsign);
    put_type_text(r, flarm_type_text(aircraft_type));
    // The return value is 1 when the record is marked ignored and 0 when it may be sent.
    ignore_record(r);
    or_kind(r, kKindLookedUp);
    std::printf("No OGN record, will be ignored: %06x/%c\n", address, db_type);
    return 1;
}
