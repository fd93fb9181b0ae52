// Byte-order helpers: every wire or file field is read and written through
// these, byte by byte, never by casting a struct onto a buffer.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t get_be24(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

inline uint32_t get_be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | get_be24(p + 1);
}

inline uint64_t get_be48(const uint8_t* p) {
    return static_cast<uint64_t>(get_be16(p)) << 32 | get_be32(p + 2);
}

inline uint64_t get_be64(const uint8_t* p) {
    return static_cast<uint64_t>(get_be32(p)) << 32 | get_be32(p + 4);
}

inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }

inline uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | p[0];
}

inline uint64_t get_le64(const uint8_t* p) { return static_cast<uint64_t>(get_le32(p + 4)) << 32 | get_le32(p); }

inline void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void put_be24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    put_be24(p + 1, v);
}

inline void put_be48(uint8_t* p, uint64_t v) {
    put_be16(p, static_cast<uint16_t>(v >> 32));
    put_be32(p + 2, static_cast<uint32_t>(v));
}

inline void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// IEEE floating-point fields: the bits travel as an integer of the same
// width, so the value is copied, never cast.
inline float get_le_float(const uint8_t* p) {
    const uint32_t u = get_le32(p);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

inline void put_le_float(uint8_t* p, float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    put_le32(p, u);
}

inline float get_be_float(const uint8_t* p) {
    const uint32_t u = get_be32(p);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

inline double get_be_double(const uint8_t* p) {
    const uint64_t u = get_be64(p);
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

// Reversed byte order of a value already in memory.
inline uint32_t byte_swap32(uint32_t v) {
    return (v & 0xffu) << 24 | (v & 0xff00u) << 8 | (v >> 8 & 0xff00u) | v >> 24;
}

inline uint64_t byte_swap64(uint64_t v) {
    return static_cast<uint64_t>(byte_swap32(static_cast<uint32_t>(v))) << 32 |
           byte_swap32(static_cast<uint32_t>(v >> 32));
}

namespace util {

namespace byte_order_detail {
// How a marker stored as the bytes 0x12 0x34 reads back on this host decides
// whether 16-bit values must be swapped to reach big-endian order.
inline uint16_t order16(uint16_t marker_as_read, uint16_t v) {
    if (marker_as_read == 0x1234) return v;
    if (marker_as_read == 0x3412) return static_cast<uint16_t>(v << 8 | v >> 8);
    throw "htobe16 - bad endian";
}

inline uint16_t host_marker() {
    const uint8_t bytes[2] = {0x12, 0x34};
    uint16_t m;
    std::memcpy(&m, bytes, sizeof m);
    return m;
}
}  // namespace byte_order_detail

// The names are parenthesised because the C library defines macros of the
// same names; callers write (util::htobe16)(v).
inline uint16_t(htobe16)(uint16_t v) { return byte_order_detail::order16(byte_order_detail::host_marker(), v); }
inline uint16_t(be16toh)(uint16_t v) { return (htobe16)(v); }

}  // namespace util
