// A compact per-aircraft record: fixed fields, and a 16-bit mask that says
// which of them a stored copy holds. A stored record is the mask (big-endian)
// followed by the selected fields in bit order, each big-endian:
//
//   bit  field            bytes   bit  field            bytes
//    0   callsign           8      8   OAT, deg C         1 (signed)
//    1   registration       8      9   RS (vert. rate)    2 (signed, ft/min)
//    2   altitude, ft       4     10   Mach x 1000        2
//    3   squawk             2     11   AGPS, ft           4 (signed)
//    4   QNH, mb            2     12   AGPSDIFF, ft       2 (signed)
//    5   AFMS, ft           4     13   APFLAGS            1
//    6   AMCP, ft           4     14   WIND dir, speed    2 + 2
//    7   IAS, kt            2     15   TAS, kt            2
//
// A field counts as set when it is non-zero (a text: its first byte; the
// wind: either half). Bits 4 to 15 are the extended fields of the JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace util {

struct compact_record_t {
    char callsign[8];  // NUL-padded, not necessarily terminated
    char reg[8];
    int32_t altitude;
    uint16_t squawk;
    uint16_t qnh;
    int32_t fms_altitude;
    int32_t mcp_altitude;
    uint16_t ias;
    int8_t oat;
    int16_t vertical_rate;
    uint16_t mach;  // thousandths
    int32_t geo_altitude;
    int16_t geo_diff;
    uint8_t autopilot_flags;
    uint16_t wind_dir;  // degrees
    uint16_t wind_speed;
    uint16_t tas;
};

enum : uint16_t {
    kRecCallsign = 1u << 0,
    kRecReg = 1u << 1,
    kRecAltitude = 1u << 2,
    kRecSquawk = 1u << 3,
    kRecQnh = 1u << 4,
    kRecFmsAltitude = 1u << 5,
    kRecMcpAltitude = 1u << 6,
    kRecIas = 1u << 7,
    kRecOat = 1u << 8,
    kRecVerticalRate = 1u << 9,
    kRecMach = 1u << 10,
    kRecGeoAltitude = 1u << 11,
    kRecGeoDiff = 1u << 12,
    kRecAutopilot = 1u << 13,
    kRecWind = 1u << 14,
    kRecTas = 1u << 15,
};

// The largest stored record: the mask and every field.
constexpr size_t kRecordMaxSize = 54;

// Copies each set field of `update` that differs into `target`; the mask of
// the fields that changed.
uint16_t record_merge(compact_record_t* target, const compact_record_t& update);
// Writes the mask and the fields it selects; true when all was written.
bool record_write_file(const compact_record_t& record, FILE* file, uint16_t mask);
// The same into `buffer` of `size` bytes: the bytes written, or 0 (nothing
// written) when they would not fit.
size_t record_write(const compact_record_t& record, uint8_t* buffer, uint16_t mask, size_t size);
// Reads a mask and the fields it selects into `record` (the others are left
// as they were): the bytes used, or -1 (nothing changed) when `size` bytes
// end too early.
int record_read(compact_record_t* record, const uint8_t* buffer, uint16_t* mask, size_t size);
// The selected extended fields as a JSON object: {"QNH":1013,"WIND":[270,35]}.
std::string record_json(const compact_record_t& record, uint16_t mask);
// Replaces every character outside codes 33 to 126 before the first NUL of
// the two text fields with "?"; true when anything was replaced.
bool sanitize_fields(compact_record_t* record);

// "<base>[/]<day>/<hh><mm>Z.zlib" for the day number, hour and minute of
// `seconds` since 1970.
std::string archive_name(const std::string& base, bool with_slash, uint64_t seconds);

}  // namespace util
