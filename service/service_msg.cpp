/*
 * Wire-format helpers with no I/O. Builders set bytes 2-3, the type, sub-type, length and payload
 * through msg_init, and msg_stamp adds the magic and session id at send time. Received bytes pass
 * check_header or check_datagram before any reader runs, and each reader checks type and length
 * before touching a field. cDayTime converts between times of day and the packed batch word.
 * partial_next and partial_advance form a two-step loop that fills one buffer from a TCP stream
 * across calls.
 */
#include "service/service_msg.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/bytes.h"

namespace svc {

uint32_t service_msg_t::session_id() const { return get_le32(data + 4); }

void msg_init(service_msg_t& m, uint8_t type, uint8_t subtype, uint16_t length) {
    m.data[2] = 0;
    m.data[3] = 0;
    m.data[8] = type;
    m.data[9] = subtype;
    put_le16(m.data + 10, length);
}

void msg_stamp(service_msg_t& m, uint32_t session_id) {
    m.data[0] = kMagic0;
    m.data[1] = kMagic1;
    put_le32(m.data + 4, session_id);
}

header_verdict check_header(const uint8_t* h) {
    if (h[0] != kMagic0 || h[1] != kMagic1) return header_verdict::bad_magic;
    if (h[8] > kMaxReceivedType) return header_verdict::bad_type;
    // The payload must fit the 1412-byte buffer it is read into.
    if (get_le16(h + 10) > kMaxPayload) return header_verdict::bad_length;
    return header_verdict::ok;
}

int header_verdict_result(header_verdict v) {
    switch (v) {
    case header_verdict::ok:
        return 0;
    case header_verdict::bad_magic:
        return -2;
    default:
        return -1;
    }
}

int check_datagram(uint8_t* buf, size_t n, bool* alternative) {
    *alternative = false;
    if (n < kHeaderSize) return -1;
    if (buf[0] == kMagic0 && buf[1] == kMagic1) {
        if (buf[8] > kMaxReceivedType) return -1;
    } else if (std::memcmp(buf, kAltMagic, 4) == 0 && (buf[8] == kAltTypeA || buf[8] == kAltTypeB)) {
        *alternative = true;
        buf[8] = PT_ALT_FORM;
        buf[2] = buf[4];
        buf[3] = buf[5];
        buf[0] = kMagic0;
        buf[1] = kMagic1;
    } else {
        return -2;
    }
    // The datagram's true size may pass the buffer (MSG_TRUNC): a length
    // that agrees with it is still no message unless it fits the buffer.
    const size_t length = get_le16(buf + 10);
    if (length > kMaxPayload) return -1;
    // A 20-byte datagram with length 8 passes and returns 20; the same header on 21 bytes returns
    // -3.
    if (kHeaderSize + length != n) return -3;
    return static_cast<int>(kHeaderSize + length);
}

void build_login(service_msg_t& m, uint8_t type, const char* a, const char* b) {
    // snprintf writes the terminator into the byte after the text, which the
    // 1412-byte buffer always has; it is not part of the payload.
    int n = std::snprintf(reinterpret_cast<char*>(m.payload()), kMaxLoginText + 1, "%s:%s", a ? a : "",
                          b ? b : "");
    // snprintf returns the length the full text would have had, so a cut text is clamped back to
    // the 1399 bytes written. A negative result gives an empty login.
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len > kMaxLoginText) len = kMaxLoginText;
    msg_init(m, type, kLoginSubtype, static_cast<uint16_t>(len));
}

void build_ping(service_msg_t& m, uint32_t n, uint32_t sequence, uint32_t sent, uint32_t value) {
    // Compared unsigned, so a huge n cannot wrap into a short ping.
    uint64_t want = 200ull * n + 12;
    // n 6 gives 1212 bytes. n 7 would give 1412, so it becomes 1400.
    uint16_t len = want <= kMaxPayload - 1 ? static_cast<uint16_t>(want) : static_cast<uint16_t>(kMaxPayload);
    msg_init(m, PT_PING, 0, len);
    std::memset(m.payload(), kPingFiller, len);
    put_le32(m.payload(), sequence);
    put_le32(m.payload() + 4, sent);
    put_le32(m.payload() + 8, value);
}

void build_counters_query(service_msg_t& m, uint32_t sequence, uint32_t sent) {
    // This has the same type and word layout as a ping with n 0, except that the value word is
    // always 0.
    msg_init(m, PT_PING, 0, 12);
    put_le32(m.payload(), sequence);
    put_le32(m.payload() + 4, sent);
    put_le32(m.payload() + 8, 0);
}

