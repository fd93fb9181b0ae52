/*
 * Packs a compact_record_t into a big-endian wire form: a 16-bit field mask, then each field whose
 * bit is set, in bit order, at the width kFieldSize gives it. Writing, reading, merging and the
 * set and equal tests all go through put_field and get_field, so each field's encoding lives in
 * one place. record_merge decides what to copy by comparing encoded bytes.
 */
#include "foundation/compact_record.h"

#include <cstring>

#include "foundation/bytes.h"

namespace util {

namespace {

constexpr int kFields = 16;
// Stored size of each field, by bit: the one table every length check uses.
constexpr size_t kFieldSize[kFields] = {8, 8, 4, 2, 2, 4, 4, 2, 1, 2, 2, 4, 2, 1, 4, 2};

// Example: a mask with bits 2 and 3 gives 2 + 4 + 2 = 8 bytes; all sixteen bits give 54.
size_t stored_size(uint16_t mask) {
    size_t n = 2;
    for (int i = 0; i < kFields; ++i)
        if (mask & (1u << i)) n += kFieldSize[i];
    return n;
}

uint16_t u16(int16_t v) { return static_cast<uint16_t>(v); }
int16_t s16(uint16_t v) { return static_cast<int16_t>(v); }
int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }

// Signed fields travel as their two's-complement bits. Field 15 is the default case, and field 14
// packs direction, then speed.
void put_field(const compact_record_t& r, int field, uint8_t* p) {
    switch (field) {
        case 0: std::memcpy(p, r.callsign, 8); break;
        case 1: std::memcpy(p, r.reg, 8); break;
        case 2: put_be32(p, static_cast<uint32_t>(r.altitude)); break;
        case 3: put_be16(p, r.squawk); break;
        case 4: put_be16(p, r.qnh); break;
        case 5: put_be32(p, static_cast<uint32_t>(r.fms_altitude)); break;
        case 6: put_be32(p, static_cast<uint32_t>(r.mcp_altitude)); break;
        case 7: put_be16(p, r.ias); break;
        case 8: p[0] = static_cast<uint8_t>(r.oat); break;
        case 9: put_be16(p, u16(r.vertical_rate)); break;
        case 10: put_be16(p, r.mach); break;
        case 11: put_be32(p, static_cast<uint32_t>(r.geo_altitude)); break;
        case 12: put_be16(p, u16(r.geo_diff)); break;
        case 13: p[0] = r.autopilot_flags; break;
        case 14:
            put_be16(p, r.wind_dir);
            put_be16(p + 2, r.wind_speed);
            break;
        default: put_be16(p, r.tas); break;
    }
}

// Casting back to signed restores negatives: a vertical rate of -64 goes out as 0xFFC0 and reads
// back as -64.
void get_field(compact_record_t* r, int field, const uint8_t* p) {
    switch (field) {
        case 0: std::memcpy(r->callsign, p, 8); break;
        case 1: std::memcpy(r->reg, p, 8); break;
        case 2: r->altitude = s32(get_be32(p)); break;
        case 3: r->squawk = get_be16(p); break;
        case 4: r->qnh = get_be16(p); break;
        case 5: r->fms_altitude = s32(get_be32(p)); break;
        case 6: r->mcp_altitude = s32(get_be32(p)); break;
        case 7: r->ias = get_be16(p); break;
        case 8: r->oat = static_cast<int8_t>(p[0]); break;
        case 9: r->vertical_rate = s16(get_be16(p)); break;
        case 10: r->mach = get_be16(p); break;
        case 11: r->geo_altitude = s32(get_be32(p)); break;
        case 12: r->geo_diff = s16(get_be16(p)); break;
        case 13: r->autopilot_flags = p[0]; break;
        case 14:
            r->wind_dir = get_be16(p);
            r->wind_speed = get_be16(p + 2);
            break;
        default: r->tas = get_be16(p); break;
    }
}

// A numeric field counts as set when any encoded byte is non-zero, so a value of 0 counts as
// absent and merge never copies it.
bool field_set(const compact_record_t& r, int field) {
    if (field == 0) return r.callsign[0] != '\0';
    if (field == 1) return r.reg[0] != '\0';
    uint8_t b[8];
    put_field(r, field, b);
    for (size_t i = 0; i < kFieldSize[field]; ++i)
        if (b[i] != 0) return true;
    return false;
}

// Text fields compare all 8 bytes, including any after the terminator.
bool field_equal(const compact_record_t& a, const compact_record_t& b, int field) {
    uint8_t x[8], y[8];
    put_field(a, field, x);
    put_field(b, field, y);
    return std::memcmp(x, y, kFieldSize[field]) == 0;
}

// Stops at 8 bytes or the first NUL. Every byte outside '!'..'~' becomes '?', so "AB 12" turns
// into "AB?12".
bool sanitize_text(char* text) {
    bool changed = false;
    for (int i = 0; i < 8 && text[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 33 || c > 126) {
            text[i] = '?';
            changed = true;
        }
    }
    return changed;
}

}  // namespace

