// cSBS1 and cSBS1Tcp: the receiver drivers for SBS-1 and SBS-3 receivers on
// a USB serial line (reader kind 2) and over TCP (reader kind 1). Both pull
// bytes into a 2048-byte ring and parse one DLE-framed packet per message
// with sbs1_read_packet (sbs1_parser.cpp).
#pragma once

#include <cstdint>

#include "pipeline/modes_message.h"
#include "pipeline/receiver.h"
#include "pipeline/ring_buffer.h"

// Why a packet or a stretch of bytes gave no message; each reason has its
// own counter in the driver and its own status value.
enum class sbs1_reject : int {
    none = -1,
    status_packet = 0,  // types 0x17, 0x26, 0x27: receiver status, no frame
    other_type,         // a type that carries no frame
    bad_length,         // a data packet whose payload fits no frame length
    bad_crc,            // a data packet failing its CRC
    framing,            // bytes that broke a packet; the parser hunts again
};
constexpr int kSbs1RejectReasons = 5;
// The status value of each reason's count, in the order of the reasons.
extern const char* const kSbs1RejectKeys[kSbs1RejectReasons];

class cSBS1 : public receiver {
public:
    static constexpr int kRingBytes = 2048;
    static constexpr int kPathMax = 64;
    static constexpr long kSbs1Baud = 921600;
    static constexpr long kSbs3Baud = 3000000;

    // Where the packet parser stands; see sbs1_parser.cpp.
    enum parser_state { FIRST_HUNT, LATER_HUNT, TYPE, PAYLOAD, CRC, COMPLETE, NEXT };

    cSBS1();
    ~cSBS1() override;
    cSBS1(const cSBS1&) = delete;
    cSBS1& operator=(const cSBS1&) = delete;

    // receiver
    int read_message(modes_message_t* out) override;
    // Link up, and the parser hunting for any packet type (see start()).
    int start() override;
    void close() override;
    bool is_connected() override { return link_up; }
    // Publishes the counts of rejected packets (kSbs1RejectKeys).
    void publish_counts(Monitor& monitor) const override;

    // Opens the serial line at 921600 baud, or 3000000 in SBS-3 mode.
    int open(const char* device);
    // -1: the serial layer does not purge.
    virtual int purge();
    virtual void reset_parser();
    // Pulls bytes into the ring: their number, 0 when none came within the
    // wait, -1 on failure (-2 from the TCP driver when the ring is full).
    virtual int poll();
    virtual int write(const uint8_t* bytes, int length, int* written);

    // poll(), then -1 or the number of bytes buffered.
    int poll_count();
    // 0 when the record's stored CRC matches its type and payload.
    static int check_crc(const sbs1_msg_t& msg);

    int buffered() const { return ring.count; }
    uint8_t peek(int i) const { return ring.data[(ring.read + i) % kRingBytes]; }
    uint64_t rejected(sbs1_reject why) const { return rejects[static_cast<int>(why)]; }

    bool link_up = false;
    cRingBuffer<uint8_t, kRingBytes> ring;
    uint8_t sbs3 = 0;
    parser_state state = FIRST_HUNT;
    // Parser details kept between passes: the hunt took DLE STX and waits
    // for the type byte; the CRC state holds its first byte.
    bool type_pending = false;
    int crc_taken = 0;
    uint8_t crc_first = 0;
    int handle = -1;  // serial descriptor; -1 when closed
    // Counts since the driver was made, kept across reconnects; 64 bits, as
    // they may grow for as long as the program runs.
    uint64_t rejects[kSbs1RejectReasons] = {};

protected:
    // The byte ring as the parser uses it.
    uint8_t take() {
        uint8_t b = 0;
        ring.get(&b, 0);
        return b;
    }
    void push_bytes(const uint8_t* p, int n) {
        for (int i = 0; i < n; ++i) ring.push(p[i]);
    }
    void clear_ring() {
        ring.read = ring.write = ring.count = 0;
    }

    friend int sbs1_read_packet(cSBS1* driver, sbs1_msg_t* out);
};

class cSBS1Tcp : public cSBS1 {
public:
    static constexpr int kRecvChunk = 512;

    cSBS1Tcp();
    ~cSBS1Tcp() override;

    void close() override;
    int purge() override { return 0; }
    // Forgets the socket without closing it (its owner closes it).
    void reset_parser() override;
    int poll() override;
    int write(const uint8_t* bytes, int length, int* written) override;

    void set_read_tick(bool use_select, int sec, int usec);
    // Dotted IPv4 address and port; no time-out but shutdown.
    int connect(const char* address, int port);
    // Takes an already connected socket.
    void attach(int socket);
    int fd() const { return sock; }
    // Lets go of the socket without closing it: 0.
    int forget();

    int sock = -1;
    bool use_select = true;
    int tick_sec = 0;
    int tick_usec = 300000;
};

// Parses the next packet out of the driver's ring, polling for bytes as
// needed: 0 with a packet in *out, 1 when none arrived in time or 1024
// passes found none, -1 when a poll failed. Framing errors are counted in
// the driver and hunted past.
int sbs1_read_packet(cSBS1* driver, sbs1_msg_t* out);

// The frame and receiver time a data packet carries (the layout the master
// thread sends: one byte, a 24-bit count of 50 ns ticks, least significant
// first, then the 14 or 7 frame bytes): none when msg holds such a packet
// with a matching CRC, and *out then has its frame and ts_nsec; otherwise
// the reason it carries no frame, and *out is untouched.
sbs1_reject sbs1_data_frame(const sbs1_msg_t& msg, modes_message_t* out);
