// The payloads of the MLAT exchange on the service link, with no I/O: what
// the station builds (registration, seen list entries, time-reference
// lists, the data packet of timestamped frames) and what it reads from the
// server (session, request list, accepted time references, timestamp error,
// temporary server). Every reader compares the fields it reads with the
// payload length first: the bytes come from the network.
//
// All payload integers are little-endian.
//
// Registration (0x43, sub-type 11), 72 bytes:
//   0 f32 latitude | 4 f32 longitude | 8 i32 altitude (m) | 12 u32 0
//   16 alias[32] | 48 hardware address[20] | 68 volunteer | 69 1
//   70 force time sync | 71 0
// Data packet (0x47): u32 frame count | u32 base second of day | entries:
//   short: u32 ns | 7 frame bytes | second offset
//   long:  u32 ns, bit 31 set (bit 30: time reference) | 14 frame bytes |
//          second offset | padding
// Temporary server (0x4B), 136 bytes: host[128] | u16 port | u8 TCP flag |
//   one unread byte | u32 validity (s)
#pragma once

#include <cstddef>
#include <cstdint>

#include "service/service_msg.h"

namespace mlat {

using svc::service_msg_t;

enum : uint8_t {
    kTypeRegistration = 0x43,
    kTypeList = 0x40,  // seen list up, request list down
    kTypeData = 0x47,
    kTypeTimestampError = 0x48,
    kTypeTimeRefs = 0x4A,
    kTypeTempServer = 0x4B,
    // The data packet's type before it was first filled.
    kTypeUnused = 0x51,
};

constexpr uint8_t kRegistrationSubtype = 11;
constexpr uint8_t kTimeRefsVolunteer = 0;
constexpr uint8_t kTimeRefsCandidates = 1;
constexpr uint8_t kTimeRefsAccepted = 3;
constexpr size_t kRegistrationSize = 72;
constexpr size_t kAliasSize = 32;
constexpr size_t kHwaddrSize = 20;
constexpr size_t kTempServerSize = 136;
constexpr size_t kTempHostSize = 128;
constexpr unsigned kMaxSeen = 350;
constexpr unsigned kMaxRequested = 350;
constexpr unsigned kMaxCandidates = 43;
constexpr unsigned kMaxVolunteer = 255;

struct registration_t {
    double lat = 0;
    double lon = 0;
    double altitude = 0;  // metres, truncated on the wire
    const char* alias = "";
    const char* hwaddr = "";
    bool volunteer = false;
    bool force_timesync = false;
};
void build_registration(service_msg_t& m, const registration_t& r);

// A seen-list word: the address in bits 0-23; with a recent position,
// bit 31 and the NIC's low four bits in bits 24-27.
uint32_t seen_entry(uint32_t address, bool position_recent, uint8_t nic);

// n candidate records of 32 bytes (1 <= n <= 43).
void build_time_ref_candidates(service_msg_t& m, const uint8_t* records, unsigned n);
// {n, n addresses} (n <= 255).
void build_time_ref_volunteer(service_msg_t& m, const uint32_t* addresses, unsigned n);

// Session (type 5, at least 4 bytes): the id and the time-reference
// service flag (sub-type bit 0).
bool read_mlat_session(const service_msg_t& m, uint32_t* id, bool* time_ref_service);
// Request list (0x40): the addresses it holds, at most 350 of them.
unsigned request_count(const service_msg_t& m);
uint32_t request_address(const service_msg_t& m, unsigned i);
// Accepted time references (0x4A, sub-type 3, at least 4 bytes): the count,
// cut to the addresses the payload holds; false for any other message.
bool read_accepted(const service_msg_t& m, uint32_t* count);
uint32_t accepted_address(const service_msg_t& m, uint32_t i);
// Timestamp error (0x48, at least 4 bytes).
bool read_timestamp_error(const service_msg_t& m, int32_t* seconds);

struct temp_server_t {
    char host[kTempHostSize] = {};
    uint16_t port = 0;
    bool tcp = false;
    uint32_t validity = 0;
};
// Temporary server (0x4B): at least 136 bytes, a host terminated within
// its 128 bytes and not empty, a port and a validity; false otherwise.
bool read_temp_server(const service_msg_t& m, temp_server_t* out);

// The data packet being filled, without the link that sends it.
class data_packet_t {
public:
    static constexpr size_t kHeadSize = 8;
    static constexpr size_t kShortEntry = 12;
    static constexpr size_t kLongEntry = 20;
    // Past this many payload bytes the packet is sent; one more long entry
    // still fits in 1400.
    static constexpr size_t kFlushAbove = 1379;
    // Frames further than this after the base second are not kept with it.
    static constexpr uint32_t kMaxSpan = 250;

    data_packet_t();

    // What append would do with a frame of second of day `sod` first.
    enum class fit { append, send_first, restart };
    fit fits(uint32_t sod) const;
    // Starts a new packet at `sod` when fits() says restart (the frames held
    // are dropped) or the packet is empty, then appends the entry.
    void append(uint32_t sod, uint32_t nsec, const uint8_t* frame, bool long_frame, bool time_reference);
    bool full() const { return length_ > kFlushAbove; }
    uint32_t count() const { return count_; }
    uint32_t base() const { return base_; }
    size_t length() const { return length_; }
    // Fills in the head and the header (type 0x47) and returns the message;
    // clear() then forgets the frames.
    service_msg_t& seal();
    void clear();

private:
    service_msg_t msg_;
    uint32_t count_ = 0;
    uint32_t base_ = 0;
    size_t length_ = 0;
};

}  // namespace mlat
