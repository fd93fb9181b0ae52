// The service link's wire format, with no I/O: the 12-byte message header,
// the fixed messages the station builds, the checks a received message
// passes, and the packed time word of an aircraft batch.
//
// Header (every multi-byte field little-endian):
//   0-1 magic 0x0A 0x0B | 2-3 u16 (0 here) | 4-7 u32 session id
//   8 type | 9 sub-type | 10-11 u16 payload length (<= 1400) | 12.. payload
//
// A builder fills bytes 2-3, type, sub-type, length and payload; the send
// stamps the magic and the session id (msg_stamp). Every reader of a
// payload field compares the field's end with the message length first.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

namespace svc {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxPayload = 1400;
constexpr size_t kMsgSize = kHeaderSize + kMaxPayload;  // 1412
constexpr uint8_t kMagic0 = 0x0A;
constexpr uint8_t kMagic1 = 0x0B;
constexpr uint8_t kMaxReceivedType = 80;
constexpr uint8_t kLoginSubtype = 0x80;
constexpr size_t kMaxLoginText = 1399;
constexpr size_t kRecordSize = 32;  // one aircraft record, one extension block
constexpr uint8_t kPingFiller = 0xDD;
// A status text must leave room for the status, its terminator and a
// spare byte.
constexpr size_t kMaxStatusText = 1388;

// Message types.
enum : uint8_t {
    PT_STATUS = 0,
    PT_GREETING = 1,
    PT_LOGIN = 2,
    PT_CHECK = 3,
    PT_SESSION = 5,
    PT_UDP_UPGRADE = 6,
    PT_LOGIN_GREETED = 7,  // login after a greeting with sub-type 1
    PT_LOGIN_UDP = 10,
    PT_UDP_ACK = 11,
    PT_TIME = 12,
    PT_AIRCRAFT = 32,
    PT_COUNTERS = 33,  // '!'
    PT_PING = 35,      // '#'
    PT_ALT_FORM = 36,  // what the alternative datagram form becomes
    PT_AIRCRAFT_EXT = 38,
    PT_OVERLAP = 41,  // ')'
    PT_ADMIN = 48,    // 48 to 61
    PT_ADMIN_LAST = 61,
};

// The alternative datagram form: 04 AA AA BB, bytes 4-5 carried into bytes
// 2-3, type 26 or 27, otherwise a normal header.
constexpr uint8_t kAltMagic[4] = {0x04, 0xAA, 0xAA, 0xBB};
constexpr uint8_t kAltTypeA = 26;
constexpr uint8_t kAltTypeB = 27;

// One message: header and at most 1400 payload bytes.
struct service_msg_t {
    uint8_t data[kMsgSize];

