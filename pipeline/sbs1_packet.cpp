/*
 * Builds the CRC-16 table once at compile time, continues a CRC over more bytes by table or bit by
 * bit, and frames packets. sbs1_build_packet sends the unstuffed type and payload through the CRC,
 * then writes the header, the DLE-doubled payload, the trailer and the doubled CRC bytes.
 * sbs1_encode_packet frames a parsed record again the same way.
 */
#include "pipeline/sbs1_packet.h"

#include <array>

namespace {

constexpr uint16_t kPoly = 0x1021;

// Entry i is byte i run through eight shift steps in the high byte, so one lookup stands for eight
// steps of the bitwise loop.
constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b)
            r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ kPoly : (r << 1));
        t[i] = r;
    }
    return t;
}
constexpr std::array<uint16_t, 256> kTable = make_table();

// Returns the next free index: a DLE payload byte takes two output bytes, any other byte one.
inline int put_stuffed(uint8_t* out, int n, uint8_t b) {
    out[n++] = b;
    if (b == kSbs1Dle) out[n++] = b;
    return n;
}

}  // namespace

uint16_t crc16_xmodem(uint16_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ p[i]) & 0xFF]);
    return crc;
}

uint16_t crc16_xmodem_bitwise(uint16_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ kPoly : (crc << 1));
    }
    return crc;
}

int sbs1_build_packet(uint8_t type, const uint8_t* payload, int payload_len, uint8_t* out) {
    if (payload_len < 0) payload_len = 0;
    if (payload_len > kSbs1MaxPayload) payload_len = kSbs1MaxPayload;
    // Only the type and the unstuffed payload enter the CRC, never DLE STX, DLE ETX or doubled
    // bytes.
    uint16_t crc = crc16_xmodem(0, &type, 1);
    crc = crc16_xmodem(crc, payload, static_cast<size_t>(payload_len));
    int n = 0;
    out[n++] = kSbs1Dle;
    out[n++] = kSbs1Stx;
    out[n++] = type;
    for (int i = 0; i < payload_len; ++i) n = put_stuffed(out, n, payload[i]);
    out[n++] = kSbs1Dle;
    out[n++] = kSbs1Etx;
    // High byte first; either CRC byte that equals DLE is doubled.
    n = put_stuffed(out, n, static_cast<uint8_t>(crc >> 8));
    n = put_stuffed(out, n, static_cast<uint8_t>(crc & 0xFF));
    return n;
}

#include "pipeline/modes_message.h"

int sbs1_encode_packet(const sbs1_msg_t* msg, uint8_t* out) {
    // Reads the type from packet[2] and the payload from packet[3], after the DLE STX the parser
    // stores.
    return sbs1_build_packet(msg->packet[2], msg->packet + 3, msg->payload_len, out);
}
