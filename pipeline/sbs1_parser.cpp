// The SBS-1 packet parser. How it synchronises:
//
// Packets are DLE STX <type> <payload, DLE doubled> DLE ETX <crc-hi> <crc-lo>
// (each CRC byte that is DLE doubled too). The type byte is never stuffed.
// A fresh parser (first hunt) only starts at the packet types 0x17, 0x26
// and 0x27; after a quiet spell or a framing error (later hunt) any type but
// 0x00 and 0x10 starts one. Once a packet is complete, the next one must
// follow at once (next state).
//
// A framing error (anything but DLE STX right after a packet, a type 0x00 or
// 0x10 there, a DLE before anything but DLE/ETX in a payload, a payload over
// 200 bytes, a CRC DLE not doubled) drops the packet in progress, is counted
// and sends the parser hunting from the offending bytes, which are left in
// the ring: they may well be the start of the next packet. One flipped byte
// thus costs the packets around it, never the connection.
//
// Each call runs at most 1024 passes. A pass first makes sure two bytes are
// buffered (so a DLE always has its follower in view), polling the driver
// when not; six passes in a row without them end the call with 1 and leave
// the parser in the later hunt, dropping a packet in progress. Only a failed
// poll fails the call.
#include <sys/time.h>

#include "pipeline/sbs1_driver.h"
#include "pipeline/sbs1_packet.h"
#include "service/entry.h"

namespace {

constexpr int kMaxPasses = 1024;
constexpr int kMaxShortPasses = 6;

bool starts_packet(cSBS1::parser_state hunt, uint8_t type) {
    if (hunt == cSBS1::FIRST_HUNT) return type == 0x17 || type == 0x26 || type == 0x27;
    return (type & ~0x10) != 0;
}

// Each call parses into a fresh record, so a packet cut by a framing error
// is gone; the hunt starts again at the bytes that broke it.
void framing_error(cSBS1* d) {
    ++d->rejects[static_cast<int>(sbs1_reject::framing)];
    d->state = cSBS1::LATER_HUNT;
    d->type_pending = false;
    d->crc_taken = 0;
}

}  // namespace

