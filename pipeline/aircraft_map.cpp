#include "pipeline/aircraft_map.h"

#include <cstdio>

cAircraftMap::cAircraftMap(uint32_t capacity) : cursor_(records_.end()), capacity_(capacity) {}

cAircraftMap::~cAircraftMap() = default;

aircraft_t* cAircraftMap::find(uint32_t address, bool create) {
    cache_slot& slot = cache_[cache_index(address)];
    if (slot.record != nullptr && slot.address == address) return slot.record;
    auto it = records_.lower_bound(address);
    if (it != records_.end() && it->first == address) {
        slot = {address, &it->second};
        return &it->second;
    }
    if (!create || records_.size() >= capacity_) return nullptr;
    aircraft_t& a = records_.emplace_hint(it, address, aircraft_t())->second;
    a.address = address;
    slot = {address, &a};
    return &a;
}

void cAircraftMap::forget(uint32_t address) {
    cache_slot& slot = cache_[cache_index(address)];
    if (slot.address == address) slot = {0, nullptr};
}

void cAircraftMap::rewind() { cursor_ = records_.begin(); }

aircraft_t* cAircraftMap::current() {
    return cursor_ == records_.end() ? nullptr : &cursor_->second;
}

void cAircraftMap::next(bool erase) {
    if (cursor_ == records_.end()) return;
    if (erase) {
        forget(cursor_->first);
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
    for (cache_slot& slot : cache_) slot = {0, nullptr};
    records_.clear();
    cursor_ = records_.end();
}
