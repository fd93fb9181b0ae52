// The address confirmation map: DF11/17/18 messages counted per address.
// Only the master thread touches it and nothing walks it in order, but it
// is looked up for every message: an open-addressed table (linear probing,
// at most half full) makes that a hash and a probe or two, with nothing
// allocated per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pipeline/aircraft.h"

class confirmation_map_t {
public:
    // The entry of `address`, or NULL. Valid until the next insertion,
    // erase_if() or clear().
    confirmation_entry_t* find(uint32_t address) {
        if (size_ == 0) return nullptr;
        slot& s = slots_[probe(address)];
        return s.used ? &s.entry : nullptr;
    }
    // Adds an entry for an address it does not hold.
    void insert(uint32_t address, const confirmation_entry_t& entry);
    // The entry of `address`, added zeroed when it is missing.
    confirmation_entry_t& operator[](uint32_t address);
    // Removes every entry for which drop(entry) holds.
    template <typename F>
    void erase_if(F&& drop) {
        std::vector<slot> old(slots_.size());
        old.swap(slots_);
        size_ = 0;
        for (const slot& s : old)
            if (s.used && !drop(s.entry)) insert(s.address, s.entry);
    }
    size_t size() const { return size_; }
    void clear();

private:
    struct slot {
        uint32_t address;
        uint32_t used;
        confirmation_entry_t entry;
    };
    // The slot holding `address`, or the empty one where it would go.
    size_t probe(uint32_t address) const {
        size_t i = (address * 2654435761u) >> shift_;
        while (slots_[i].used && slots_[i].address != address) i = (i + 1) & mask_;
        return i;
    }
    void grow();

    std::vector<slot> slots_;
    size_t size_ = 0;
    size_t mask_ = 0;
    int shift_ = 32;
};