// Example: a target altitude of 1000 and an update altitude of 1200, with every other update field
// zero, returns 0x0004 and copies only the altitude.
uint16_t record_merge(compact_record_t* target, const compact_record_t& update) {
    uint16_t changed = 0;
    uint8_t b[8];
    for (int i = 0; i < kFields; ++i) {
        if (!field_set(update, i) || field_equal(*target, update, i)) continue;
        put_field(update, i, b);
        get_field(target, i, b);
        changed = static_cast<uint16_t>(changed | (1u << i));
    }
    return changed;
}

size_t record_write(const compact_record_t& record, uint8_t* buffer, uint16_t mask, size_t size) {
    size_t need = stored_size(mask);
    // A buffer too small takes nothing and gives 0.
    if (need > size) return 0;
    put_be16(buffer, mask);
    uint8_t* p = buffer + 2;
    for (int i = 0; i < kFields; ++i) {
        if (!(mask & (1u << i))) continue;
        put_field(record, i, p);
        p += kFieldSize[i];
    }
    return need;
}

bool record_write_file(const compact_record_t& record, FILE* file, uint16_t mask) {
    uint8_t buffer[kRecordMaxSize];
    size_t n = record_write(record, buffer, mask, sizeof buffer);
    // True when fwrite wrote every encoded byte.
    return std::fwrite(buffer, 1, n, file) == n;
}

// Fields whose bits are clear keep their values in *record. The result is the number of bytes
// consumed, or -1 with *mask untouched when the buffer is shorter than the mask needs.
int record_read(compact_record_t* record, const uint8_t* buffer, uint16_t* mask, size_t size) {
    if (size < 2) return -1;
    uint16_t m = get_be16(buffer);
    size_t need = stored_size(m);
    if (need > size) return -1;
    const uint8_t* p = buffer + 2;
    for (int i = 0; i < kFields; ++i) {
        if (!(m & (1u << i))) continue;
        get_field(record, i, p);
        p += kFieldSize[i];
    }
    *mask = m;
    return static_cast<int>(need);
}

// Each present field becomes a key with a bare number, in the order tested below.
std::string record_json(const compact_record_t& r, uint16_t mask) {
    std::string out = "{";
    auto add = [&out](const char* key, const std::string& value) {
        // A size above 1 means a pair already follows the brace, so a comma goes first.
        if (out.size() > 1) out += ",";
        out += "\"";
        out += key;
        out += "\":";
        out += value;
    };
    auto num = [](long long v) { return std::to_string(v); };
    if (mask & kRecQnh) add("QNH", num(r.qnh));
    if (mask & kRecFmsAltitude) add("AFMS", num(r.fms_altitude));
    if (mask & kRecMcpAltitude) add("AMCP", num(r.mcp_altitude));
    if (mask & kRecIas) add("IAS", num(r.ias));
    if (mask & kRecOat) add("OAT", num(r.oat));
    if (mask & kRecVerticalRate) add("RS", num(r.vertical_rate));
    if (mask & kRecMach) {
        char m[16];
        // Mach is kept in thousandths: 785 prints as 0.785 and 1020 as 1.020.
        std::snprintf(m, sizeof m, "%u.%03u", r.mach / 1000u, r.mach % 1000u);
        add("MACH", m);
    }
    if (mask & kRecGeoAltitude) add("AGPS", num(r.geo_altitude));
    if (mask & kRecGeoDiff) add("AGPSDIFF", num(r.geo_diff));
    if (mask & kRecAutopilot) add("APFLAGS", num(r.autopilot_flags));
    if (mask & kRecWind) add("WIND", "[" + num(r.wind_dir) + "," + num(r.wind_speed) + "]");
    if (mask & kRecTas) add("TAS", num(r.tas));
    return out + "}";
}

bool sanitize_fields(compact_record_t* record) {
    bool a = sanitize_text(record->callsign);
    bool b = sanitize_text(record->reg);
    return a || b;
}

// Example: 90061 seconds is day 1 plus 3661 s, which is minute 61, so the tail is "1/0101Z.zlib".
// with_slash puts a slash between base and tail.
std::string archive_name(const std::string& base, bool with_slash, uint64_t seconds) {
    const uint64_t day = seconds / 86400;
    const unsigned minute_of_day = static_cast<unsigned>(seconds % 86400 / 60);
    char tail[48];
    std::snprintf(tail, sizeof tail, "%llu/%02u%02uZ.zlib", static_cast<unsigned long long>(day),
                  minute_of_day / 60, minute_of_day % 60);
    return base + (with_slash ? "/" : "") + tail;
}

}  // namespace util