    uint8_t type() const { return data[8]; }
    uint8_t subtype() const { return data[9]; }
    uint16_t length() const { return static_cast<uint16_t>(data[10] | data[11] << 8); }
    size_t size() const { return kHeaderSize + length(); }
    uint8_t* payload() { return data + kHeaderSize; }
    const uint8_t* payload() const { return data + kHeaderSize; }
    uint32_t session_id() const;
};

// Bytes 2-3 := 0, type, sub-type and length; the payload is the caller's.
void msg_init(service_msg_t& m, uint8_t type, uint8_t subtype, uint16_t length);
// The send's part: magic and session id.
void msg_stamp(service_msg_t& m, uint32_t session_id);

// A received header's verdict, in the receive results' terms.
enum class header_verdict { ok, bad_magic, bad_type, bad_length };
header_verdict check_header(const uint8_t* header);
// 0 for ok, -2 for a wrong magic, -1 for the rest.
int header_verdict_result(header_verdict v);

// A datagram of n bytes in buf (room kMsgSize; n is the datagram's true
// size, which may be larger). Returns 12 + length, never more than
// kMsgSize, or the receive's error (-1 short, bad type or a length above
// 1400, -2 neither form, -3 length and size disagree). `alternative` tells the alternative form, which is rewritten in
// place to type 36 with the normal magic (no source check applies to it).
int check_datagram(uint8_t* buf, size_t n, bool* alternative);

// Builders of the fixed messages. Each fills the whole message but the
// magic and the session id.
// The login text a ":" b, cut to 1399 characters, without a terminator.
void build_login(service_msg_t& m, uint8_t type, const char* a, const char* b);
// Ping: 200 * n + 12 payload bytes (at most 1400) of filler 0xDD, then the
// three words over the first 12.
void build_ping(service_msg_t& m, uint32_t n, uint32_t sequence, uint32_t sent, uint32_t value);
// Counters query: the ping's three words, value 0, no filler.
void build_counters_query(service_msg_t& m, uint32_t sequence, uint32_t sent);
// Aircraft batch: time word, n records and, when ext is given, n extension
// blocks. False (nothing built) when that passes 1400 payload bytes.
bool build_aircraft(service_msg_t& m, uint8_t type, uint8_t subtype, uint32_t time_word, const uint8_t* records,
                    const uint8_t* ext, uint32_t n);
void build_time(service_msg_t& m, const struct timeval& now);
void build_udp_upgrade(service_msg_t& m);
void build_udp_ack(service_msg_t& m);
void build_check(service_msg_t& m);
void build_session(service_msg_t& m, uint32_t id, uint8_t flags);
void build_counters_reply(service_msg_t& m, uint32_t first, uint32_t second);
// False for a text longer than 1388 characters.
bool build_status(service_msg_t& m, int32_t status, const char* text);
void build_ok(service_msg_t& m);
void build_greeting(service_msg_t& m, uint32_t now_s, const char* text);

// Readers of received payloads. Each checks the type and the length first.
// Status (type 0, at least 4 payload bytes).
bool read_status(const service_msg_t& m, int32_t* status);
// The refusal text of a status longer than 5 bytes: the zero-terminated text
// from payload byte 4, copied (cut to fit, always terminated) into out.
// False when the message carries none.
bool read_status_text(const service_msg_t& m, char* out, size_t out_size);
// Counters reply (type 33, at least 8 payload bytes).
bool read_counters(const service_msg_t& m, uint32_t* first, uint32_t* second);
// Session message (type 5, exactly 4 payload bytes).
bool read_session(const service_msg_t& m, uint32_t* id);
// Time ping (type 12, at least 8 payload bytes, microseconds below one
// million): the sender's clock.
bool read_time(const service_msg_t& m, struct timeval* tv);

// The time of day of an aircraft batch and its record count.
class cDayTime {
public:
    cDayTime() = default;
    cDayTime(int32_t seconds, int32_t milliseconds, int32_t count);
    explicit cDayTime(uint32_t packed);
    explicit cDayTime(const struct timeval& tv, int32_t count = 0);
    explicit cDayTime(double seconds, int32_t count = 0);

    // bits 0-5 count % 64, 6-14 milliseconds / 2, 14-30 seconds of day.
    uint32_t pack() const;
    // Seconds of day and milliseconds, with `base` (seconds) added.
    struct timeval to_timeval(time_t base = 0) const;
    double to_seconds(double base = 0) const;

    int32_t seconds() const { return seconds_; }
    int32_t milliseconds() const { return milliseconds_; }
    int32_t count() const { return count_; }
    bool valid() const { return valid_ != 0; }

private:
    int32_t seconds_ = 0;
    int32_t milliseconds_ = 0;
    int32_t count_ = 0;
    uint8_t valid_ = 0;
};

// Pending state of a TCP receive that resumes across calls: the bytes of
// the header and of the payload received so far, kept in the buffer's
// bytes 1420-1423 beside the message.
constexpr size_t kPartialBufferSize = 1424;
struct partial_step_t {
    uint8_t* where;  // next byte to fill
    size_t want;     // bytes still missing from the current part
};
// The next read into a partial buffer.
partial_step_t partial_next(uint8_t* buf);
// Accounts n bytes read. Returns 0 while incomplete, the message size once
// complete (counts reset), -2 for a wrong magic and -1 for a bad type or
// length (counts reset too).
int partial_advance(uint8_t* buf, size_t n);

}  // namespace svc