bool build_aircraft(service_msg_t& m, uint8_t type, uint8_t subtype, uint32_t time_word, const uint8_t* records,
                    const uint8_t* ext, uint32_t n) {
    const uint64_t block = static_cast<uint64_t>(n) * kRecordSize;
    // Each record takes 32 bytes, and the block is doubled with ext. Without ext, n 43 gives 1380
    // and fits while n 44 gives 1412 and is refused; with ext the largest n is 21.
    const uint64_t len = 4 + block * (ext ? 2 : 1);
    if (len > kMaxPayload) return false;
    msg_init(m, type, subtype, static_cast<uint16_t>(len));
    put_le32(m.payload(), time_word);
    // The copies are skipped for n 0, so records and ext are then never read.
    if (block > 0) std::memcpy(m.payload() + 4, records, static_cast<size_t>(block));
    if (ext && block > 0) std::memcpy(m.payload() + 4 + block, ext, static_cast<size_t>(block));
    return true;
}

void build_time(service_msg_t& m, const struct timeval& now) {
    msg_init(m, PT_TIME, 0, 8);
    put_le32(m.payload(), static_cast<uint32_t>(now.tv_sec));
    put_le32(m.payload() + 4, static_cast<uint32_t>(now.tv_usec));
}

void build_udp_upgrade(service_msg_t& m) {
    msg_init(m, PT_UDP_UPGRADE, 2, 1);
    m.payload()[0] = 1;
}

void build_udp_ack(service_msg_t& m) { msg_init(m, PT_UDP_ACK, 0, 0); }

void build_check(service_msg_t& m) { msg_init(m, PT_CHECK, 0, 0); }

void build_session(service_msg_t& m, uint32_t id, uint8_t flags) {
    msg_init(m, PT_SESSION, flags, 4);
    put_le32(m.payload(), id);
}

void build_counters_reply(service_msg_t& m, uint32_t first, uint32_t second) {
    msg_init(m, PT_COUNTERS, 0, 8);
    put_le32(m.payload(), first);
    put_le32(m.payload() + 4, second);
}

bool build_status(service_msg_t& m, int32_t status, const char* text) {
    if (!text) {
        msg_init(m, PT_STATUS, 0, 5);
        put_le32(m.payload(), static_cast<uint32_t>(status));
        m.payload()[4] = 0;
        return true;
    }
    size_t n = std::strlen(text);
    if (n > kMaxStatusText) return false;
    // The payload is the status, the text and two zero bytes: a 10-character text gives 16, and
    // the 1388 limit gives 1394.
    msg_init(m, PT_STATUS, 0, static_cast<uint16_t>(n + 6));
    put_le32(m.payload(), static_cast<uint32_t>(status));
    std::memcpy(m.payload() + 4, text, n);
    m.payload()[4 + n] = 0;
    m.payload()[5 + n] = 0;
    return true;
}

void build_ok(service_msg_t& m) { build_status(m, 1, nullptr); }

void build_greeting(service_msg_t& m, uint32_t now_s, const char* text) {
    size_t n = 0;
    if (text) {
        n = std::strlen(text);
        // Cutting to 1395 leaves room for the 4-byte time and the terminator within 1400.
        if (n > kMaxPayload - 5) n = kMaxPayload - 5;
    }
    msg_init(m, PT_GREETING, text ? 1 : 0, static_cast<uint16_t>(text ? 4 + n + 1 : 4));
    put_le32(m.payload(), now_s);
    if (text) {
        std::memcpy(m.payload() + 4, text, n);
        m.payload()[4 + n] = 0;
    }
}

bool read_status(const service_msg_t& m, int32_t* status) {
    if (m.type() != PT_STATUS || m.length() < 4) return false;
    *status = static_cast<int32_t>(get_le32(m.payload()));
    return true;
}

bool read_status_text(const service_msg_t& m, char* out, size_t out_size) {
    // A 5-byte status carries only the status and a zero, so at least 6 bytes are needed for any
    // text.
    if (m.type() != PT_STATUS || m.length() <= 5 || !out || out_size == 0) return false;
    const size_t avail = m.length() - 4;
    const uint8_t* text = m.payload() + 4;
    size_t n = 0;
    while (n < avail && text[n] != 0) ++n;  // an unterminated text ends with the payload
    if (n > out_size - 1) n = out_size - 1;
    std::memcpy(out, text, n);
    out[n] = 0;
    return true;
}

bool read_counters(const service_msg_t& m, uint32_t* first, uint32_t* second) {
    if (m.type() != PT_COUNTERS || m.length() < 8) return false;
    *first = get_le32(m.payload());
    *second = get_le32(m.payload() + 4);
    return true;
}

bool read_session(const service_msg_t& m, uint32_t* id) {
    if (m.type() != PT_SESSION || m.length() != 4) return false;
    *id = get_le32(m.payload());
    return true;
}

bool read_time(const service_msg_t& m, struct timeval* tv) {
    if (m.type() != PT_TIME || m.length() < 8) return false;
    const uint32_t us = get_le32(m.payload() + 4);
    if (us > 999999) return false;  // not a time value: no offset can come of it
    tv->tv_sec = static_cast<time_t>(get_le32(m.payload()));
    tv->tv_usec = static_cast<suseconds_t>(us);
    return true;
}

// --- cDayTime ---------------------------------------------------------------

