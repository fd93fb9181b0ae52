// Services of the master thread's part that other threads call: the
// decoder's receiver position (feed client, GPS-only supervision) and the
// MLAT time references (MLAT client).
#pragma once

#include <cstddef>
#include <cstdint>

// Feed configuration: position and ranges when lat or lon is non-zero
// (and the two "Max range" lines), otherwise the position is cleared.
// `mobile` has no effect here.
void set_receiver_position_and_ranges(int mobile, float lat, float lon, float air_range, float ground_range,
                                      float altitude);
// GPS-only supervision: sets the position when lat or lon is non-zero.
void set_receiver_position(float lat, float lon, float altitude);

// list: a little-endian u32 count and that many little-endian u32
// addresses, len bytes in all. With clear_first every record's
// time_reference is cleared first. Each listed address gets a record (made
// when missing) with time_reference 1. Returns the count, clamped to the
// addresses the payload holds; 0 for a NULL list.
uint32_t mark_mlat_time_references(const uint8_t* list, size_t len, int clear_first);

// One 32-byte little-endian record of a time-reference candidate.
struct time_ref_candidate_t {
    uint32_t address;
    double lat;
    double lon;
    int32_t altitude;
    int32_t geo_altitude;
    int16_t geo_diff;
    uint16_t baro_setting;
    static constexpr int kSize = 32;
    void encode(uint8_t* out) const;
};

// Ranks the aircraft usable as clock references and writes the best
// min(candidates, max_count) records to out (32 bytes each); returns n.
// Clears every time_reference on the way. `now`: program clock seconds.
int select_mlat_time_reference_candidates(uint32_t own_address, int max_count, uint8_t* out);
int select_mlat_time_reference_candidates(uint32_t own_address, int max_count, uint8_t* out, int64_t now);

// Two upper-case hexadecimal characters.
void byte_to_hex(uint8_t byte, char* out);
