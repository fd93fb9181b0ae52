// Big-endian field helpers for the collector protocol.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t get_be16(const unsigned char* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline void put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline void put_be64(unsigned char* p, uint64_t v) {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

// IEEE-754 double as its 8 bytes, most significant first.
inline void put_be_double(unsigned char* p, double d) {
    uint64_t v;
    memcpy(&v, &d, sizeof v);
    put_be64(p, v);
}
