// Comm-B test replies: an MB field composed from (first bit, last bit,
// value) triples, MB bit 1 being the most significant bit of reply byte 4.
#pragma once

#include <array>
#include <cstdint>

#include "pipeline/comm_b.h"

struct Mb {
    uint64_t v = 0;
    Mb& set(int a, int b, uint64_t value) {
        const uint64_t mask = (1ull << (b - a + 1)) - 1;
        v &= ~(mask << (56 - b));
        v |= (value & mask) << (56 - b);
        return *this;
    }
    Mb& on(int n) { return set(n, n, 1); }
    // A DF20 (or DF21) reply around the field.
    std::array<uint8_t, 14> reply(uint8_t first = 0xA0) const {
        std::array<uint8_t, 14> r{};
        r[0] = first;
        for (int i = 0; i < 7; ++i) r[4 + i] = static_cast<uint8_t>(v >> (48 - 8 * i));
        return r;
    }
    uint64_t word() const {
        auto r = reply();
        return comm_b_word(r.data());
    }
};

