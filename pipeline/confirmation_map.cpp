/*
 * Open-addressed table of confirmation entries keyed by 32-bit address; insert keeps the slots at
 * most half full by doubling and reinserting, and operator[] inserts a zero entry on a miss.
 */
#include "pipeline/confirmation_map.h"

void confirmation_map_t::insert(uint32_t address, const confirmation_entry_t& entry) {
    // Growth happens before probing: with 64 slots and size_ 32, 2 * 33 = 66 > 64, so the table
    // doubles to 128 first.
    if (2 * (size_ + 1) > slots_.size()) grow();
    slot& s = slots_[probe(address)];
    s = {address, 1, entry};
    ++size_;
}

confirmation_entry_t& confirmation_map_t::operator[](uint32_t address) {
    if (confirmation_entry_t* e = find(address)) return *e;
    insert(address, confirmation_entry_t{0, 0});
    return *find(address);
}

void confirmation_map_t::clear() {
    for (slot& s : slots_) s.used = 0;
    size_ = 0;
}

void confirmation_map_t::grow() {
    size_t n = slots_.empty() ? 64 : 2 * slots_.size();
    int bits = 0;
    while ((size_t{1} << bits) < n) ++bits;
    std::vector<slot> old(n);
    old.swap(slots_);
    shift_ = 32 - bits;
    mask_ = n - 1;
    // size_ is recounted by the reinserting inserts below, and the doubled table stays at most
    // half full, so they never grow again.
    size_ = 0;
    for (const slot& s : old)
        if (s.used) insert(s.address, s.entry);
}
