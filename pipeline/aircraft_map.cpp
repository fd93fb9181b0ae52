#include "pipeline/aircraft_map.h"

#include <cstdio>

cAircraftMap::cAircraftMap(uint32_t capacity) : cursor_(records_.end()), capacity_(capacity) { size_index(); }

cAircraftMap::~cAircraftMap() = default;

void cAircraftMap::size_index() {
    int bits = 4;
    while ((1ull << bits) * 3 < 4ull * capacity_) ++bits;
    const uint32_t slots = 1u << bits;
    if (index_ && slots == index_mask_ + 1) return;
    index_.reset(new aircraft_t*[slots]());
    index_mask_ = slots - 1;
    index_shift_ = 32 - bits;
    for (auto& r : records_) index_insert(&r.second);
}

void cAircraftMap::index_insert(aircraft_t* a) {
    uint32_t i = slot_of(a->address);
    while (index_[i] != nullptr) i = (i + 1) & index_mask_;
    index_[i] = a;
}

void cAircraftMap::index_erase(uint32_t address) {
    uint32_t gap = slot_of(address);
    while (index_[gap] != nullptr && index_[gap]->address != address) gap = (gap + 1) & index_mask_;
    if (index_[gap] == nullptr) return;
    // Close the gap: a later record of the same probe run moves into it
    // unless its home slot lies after the gap, so that no look-up stops
    // early at an empty slot.
    for (uint32_t j = (gap + 1) & index_mask_; index_[j] != nullptr; j = (j + 1) & index_mask_) {
        const uint32_t home = slot_of(index_[j]->address);
        if (((j - home) & index_mask_) >= ((j - gap) & index_mask_)) {
            index_[gap] = index_[j];
            gap = j;
        }
    }
    index_[gap] = nullptr;
}

aircraft_t* cAircraftMap::find(uint32_t address, bool create) {
    for (uint32_t i = slot_of(address); index_[i] != nullptr; i = (i + 1) & index_mask_)
        if (index_[i]->address == address) return index_[i];
    if (!create || records_.size() >= capacity_) return nullptr;
    aircraft_t& a = records_.emplace(address, aircraft_t()).first->second;
    a.address = address;
    index_insert(&a);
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
        index_erase(cursor_->first);
        list_stale_ = true;
        cursor_ = records_.erase(cursor_);
    }
    else
        ++cursor_;
}

int cAircraftMap::raise_capacity(uint32_t n) {
    if (capacity_ >= n) return 0;
    capacity_ = n;
    size_index();
    return 1;
}

void cAircraftMap::print_addresses() {
    for (rewind(); current() != nullptr; next(false)) std::printf("%06x,", current()->address);
    std::printf("\n");
}

void cAircraftMap::clear() {
    for (uint32_t i = 0; i <= index_mask_; ++i) index_[i] = nullptr;
    records_.clear();
    list_.clear();
    list_stale_ = false;
    cursor_ = records_.end();
}
