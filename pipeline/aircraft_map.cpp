/*
 * Keeps tracked aircraft in an address-ordered map and adds two faster views of the same records:
 * a hashed index of record pointers for lookups, and a flat pointer list for for_each. find()
 * creates a record only below capacity and adds it to both views. next(true) erases the record
 * under the shared cursor, drops its index entry and marks the list stale, so the next for_each
 * rebuilds the list. clear() empties all three and parks the cursor at the end.
 */
#include "pipeline/aircraft_map.h"

#include <cstdio>

cAircraftMap::cAircraftMap(uint32_t capacity) : cursor_(records_.end()), capacity_(capacity) {}

cAircraftMap::~cAircraftMap() = default;

aircraft_t* cAircraftMap::find(uint32_t address, bool create) {
    if (aircraft_t** r = index_.find(address)) return *r;
    if (!create || records_.size() >= capacity_) return nullptr;
    aircraft_t& a = records_.emplace(address, aircraft_t()).first->second;
    a.address = address;
    index_.insert(address, &a);
    // A stale list is not appended to: its rebuild walks every record, the new one included.
    if (!list_stale_) list_.push_back(&a);
    return &a;
}

void cAircraftMap::rebuild_list() {
    list_.clear();
    for (auto& r : records_) list_.push_back(&r.second);
    list_stale_ = false;
}

void cAircraftMap::rewind() { cursor_ = records_.begin(); }

aircraft_t* cAircraftMap::current() {
    return cursor_ == records_.end() ? nullptr : &cursor_->second;
}

void cAircraftMap::next(bool erase) {
    if (cursor_ == records_.end()) return;
    if (erase) {
        index_.erase(cursor_->first);
        list_stale_ = true;
        // map::erase hands back the following node, so a walk that erases as it goes neither skips
        // a record nor holds a dead iterator.
        cursor_ = records_.erase(cursor_);
    }
    else
        ++cursor_;
}

int cAircraftMap::raise_capacity(uint32_t n) {
    if (capacity_ >= n) return 0;
    capacity_ = n;
    return 1;
}

void cAircraftMap::print_addresses() {
    for (rewind(); current() != nullptr; next(false)) std::printf("%06x,", current()->address);
    std::printf("\n");
}

void cAircraftMap::clear() {
    index_.clear();
    records_.clear();
    list_.clear();
    list_stale_ = false;
    cursor_ = records_.end();
}
