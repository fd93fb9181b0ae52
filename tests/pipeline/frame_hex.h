// Helpers of the pipeline tests: frames written as hexadecimal text, and
// the Mode S parity computed bit by bit as the standard defines it, apart
// from the table the code uses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace frame_hex {

inline std::vector<uint8_t> hex(const std::string& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

inline std::string to_hex(const uint8_t* p, int n) {
    std::string s;
    char b[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

inline uint32_t bitwise_parity(const uint8_t* p, int n) {
    uint32_t reg = 0;
    for (int i = 0; i < n * 8; ++i) {
        int bit = (p[i / 8] >> (7 - i % 8)) & 1;
        int out = (reg >> 23) & 1;
        reg = (reg << 1) & 0xFFFFFF;
        if (out != bit) reg ^= 0xFFF409;
    }
    return reg;
}

}  // namespace frame_hex
