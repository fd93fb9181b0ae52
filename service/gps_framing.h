// GPS receiver framing, without I/O: the TSIP packet framer and the scanner
// that separates NMEA sentences from UBX frames in one byte stream, with
// their checksums.
//
// TSIP synchronisation. A packet is DLE id data... DLE ETX, with every DLE
// in the data doubled. The framer hunts for a DLE ETX, expects DLE id next,
// and then collects until an unescaped DLE ETX. Anything unexpected sends it
// back to hunting, so after garbage the first packet that follows a clean
// DLE ETX is framed again. A packet that reaches 200 bytes is dropped.
//
// NMEA/UBX synchronisation. Outside a UBX frame the scanner looks for the
// two UBX sync bytes (B5 62) and for "$", which starts a sentence that a
// newline ends. A UBX frame is then taken by its length field; frames too
// long for the buffer are skipped by that length, so the scanner never
// loses its place on a well-formed stream. The scanner holds no more than
// one sentence or frame.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t kTsipDle = 0x10;
constexpr uint8_t kTsipEtx = 0x03;
constexpr int kTsipPacketMax = 200;

// The two requests the client sends, framed.
constexpr uint8_t kTsipPpsRequest[] = {0x10, 0x8E, 0x4A, 0x10, 0x03};
constexpr uint8_t kTsipSignalRequest[] = {0x10, 0x27, 0x10, 0x03};

struct tsip_framer_t {
    enum : int { kHunting = 0, kBetween = 1, kAfterDle = 2, kInPacket = 3 };
    int state = kBetween;
    int index = 0;  // bytes stored in packet[]
    uint8_t previous = 0;
    // Packet id followed by the un-stuffed bytes. A complete packet still
    // ends with the DLE of its closing DLE ETX.
    uint8_t packet[kTsipPacketMax] = {};

    // Takes one byte: true when packet[0..index) holds a whole packet.
    bool feed(uint8_t b);
    // Bytes of a complete packet before its closing DLE.
    int length() const { return index > 0 ? index - 1 : 0; }
    void reset();
};

constexpr uint8_t kUbxSync1 = 0xB5;
constexpr uint8_t kUbxSync2 = 0x62;
constexpr int kUbxPayloadMax = 504;
constexpr int kNmeaLineMax = 126;

class nmea_ubx_scanner_t {
public:
    enum event_t { kNothing, kSentence, kFrame };
    enum : int {
        kScanning = 0,
        kSync,
        kClass,
        kId,
        kLength1,
        kLength2,
        kPayload,
        kCheckA,
        kCheckB,
        kSkipping,
    };

    // Takes one byte. kSentence: line() holds a sentence ("$" to just before
    // the newline, carriage returns left out, NUL-terminated). kFrame:
    // frame() holds B5 62 class id length payload CK_A CK_B, the checksum
    // not yet verified. Throws the plain string "[ubx][e]Unknown state!"
    // when `state` holds none of the values above.
    event_t feed(uint8_t b);

    char* line() { return line_; }
    int line_length() const { return line_length_; }
    const uint8_t* frame() const { return frame_; }
    int payload_length() const { return payload_length_; }

    int state = kScanning;

private:
    char line_[kNmeaLineMax + 1] = {};
    int line_length_ = 0;
    bool in_line_ = false;
    uint8_t frame_[6 + kUbxPayloadMax + 2] = {};
    int frame_length_ = 0;
    int payload_length_ = 0;
    int skip_left_ = 0;
};

// Whether an NMEA sentence ("$...*hh", n characters) carries the XOR of the
// characters between "$" and "*" as two upper-case hexadecimal digits.
bool nmea_checksum_ok(const char* line, int n);

// UBX Fletcher checksum over `n` bytes (class, id, length and payload).
void ubx_checksum(const uint8_t* p, size_t n, uint8_t* ck_a, uint8_t* ck_b);
// Whether a frame (B5 62 class id length, `payload_length` bytes, CK_A
// CK_B) carries the right checksum.
bool ubx_checksum_ok(const uint8_t* frame, int payload_length);
