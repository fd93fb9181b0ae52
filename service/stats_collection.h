// One statistics collection: per aircraft its current quantised position
// and a list of earlier ones, newest first, and its byte form in the upload
// payload. Nothing here locks or owns a thread; the uploader keeps two
// collections and decides who touches which.
//
// Payload (little-endian):
//   0   u32  0x03030303
//   4   u32  upload time, seconds since 1970
//   8   u32  0
//   12  u32  entries that follow
//   16  per entry, ascending address: u32 address, u16 records, u16 points,
//       then points + 1 positions of 5 bytes (i16 latitude, i16 longitude,
//       u8 altitude): the current one first, the earlier ones newest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>

// Quantised position: latitude in 180/65536 degrees, longitude in
// 360/65536 degrees, altitude in 500 ft.
struct stats_position_t {
    int16_t lat = 0;
    int16_t lon = 0;
    uint8_t alt = 0;
};

// An earlier position, from a pool.
struct stats_node_t {
    int16_t lat;
    int16_t lon;
    uint8_t alt;
    stats_node_t* next;  // older
};

struct stats_entry_t {
    uint32_t address = 0;
    uint16_t records = 0;  // wraps at 65536
    uint16_t points = 0;   // nodes in the list
    stats_position_t current;
    stats_node_t* points_head = nullptr;
};

using stats_map_t = std::map<uint32_t, stats_entry_t>;

constexpr size_t kStatsWireRecordSize = 32;
constexpr size_t kStatsHeaderSize = 16;
constexpr size_t kStatsEntrySize = 13;
constexpr size_t kStatsPositionSize = 5;
constexpr uint32_t kStatsTag = 0x03030303;
constexpr uint16_t kStatsMaxPoints = 65535;
constexpr float kStatsLatUnit = 180.0f / 65536;  // 0.00274658203125
constexpr float kStatsLonUnit = 360.0f / 65536;  // 0.0054931640625

// A fixed block of nodes handed out from the top. The block is allocated
// zeroed without being touched, so its pages stay unused until nodes are
// taken; a reset zeroes only the nodes taken since the last one.
class stats_pool_t {
public:
    explicit stats_pool_t(uint32_t capacity);
    ~stats_pool_t();
    stats_pool_t(const stats_pool_t&) = delete;
    stats_pool_t& operator=(const stats_pool_t&) = delete;

    // Null when every node is taken.
    stats_node_t* take();
    void reset();
    uint32_t capacity() const { return capacity_; }
    uint32_t free_count() const { return free_; }

private:
    stats_node_t* nodes_;
    uint32_t capacity_;
    uint32_t free_;
};

// The aircraft key of a wire record: the 32-bit identity when flags bit 12
// is set, else the 24-bit address in bytes 1 to 3.
uint32_t stats_record_key(const uint8_t* record);
// The record's quantised position; false when its latitude or longitude
// is not a number or lies off the globe.
bool stats_quantise(const uint8_t* record, stats_position_t* out);
// |dlat| + |dlon| + |dalt| in their units.
int stats_distance(const stats_position_t& a, const stats_position_t& b);
// Adds one wire record (Algorithms of the uploader): a move of more than
// 4 units keeps the old position as an earlier one while the pool lasts.
void stats_add_record(stats_map_t& map, stats_pool_t& pool, const uint8_t* record);

// One 5-byte position.
void stats_put_position(uint8_t* out, const stats_position_t& p);
// The entry's bytes with as many of its earlier positions, newest first,
// as fit in `room`; the point count written is the number that fit. 0 when
// not even the 13 fixed bytes fit.
size_t stats_put_entry(const stats_entry_t& entry, uint8_t* out, size_t room);
// The whole payload within `room`: it ends after the last entry that
// fits, and the header counts the entries written. 0 when room < 16.
size_t stats_build_payload(const stats_map_t& map, uint32_t now, uint8_t* out, size_t room);

// "0x%06x [%u] %.1f,%.1f@%u" with ":" and " %.1f,%.1f@%u" per earlier
// position, then a newline; standard output when `f` is null.
void stats_print_entry(const stats_entry_t& entry, FILE* f);
// The entry in payload form, every earlier position; false on a write error.
bool stats_write_entry(const stats_entry_t& entry, FILE* f);
bool stats_write_position(const stats_position_t& p, FILE* f);
