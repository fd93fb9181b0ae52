// SBS-1 packets: DLE STX, a type byte, the payload with every DLE doubled,
// DLE ETX, then a CRC-16 (generator 0x1021, initial 0, no final XOR) over
// the type and the unstuffed payload, high byte first, each CRC byte that
// equals DLE doubled as well. Pure functions; no state.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t kSbs1Dle = 0x10;
constexpr uint8_t kSbs1Stx = 0x02;
constexpr uint8_t kSbs1Etx = 0x03;
constexpr int kSbs1MaxPayload = 200;
// DLE STX, type, a fully doubled payload, DLE ETX, two doubled CRC bytes.
constexpr int kSbs1MaxFramed = 2 + 1 + 2 * kSbs1MaxPayload + 2 + 4;

// Continues a CRC-16/XMODEM over n more bytes.
uint16_t crc16_xmodem(uint16_t crc, const uint8_t* p, size_t n);
// The same, one bit at a time: the reference the table is checked against.
uint16_t crc16_xmodem_bitwise(uint16_t crc, const uint8_t* p, size_t n);

// Frames a packet into out (room for kSbs1MaxFramed bytes); returns the
// framed length. A payload longer than 200 bytes is cut to 200.
int sbs1_build_packet(uint8_t type, const uint8_t* payload, int payload_len, uint8_t* out);

// Packet types of the data packets the master thread sends.
constexpr uint8_t kSbs1TypeExtendedSquitter = 1;
constexpr uint8_t kSbs1TypeLong = 5;
constexpr uint8_t kSbs1TypeShort = 7;

class sbs1_msg_t;
// Frames the packet held in the record (type packet[2], payload from
// packet[3], payload_len bytes).
int sbs1_encode_packet(const sbs1_msg_t* msg, uint8_t* out);
