// One received Mode-S frame as it travels from a receiver driver through the
// message ring to the master thread, the decoder, the text outputs and MLAT.
// Mode A/C replies and receiver status frames never become messages.
#pragma once

#include <cstdint>
#include <type_traits>

// Receiver timestamp kinds carried in `ts_type`: which clock produced
// `ts_sod`/`ts_nsec`. MLAT judges a receiver by the kind of its first
// message, so these values are shared with the service side.
enum : uint8_t {
    TS_TYPE_LOCAL = 2,      // host clock, the receiver gave no timestamp
    TS_TYPE_SBS1 = 3,       // SBS-1 receiver
    TS_TYPE_CHILD_12MHZ = 10,  // 12 MHz counter of a decoder child process
    TS_TYPE_BEAST_12MHZ = 11,  // 12 MHz counter of a Beast-type receiver
    TS_TYPE_GPS = 20,       // GPS second of day and nanoseconds
};

class modes_message_t {
public:
    static constexpr int kShortBytes = 7;   // 56-bit frame
    static constexpr int kLongBytes = 14;   // 112-bit frame
    static constexpr int kCapacity = 16;

    // No virtual members: the record stays trivially copyable, so the ring
    // and the consumers copy it as a block of bytes (it is copied several
    // times per message). Nothing deletes an SBS-1 message through it.

    // Frame bytes, first byte first; beyond the frame's length undefined.
    uint8_t data[kCapacity] = {};
    int32_t rx_sec = 0;    // reception time: program clock or GPS time
    int32_t rx_usec = 0;
    uint32_t ts_sod = 0;   // receiver timestamp: UTC second of day
    uint32_t ts_nsec = 0;  // and nanoseconds within it
    uint8_t ts_type = 0;
    uint8_t signal = 0;    // 0 when the receiver gives none

    // Downlink format, 0..31.
    int modes_df() const { return data[0] >> 3; }
    // Length follows bit 7 of the first byte alone: DF 16..31 count as long.
    bool modes_is_long() const { return (data[0] & 0x80) != 0; }
    bool modes_is_short() const { return !modes_is_long(); }
    int modes_frame_length() const { return modes_is_long() ? kLongBytes : kShortBytes; }
    bool modes_is_extended_squitter() const {
        int df = modes_df();
        return df == 17 || df == 18 || df == 19;
    }
    // The 24-bit address in bits 0..23, with a kind bit above them for
    // addresses that are not ICAO ones (DF18 non-transponder sources); 0 when
    // the frame carries no usable address. For DF 0, 4, 5, 16, 20 and 21 the
    // address is read from the parity field, which the receiver driver has
    // already XORed with the computed parity.
    uint32_t modes_address() const;
    // Copies n bytes (at most the capacity) into `data`.
    void modes_copy_frame(const uint8_t* source, int n);
};

// Address-kind bits of modes_address().
constexpr uint32_t MODES_ADDR_ANON = 0x80000000u;     // DF18 CF1
constexpr uint32_t MODES_ADDR_TISB_OTHER = 0x10000000u;  // DF18 CF2 with IMF set
constexpr uint32_t MODES_ADDR_ADSR = 0x20000000u;     // DF18 CF5, IMF clear

static_assert(std::is_trivially_copyable<modes_message_t>::value, "copied as bytes by the ring");

// A message that arrived in an SBS-1 packet, with the packet as framed on the
// line (DLE stuffing removed): DLE STX type payload [DLE ETX crc-hi crc-lo 0].
class sbs1_msg_t : public modes_message_t {
public:
    static constexpr int kPacketCapacity = 212;
    static constexpr int kMaxPayload = 200;

    uint8_t packet[kPacketCapacity] = {};
    uint8_t packet_len = 0;  // 3 + payload, + 4 once the trailer is stored
    int32_t payload_len = 0;
    uint16_t crc = 0;        // first received byte is the high byte

    uint8_t packet_type() const { return packet[2]; }
    const uint8_t* payload() const { return packet + 3; }
};
