// Service messages in the tests: hexadecimal text with spaces for the
// expected bytes, and raw frames built straight from the wire layout (not
// through the code under test).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/byte_join.h"

namespace wire_hex {

// "0A 0B 00" -> bytes; spaces ignored.
inline std::vector<uint8_t> hex(const std::string& s) {
    std::vector<uint8_t> v;
    std::string digits;
    for (char c : s)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return v;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

inline std::string to_hex(const std::vector<uint8_t>& v) { return to_hex(v.data(), v.size()); }

inline std::vector<uint8_t> le32(uint32_t x) {
    std::vector<uint8_t> v(4);
    for (int i = 0; i < 4; ++i) v[i] = static_cast<uint8_t>(x >> (8 * i));
    return v;
}

// One framed message: magic, bytes 2-3 zero, session id, type, sub-type,
// the payload's length and the payload.
inline std::vector<uint8_t> frame(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& payload,
                                  uint32_t session = 0) {
    const std::vector<uint8_t> head = {0x0A, 0x0B, 0, 0};
    const std::vector<uint8_t> tail = {type, subtype, static_cast<uint8_t>(payload.size()),
                                       static_cast<uint8_t>(payload.size() >> 8)};
    return testing_support::join({head, le32(session), tail, payload});
}

// A status payload: the i32 status, then optionally a text and its
// terminator.
inline std::vector<uint8_t> status_payload(int32_t status, const char* text = nullptr) {
    if (!text) return le32(static_cast<uint32_t>(status));
    const std::string s(text);
    std::vector<uint8_t> t(s.begin(), s.end());
    t.push_back(0);
    return testing_support::join({le32(static_cast<uint32_t>(status)), t});
}

}  // namespace wire_hex