int sbs1_read_packet(cSBS1* d, sbs1_msg_t* out) {
    // Bytes a pass needs in view: a hunt holding DLE STX only its type; a
    // CRC byte that is not DLE only itself; everything else two, so that a
    // DLE is never judged without its follower (a CRC DLE whose twin comes
    // with a later read waits for it).
    const auto bytes_needed = [](const cSBS1* p) {
        const bool hunting = p->state == cSBS1::FIRST_HUNT || p->state == cSBS1::LATER_HUNT;
        if (hunting && p->type_pending) return 1;
        if (p->state == cSBS1::CRC && p->buffered() >= 1 && p->peek(0) != kSbs1Dle) return 1;
        return 2;
    };
    int short_passes = 0;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        if (d->state == cSBS1::COMPLETE) {
            d->state = cSBS1::NEXT;
            return 0;
        }
        const int need = bytes_needed(d);
        if (d->buffered() < need) {
            if (d->poll() == -1) return -1;
            if (d->buffered() >= bytes_needed(d)) {
                short_passes = 0;
            } else {
                if (++short_passes >= kMaxShortPasses) {
                    // A packet in progress is dropped; a hunt that holds DLE
                    // STX keeps waiting for its type.
                    d->state = cSBS1::LATER_HUNT;
                    d->crc_taken = 0;
                    return 1;
                }
                continue;
            }
        }

        switch (d->state) {
        case cSBS1::FIRST_HUNT:
        case cSBS1::LATER_HUNT: {
            if (!d->type_pending) {
                if (d->take() != kSbs1Dle) break;
                if (d->peek(0) != kSbs1Stx) break;
                d->take();
                if (d->buffered() == 0 && d->poll() == -1) return -1;
                // The type has not arrived: decide on it in a later pass
                // rather than lose the packet's start.
                if (d->buffered() == 0) {
                    d->type_pending = true;
                    break;
                }
            }
            d->type_pending = false;
            if (starts_packet(d->state, d->peek(0))) d->state = cSBS1::TYPE;
            break;
        }
        case cSBS1::TYPE: {
            const uint8_t type = d->peek(0);
            if (type == 0x00 || type == kSbs1Dle) {
                framing_error(d);
                break;
            }
            d->take();
            out->packet[0] = kSbs1Dle;
            out->packet[1] = kSbs1Stx;
            out->packet[2] = type;
            struct timeval tv;
            clock_now_tv(&tv);
            out->rx_sec = static_cast<int32_t>(tv.tv_sec);
            out->rx_usec = static_cast<int32_t>(tv.tv_usec);
            out->packet_len = 3;
            out->payload_len = 0;
            d->state = cSBS1::PAYLOAD;
            break;
        }
        case cSBS1::PAYLOAD: {
            const uint8_t b = d->peek(0);
            if (b == kSbs1Dle) {
                const uint8_t next = d->peek(1);
                if (next == kSbs1Etx) {
                    if (out->packet_len + 2 > sbs1_msg_t::kPacketCapacity) {
                        framing_error(d);
                        break;
                    }
                    d->take();
                    d->take();
                    out->packet[out->packet_len] = kSbs1Dle;
                    out->packet[out->packet_len + 1] = kSbs1Etx;
                    out->packet_len = static_cast<uint8_t>(out->packet_len + 2);
                    d->crc_taken = 0;
                    d->state = cSBS1::CRC;
                    break;
                }
                if (next != kSbs1Dle) {
                    framing_error(d);
                    break;
                }
            }
            // The record's own counts bound every write into it.
            if (out->payload_len >= sbs1_msg_t::kMaxPayload || out->packet_len >= 3 + sbs1_msg_t::kMaxPayload) {
                framing_error(d);
                break;
            }
            d->take();
            if (b == kSbs1Dle) d->take();
            out->packet[out->packet_len] = b;
            out->packet_len = static_cast<uint8_t>(out->packet_len + 1);
            ++out->payload_len;
            break;
        }
        case cSBS1::CRC: {
            const uint8_t b = d->peek(0);
            if (b == kSbs1Dle && d->peek(1) != kSbs1Dle) {
                framing_error(d);
                break;
            }
            d->take();
            if (b == kSbs1Dle) d->take();
            if (d->crc_taken == 0) {
                d->crc_first = b;
                d->crc_taken = 1;
                break;
            }
            if (out->packet_len + 3 > sbs1_msg_t::kPacketCapacity) {
                framing_error(d);
                break;
            }
            out->crc = static_cast<uint16_t>(d->crc_first << 8 | b);
            out->packet[out->packet_len] = d->crc_first;
            out->packet[out->packet_len + 1] = b;
            out->packet[out->packet_len + 2] = 0;
            out->packet_len = static_cast<uint8_t>(out->packet_len + 2);
            d->crc_taken = 0;
            d->state = cSBS1::COMPLETE;
            break;
        }
        case cSBS1::NEXT: {
            if (d->peek(0) != kSbs1Dle || d->peek(1) != kSbs1Stx) {
                framing_error(d);
                break;
            }
            d->take();
            d->take();
            d->state = cSBS1::TYPE;
            break;
        }
        case cSBS1::COMPLETE:
            break;
        }
    }
    // The last pass may have completed a packet: it is not lost.
    if (d->state == cSBS1::COMPLETE) {
        d->state = cSBS1::NEXT;
        return 0;
    }
    // A stream without a packet in 1024 passes is noise, not a lost
    // connection: hunt on with the next call.
    d->state = cSBS1::LATER_HUNT;
    d->type_pending = false;
    d->crc_taken = 0;
    return 1;
}

int cSBS1::check_crc(const sbs1_msg_t& msg) {
    if (msg.packet_len <= 5 || msg.payload_len <= 0 || msg.payload_len > sbs1_msg_t::kMaxPayload) return -1;
    uint16_t crc = crc16_xmodem(0, msg.packet + 2, 1);
    crc = crc16_xmodem(crc, msg.payload(), static_cast<size_t>(msg.payload_len));
    return crc == msg.crc ? 0 : -1;
}

sbs1_reject sbs1_data_frame(const sbs1_msg_t& msg, modes_message_t* out) {
    int n;
    switch (msg.packet_type()) {
    case kSbs1TypeExtendedSquitter:
    case kSbs1TypeLong: n = modes_message_t::kLongBytes; break;
    case kSbs1TypeShort: n = modes_message_t::kShortBytes; break;
    case 0x17:
    case 0x26:
    case 0x27: return sbs1_reject::status_packet;
    default: return sbs1_reject::other_type;
    }
    if (msg.payload_len != 4 + n) return sbs1_reject::bad_length;
    if (cSBS1::check_crc(msg) != 0) return sbs1_reject::bad_crc;
    const uint8_t* p = msg.payload();
    const uint32_t ticks = static_cast<uint32_t>(p[1]) | static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]) << 16;
    out->modes_copy_frame(p + 4, n);
    out->ts_nsec = ticks * 50;
    return sbs1_reject::none;
}
