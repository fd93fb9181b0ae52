/*
 * Both decoders are byte-at-a-time state machines that keep all their state in their structs, so a
 * caller can feed reads of any size, and a message split across reads is finished by later calls.
 * Framing checks no checksum: once feed reports a whole sentence or UBX frame, the caller reads it
 * and checks it with the functions below before feeding more bytes, since later bytes reuse the
 * buffers.
 */
#include "service/gps_framing.h"

#include <cstring>

bool tsip_framer_t::feed(uint8_t b) {
    bool complete = false;
    switch (state) {
    case kHunting:
        // Only a DLE ETX pair brings the framer back into step. previous is updated in every
        // state, even after an overflow, so that pair is seen wherever it falls.
        if (b == kTsipEtx && previous == kTsipDle) state = kBetween;
        break;
    case kBetween:
        state = b == kTsipDle ? kAfterDle : kHunting;
        break;
    case kAfterDle:
        if (b == kTsipDle || b == kTsipEtx) {
            state = kHunting;
        } else {
            packet[0] = b;
            index = 1;
            state = kInPacket;
        }
        break;
    default:  // kInPacket
        if (previous == kTsipDle && b == kTsipEtx) {
            state = kBetween;
            complete = true;
        } else if (previous == kTsipDle && b == kTsipDle) {
            // The second DLE of an escaped pair is dropped; forgetting the
            // first keeps a following ETX from ending the packet.
            previous = 0;
            return false;
        } else {
            // The first DLE of a pair is stored like data: for an escaped pair it is the data
            // byte, and for the closing DLE ETX it stays as the last byte, which length() leaves
            // out.
            packet[index++] = b;
            if (index >= kTsipPacketMax) state = kHunting;
        }
        break;
    }
    previous = b;
    return complete;
}

void tsip_framer_t::reset() {
    // After a reset the next byte is taken as the DLE that opens a packet, without first waiting
    // for a DLE ETX.
    state = kBetween;
    index = 0;
    previous = 0;
    std::memset(packet, 0, sizeof packet);
}

nmea_ubx_scanner_t::event_t nmea_ubx_scanner_t::feed(uint8_t b) {
    switch (state) {
    case kScanning:
        // B5 is tested first, so inside a sentence it is taken as a possible UBX start and not
        // stored; in_line_ stays set, so the sentence goes on collecting after the frame.
        if (b == kUbxSync1) {
            state = kSync;
        } else if (b == '$') {
            line_[0] = '$';
            line_length_ = 1;
            in_line_ = true;
        } else if (in_line_) {
            if (b == '\n') {
                in_line_ = false;
                line_[line_length_] = '\0';
                return kSentence;
            }
            if (b < 0x20) break;
            // At most 126 characters are kept, leaving room for the NUL. A longer line is dropped
            // whole, and its rest is ignored until the next '$'.
            if (line_length_ >= kNmeaLineMax) {
                in_line_ = false;  // too long for a sentence: dropped
                break;
            }
            line_[line_length_++] = static_cast<char>(b);
        }
        break;
    case kSync:
        // The byte after B5 is taken either way.
        if (b == kUbxSync2) {
            frame_[0] = kUbxSync1;
            frame_[1] = kUbxSync2;
            frame_length_ = 2;
            state = kClass;
        } else {
            state = kScanning;
        }
        break;
    case kClass:
    case kId:
    case kLength1:
        frame_[frame_length_++] = b;
        ++state;
        break;
    case kLength2:
        frame_[frame_length_++] = b;
        payload_length_ = frame_[4] | b << 8;
        if (payload_length_ > kUbxPayloadMax) {
            // The frame is too long for frame_, so its payload and both checksum bytes are counted
            // off unread: 602 bytes for a 600-byte payload. Scanning then resumes right after the
            // frame.
            skip_left_ = payload_length_ + 2;
            state = kSkipping;
        } else {
            state = payload_length_ == 0 ? kCheckA : kPayload;
        }
        break;
    case kPayload:
        frame_[frame_length_++] = b;
        if (frame_length_ == 6 + payload_length_) state = kCheckA;
        break;
    case kCheckA:
        frame_[frame_length_++] = b;
        state = kCheckB;
        break;
    case kCheckB:
        frame_[frame_length_++] = b;
        state = kScanning;
        return kFrame;
    case kSkipping:
        if (--skip_left_ <= 0) state = kScanning;
        break;
    default:
        throw "[ubx][e]Unknown state!";
    }
    return kNothing;
}

namespace {

int upper_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool nmea_checksum_ok(const char* line, int n) {
    // Example: "$A*41" has n 5; the XOR covers only 'A' (0x41), which matches the digits 4 and 1.
    // Lower-case digits fail.
    if (n <= 3 || line[0] != '$' || line[n - 3] != '*') return false;
    const int hi = upper_hex_digit(line[n - 2]);
    const int lo = upper_hex_digit(line[n - 1]);
    if (hi < 0 || lo < 0) return false;
    uint8_t sum = 0;
    for (int i = 1; i < n - 3; ++i) sum ^= static_cast<uint8_t>(line[i]);
    return sum == (hi << 4 | lo);
}

void ubx_checksum(const uint8_t* p, size_t n, uint8_t* ck_a, uint8_t* ck_b) {
    uint8_t a = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = static_cast<uint8_t>(a + p[i]);
        b = static_cast<uint8_t>(b + a);
    }
    *ck_a = a;
    *ck_b = b;
}

bool ubx_checksum_ok(const uint8_t* frame, int payload_length) {
    uint8_t a, b;
    ubx_checksum(frame + 2, static_cast<size_t>(payload_length) + 4, &a, &b);
    return frame[6 + payload_length] == a && frame[7 + payload_length] == b;
}
