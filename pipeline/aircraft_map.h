// cAircraftMap: tracked aircraft by address, in ascending address order,
// with a fixed capacity and one shared iteration cursor. Records live in
// the map's nodes, so a pointer to a record stays valid until that record
// is removed. Every operation, and every walk from rewind() to the last
// next(), runs under the aircraft map lock (g_aircraft_map_lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "foundation/csync.h"
#include "pipeline/aircraft.h"

class cAircraftMap {
public:
    static constexpr uint32_t kDefaultCapacity = 3072;

    explicit cAircraftMap(uint32_t capacity = kDefaultCapacity);
    ~cAircraftMap();
    cAircraftMap(const cAircraftMap&) = delete;
    cAircraftMap& operator=(const cAircraftMap&) = delete;

    // The record for `address`; without one: NULL, or with `create` a new
    // zeroed record when the map is not full.
    aircraft_t* find(uint32_t address, bool create);
    aircraft_t* get_or_create(uint32_t address) { return find(address, true); }

    void rewind();
    aircraft_t* current();
    // Moves the cursor on; with `erase` removes the record it left.
    void next(bool erase);

    // Calls f(record) for every record in address order. The cursor walk
    // above costs a call per step and survives erasing; a plain look at
    // every record needs neither.
    template <typename F>
    void for_each(F&& f) {
        for (auto& r : records_) f(r.second);
    }

    int raise_capacity(uint32_t n);
    void print_addresses();

    uint32_t size() const { return static_cast<uint32_t>(records_.size()); }
    uint32_t capacity() const { return capacity_; }
    bool full() const { return records_.size() >= capacity_; }
    // Drops every record (tests and shutdown).
    void clear();

private:
    // Direct-mapped memory of recent look-ups in front of the ordered map:
    // the map is walked in address order, but looked up for every message.
    static constexpr int kCacheBits = 10;
    struct cache_slot {
        uint32_t address;
        aircraft_t* record;  // NULL: empty
    };
    static uint32_t cache_index(uint32_t address) { return (address * 2654435761u) >> (32 - kCacheBits); }
    void forget(uint32_t address);

    cache_slot cache_[1 << kCacheBits] = {};
    std::map<uint32_t, aircraft_t> records_;
    std::map<uint32_t, aircraft_t>::iterator cursor_;
    uint32_t capacity_;
};

// The address confirmation map: only the master thread touches it, and
// nothing walks it in address order, so it is hashed: it is looked up for
// every message.
typedef std::unordered_map<uint32_t, confirmation_entry_t> confirmation_map_t;

// Process-wide objects, built before main in one translation unit so their
// order is fixed: the map, its lock, the confirmation map, the decoder.
extern cAircraftMap g_aircraft_map;
extern csync g_aircraft_map_lock;
extern confirmation_map_t g_confirmation_map;
