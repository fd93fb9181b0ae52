// What a feed server reads from the station, decoded straight from the wire
// layout (not through the code under test): framed messages from a byte
// stream, aircraft batches, their time word and their 32-byte records.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace feed_wire {

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

struct message {
    uint8_t type = 0;
    uint8_t subtype = 0;
    uint32_t session = 0;
    std::vector<uint8_t> payload;
};

// The whole messages of a stream (a data-sink post, a TCP capture); a cut
// last one is left out.
inline std::vector<message> split(const uint8_t* p, size_t n) {
    std::vector<message> out;
    size_t at = 0;
    while (n - at >= 12) {
        const size_t len = le16(p + at + 10);
        if (n - at < 12 + len) break;
        message m;
        m.session = le32(p + at + 4);
        m.type = p[at + 8];
        m.subtype = p[at + 9];
        m.payload.assign(p + at + 12, p + at + 12 + len);
        out.push_back(m);
        at += 12 + len;
    }
    return out;
}
inline std::vector<message> split(const std::string& s) {
    return split(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// One 32-byte record.
struct record {
    uint32_t identity = 0;
    bool identity32 = false;
    int32_t altitude_ft = 0;
    float lat = 0, lon = 0;
    uint16_t flags = 0, ground_speed = 0, squawk = 0, status = 0;
    std::string callsign;  // trailing blanks and NULs cut
    uint8_t offset = 0;    // byte 31: 50-ms units after the batch's earliest record
    std::vector<uint8_t> raw;

    bool no_position() const { return (status & 2) != 0; }
};

inline record decode_record(const uint8_t* p) {
    record r;
    r.raw.assign(p, p + 32);
    r.flags = le16(p + 14);
    r.identity32 = (r.flags & 0x1000) != 0;
    r.identity = r.identity32 ? le32(p) : (le32(p) >> 8);
    const uint16_t code = le16(p + 4);
    r.altitude_ft = (r.flags & 0x8000) ? code * 25 : (code > 2000 ? code - 2000 : 0);
    std::memcpy(&r.lat, p + 6, 4);
    std::memcpy(&r.lon, p + 10, 4);
    r.ground_speed = le16(p + 16);
    r.squawk = le16(p + 18);
    r.callsign.assign(reinterpret_cast<const char*>(p + 21), 8);
    while (!r.callsign.empty() && (r.callsign.back() == ' ' || r.callsign.back() == 0)) r.callsign.pop_back();
    r.status = le16(p + 29);
    r.offset = p[31];
    return r;
}

// An aircraft batch (type 32, or 38 with extension blocks).
struct batch {
    bool udp = false;
    uint8_t type = 0;
    uint8_t subtype = 0;
    uint32_t session = 0;
    uint32_t time_word = 0;
    std::vector<record> records;
    std::vector<std::vector<uint8_t>> ext;  // 32 bytes each, with type 38

    // The time word read back: seconds of the day, milliseconds (even),
    // and the record count modulo 64.
    uint32_t day_seconds() const { return (time_word >> 14) % 86400; }
    uint32_t milliseconds() const { return (time_word >> 5) & 0x3FE; }
    uint32_t count() const { return time_word & 0x3F; }
};

// False when the message is no well-formed batch.
inline bool decode_batch(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& payload, batch* out) {
    if ((type != 32 && type != 38) || payload.size() < 4) return false;
    const size_t per = type == 38 ? 64 : 32;
    if ((payload.size() - 4) % per != 0) return false;
    const size_t n = (payload.size() - 4) / per;
    out->type = type;
    out->subtype = subtype;
    out->time_word = le32(payload.data());
    out->records.clear();
    out->ext.clear();
    for (size_t i = 0; i < n; ++i) out->records.push_back(decode_record(payload.data() + 4 + 32 * i));
    if (type == 38)
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* e = payload.data() + 4 + 32 * n + 32 * i;
            out->ext.emplace_back(e, e + 32);
        }
    return true;
}

// The batches among a stream's messages.
inline std::vector<batch> batches_of(const std::vector<message>& messages) {
    std::vector<batch> out;
    for (const auto& m : messages) {
        batch b;
        if (decode_batch(m.type, m.subtype, m.payload, &b)) {
            b.session = m.session;
            out.push_back(b);
        }
    }
    return out;
}

// The u32 words of a payload (an overlap filter message).
inline std::vector<uint32_t> words(const std::vector<uint8_t>& payload) {
    std::vector<uint32_t> w;
    for (size_t i = 0; i + 4 <= payload.size(); i += 4) w.push_back(le32(payload.data() + i));
    return w;
}

}  // namespace feed_wire