namespace {
// Modulo as arithmetic has it: never negative, so a packed word cannot
// spill into bit 31.
int32_t reduce(int32_t v, int32_t m) { return ((v % m) + m) % m; }
}  // namespace

// Out-of-range parts are reduced, not rejected. Seconds -1 becomes 86399, and milliseconds 1500
// becomes 500 with nothing carried into the seconds.
cDayTime::cDayTime(int32_t seconds, int32_t milliseconds, int32_t count)
    : seconds_(reduce(seconds, 86400)), milliseconds_(reduce(milliseconds, 1000)), count_(count) {
    valid_ = (seconds_ != 0 || milliseconds_ != 0) ? 1 : 0;
}

// (packed >> 5) & 0x3FE moves the halved milliseconds to bit 1 and clears bit 0, which doubles
// them in one step.
cDayTime::cDayTime(uint32_t packed)
    : seconds_(static_cast<int32_t>((packed >> 14) % 86400)),
      milliseconds_(static_cast<int32_t>((packed >> 5) & 0x3FE)),
      count_(static_cast<int32_t>(packed & 0x3F)) {
    valid_ = (seconds_ != 0 || milliseconds_ != 0) ? 1 : 0;
}

cDayTime::cDayTime(const struct timeval& tv, int32_t count)
    : cDayTime(static_cast<int32_t>(static_cast<int64_t>(tv.tv_sec) % 86400),
               static_cast<int32_t>(tv.tv_usec / 1000), count) {}

// floor keeps the fraction non-negative. For -1.25, whole is -2 and ms is 750, and seconds -2 then
// reduce to 86398.
cDayTime::cDayTime(double seconds, int32_t count) {
    double whole = std::floor(seconds);
    int64_t s = static_cast<int64_t>(whole);
    int32_t ms = static_cast<int32_t>((seconds - whole) * 1000.0);
    *this = cDayTime(static_cast<int32_t>(s % 86400), ms, count);
}

uint32_t cDayTime::pack() const {
    // Milliseconds are halved to fit their field, so 123 ms is stored as 61. The count keeps only
    // its low 6 bits, so 70 is stored as 6.
    return (static_cast<uint32_t>(count_) & 0x3F) | (static_cast<uint32_t>(milliseconds_ / 2) << 6) |
           (static_cast<uint32_t>(seconds_) << 14);
}

struct timeval cDayTime::to_timeval(time_t base) const {
    struct timeval tv;
    tv.tv_sec = base + seconds_;
    tv.tv_usec = static_cast<suseconds_t>(milliseconds_) * 1000;
    return tv;
}

double cDayTime::to_seconds(double base) const {
    return base + static_cast<double>(seconds_) + static_cast<double>(milliseconds_) / 1000.0;
}

// --- resumable TCP receive ----------------------------------------------------

namespace {
// The counts lie past the 1412 message bytes, so every buffer given to partial_next must be
// kPartialBufferSize long.
constexpr size_t kHeaderCount = 1420;
constexpr size_t kPayloadCount = 1422;

void reset_counts(uint8_t* buf) {
    put_le16(buf + kHeaderCount, 0);
    put_le16(buf + kPayloadCount, 0);
}
}  // namespace

partial_step_t partial_next(uint8_t* buf) {
    size_t have_h = get_le16(buf + kHeaderCount);
    size_t have_p = get_le16(buf + kPayloadCount);
    // Counts that a caller let go astray start the message again.
    if (have_h > kHeaderSize || have_p > kMaxPayload) {
        reset_counts(buf);
        have_h = have_p = 0;
    }
    if (have_h < kHeaderSize) return {buf + have_h, kHeaderSize - have_h};
    size_t len = get_le16(buf + 10);
    // A length over 1400, or a payload count above the length, cannot go on, so the header is read
    // again from its start.
    if (len > kMaxPayload || have_p > len) {
        reset_counts(buf);
        return {buf, kHeaderSize};
    }
    return {buf + kHeaderSize + have_p, len - have_p};
}

int partial_advance(uint8_t* buf, size_t n) {
    size_t have_h = get_le16(buf + kHeaderCount);
    size_t have_p = get_le16(buf + kPayloadCount);
    if (have_h < kHeaderSize) {
        have_h += n;
        if (have_h > kHeaderSize) have_h = kHeaderSize;
        put_le16(buf + kHeaderCount, static_cast<uint16_t>(have_h));
        if (have_h < kHeaderSize) return 0;
        // The header is checked as soon as its 12th byte arrives, so a bad magic or length is
        // caught before any payload is read.
        int v = header_verdict_result(check_header(buf));
        if (v != 0) {
            reset_counts(buf);
            return v;
        }
    } else {
        have_p += n;
        put_le16(buf + kPayloadCount, static_cast<uint16_t>(have_p));
    }
    size_t len = get_le16(buf + 10);
    // A header with length 0 completes here at once: the message is 12 bytes, and both counts go
    // back to 0 for the next one.
    if (have_p < len) return 0;
    reset_counts(buf);
    return static_cast<int>(kHeaderSize + len);
}

}  // namespace svc
