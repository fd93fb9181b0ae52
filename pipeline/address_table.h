// A table keyed by 24-bit aircraft address (any 32-bit key works) for the
// look-ups the master makes for every message: open addressing with linear
// probing, at most half full, so a look-up is a hash and a probe or two and
// nothing is allocated per entry. Only one thread may use a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

template <typename V>
class address_table {
public:
    // Never empty, so a look-up needs no test for a table without slots.
    address_table() { grow(); }

    // The value of `address`, or NULL. Valid until the next insertion,
    // erase, erase_if() or clear().
    V* find(uint32_t address) {
        slot& s = slots_[probe(address)];
        return s.used ? &s.value : nullptr;
    }
    // Adds a value for an address the table does not hold.
    void insert(uint32_t address, const V& value) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        slots_[probe(address)] = {address, 1, value};
        ++size_;
    }
    // The value of `address`, added value-initialised when it is missing.
    V& operator[](uint32_t address) {
        if (V* v = find(address)) return *v;
        insert(address, V{});
        return *find(address);
    }
    // Removes the value of `address`, if there is one.
    void erase(uint32_t address) {
        size_t gap = probe(address);
        if (!slots_[gap].used) return;
        // Close the gap: a later entry of the same probe run moves into it
        // unless its home slot lies after the gap, so that no look-up stops
        // early at an empty slot.
        for (size_t j = (gap + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
            const size_t home = home_of(slots_[j].address);
            if (((j - home) & mask_) >= ((j - gap) & mask_)) {
                slots_[gap] = slots_[j];
                gap = j;
            }
        }
        slots_[gap].used = 0;
        --size_;
    }
    // Removes every value for which drop(value) holds.
    template <typename F>
    void erase_if(F&& drop) {
        std::vector<slot> old(slots_.size());
        old.swap(slots_);
        size_ = 0;
        for (const slot& s : old)
            if (s.used && !drop(s.value)) insert(s.address, s.value);
    }
    size_t size() const { return size_; }
    void clear() {
        for (slot& s : slots_) s.used = 0;
        size_ = 0;
    }

private:
    struct slot {
        uint32_t address;
        uint32_t used;
        V value;
    };
    size_t home_of(uint32_t address) const { return (address * 2654435761u) >> shift_; }
    // The slot holding `address`, or the empty one where it would go.
    size_t probe(uint32_t address) const {
        size_t i = home_of(address);
        while (slots_[i].used && slots_[i].address != address) i = (i + 1) & mask_;
        return i;
    }
    void grow() {
        const size_t n = slots_.empty() ? 64 : 2 * slots_.size();  // a power of two
        int bits = 0;
        while ((size_t{1} << bits) < n) ++bits;
        std::vector<slot> old(n);
        old.swap(slots_);
        shift_ = 32 - bits;
        mask_ = n - 1;
        size_ = 0;
        for (const slot& s : old)
            if (s.used) insert(s.address, s.value);
    }

    std::vector<slot> slots_;
    size_t size_ = 0;
    size_t mask_ = 0;
    int shift_ = 0;
};
