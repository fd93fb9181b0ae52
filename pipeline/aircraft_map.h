// cAircraftMap: tracked aircraft by address, in ascending address order,
// with a fixed capacity and one shared iteration cursor. Records live in
// the map's nodes, so a pointer to a record stays valid until that record
// is removed. Every operation, and every walk from rewind() to the last
// next(), runs under the aircraft map lock (g_aircraft_map_lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/csync.h"
#include "pipeline/address_table.h"
#include "pipeline/aircraft.h"
#include "pipeline/confirmation_map.h"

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

    // Calls f(record) for every record, in no particular order. The cursor
    // walk above steps through tree nodes and survives erasing; a plain look
    // at every record (once per new callsign candidate, over the whole
    // fleet) needs neither and runs down a flat list instead.
    template <typename F>
    void for_each(F&& f) {
        if (list_stale_) rebuild_list();
        for (aircraft_t* r : list_) f(*r);
    }

    int raise_capacity(uint32_t n);
    void print_addresses();

    uint32_t size() const { return static_cast<uint32_t>(records_.size()); }
    uint32_t capacity() const { return capacity_; }
    bool full() const { return records_.size() >= capacity_; }
    // Drops every record (tests and shutdown).
    void clear();

private:
    // The ordered map serves the walks in address order; every message
    // looks its address up, which goes through a hashed index of record
    // pointers instead.
    void rebuild_list();

    std::map<uint32_t, aircraft_t> records_;
    std::map<uint32_t, aircraft_t>::iterator cursor_;
    uint32_t capacity_;
    address_table<aircraft_t*> index_;
    // Every record, for for_each. Erasing marks it stale rather than
    // searching it: erasing happens in cleanup walks, once per interval.
    std::vector<aircraft_t*> list_;
    bool list_stale_ = false;
};

// Process-wide objects, built before main in one translation unit so their
// order is fixed: the map, its lock, the confirmation map, the decoder.
extern cAircraftMap g_aircraft_map;
extern csync g_aircraft_map_lock;
extern confirmation_map_t g_confirmation_map;
