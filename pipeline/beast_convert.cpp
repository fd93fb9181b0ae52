#include "pipeline/beast_convert.h"

#include <cstdio>

#include "foundation/bytes.h"
#include "service/entry.h"

namespace {

time_t host_seconds() { return ::time(nullptr); }
void host_now(struct timeval* tv) { gettimeofday(tv, nullptr); }

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kSecondsPerDay = 86400;

void stamp_counter(const raw_frame_t& f, convert_state_t& s, const frame_clock_t& clock, modes_message_t* out) {
    const uint64_t t = get_be48(f.decoded);
    if (s.counter_base == 0 || t < s.counter_base) {
        // First frame of the connection, or the receiver restarted.
        s.counter_base = t;
        s.day_second_base = clock.host_seconds() % kSecondsPerDay;
    }
    const uint64_t e = t - s.counter_base;
    out->ts_sod = static_cast<uint32_t>((static_cast<uint64_t>(s.day_second_base) + e / 12000000) % kSecondsPerDay);
    out->ts_nsec = static_cast<uint32_t>(static_cast<double>(e % 12000000) * 83.333333333 + 0.5);
    out->ts_type = s.child_source ? TS_TYPE_CHILD_12MHZ : TS_TYPE_BEAST_12MHZ;
}

void stamp_host(const frame_clock_t& clock, modes_message_t* out) {
    struct timeval tv;
    clock.host_now(&tv);
    out->ts_sod = static_cast<uint32_t>(tv.tv_sec % kSecondsPerDay);
    out->ts_nsec = static_cast<uint32_t>(tv.tv_usec) * 1000;
    out->ts_type = TS_TYPE_LOCAL;
}

// Radarcape: 18 bits of GPS second of day, 30 bits of nanoseconds. Until a
// status frame says the receiver already applies it, the UTC offset (and one
// further second) is taken off here.
void stamp_gps(const raw_frame_t& f, const convert_state_t& s, modes_message_t* out) {
    const uint8_t* b = f.decoded;
    const int64_t sod = static_cast<int64_t>(b[0]) << 10 | b[1] << 2 | b[2] >> 6;
    const int64_t ns = static_cast<int64_t>(b[2] & 0x3F) << 24 | static_cast<int64_t>(get_be24(b + 3));
    int64_t v = sod * kNsPerSecond + ns;
    if (s.status_bit3 <= 0) {
        v -= s.utc_offset * kNsPerSecond;
        if (s.status_bit7 <= 0) v -= kNsPerSecond;
    }
    // 18 bits reach past one day, and the offset may be anything: keep the
    // second of day within 0..86399.
    const int64_t day = kSecondsPerDay * kNsPerSecond;
    v %= day;
    if (v < 0) v += day;
    out->ts_sod = static_cast<uint32_t>(v / kNsPerSecond);
    out->ts_nsec = static_cast<uint32_t>(v % kNsPerSecond);
    out->ts_type = TS_TYPE_GPS;
}

}  // namespace

frame_clock_t default_frame_clock() {
    frame_clock_t c;
    c.host_seconds = host_seconds;
    c.host_now = host_now;
    c.program_now = clock_now_tv;
    return c;
}

int convert_beast_frame(raw_frame_t& f, convert_state_t& s, const frame_clock_t& clock, modes_message_t* out) {
    if (f.type == '4') {
        const uint8_t st = f.decoded[9];
        s.status_bit7 = st ? (st & 0x80) : 0;
        s.status_bit3 = st ? (st & 0x08) : 0;
        return 1;
    }
    if (f.type != '2' && f.type != '3') return 1;

    // A frame without a timestamp, or with the host clock forced, never
    // takes the counter path: its timestamp bytes hold nothing.
    if (f.no_timestamp)
        stamp_host(clock, out);
    else if (f.counter)
        stamp_counter(f, s, clock, out);
    else
        stamp_gps(f, s, out);

    struct timeval now = s.read_time;
    if (!s.read_time_set) clock.program_now(&now);
    out->rx_sec = static_cast<int32_t>(now.tv_sec);
    out->rx_usec = static_cast<int32_t>(now.tv_usec);
    out->signal = f.decoded[6];

    const frame_verdict v = modes_accept_frame(f.decoded + raw_frame_t::kMessageOffset, f.message_length(),
                                               s.crc_check, out);
    if (v == frame_verdict::kept) return 0;
    ++s.verdicts[static_cast<int>(v)];
    return 1;
}

int avr_line(const raw_frame_t& f, char* out, size_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    const int n = f.message_length();
    const size_t need = 1 + (f.no_timestamp ? 0 : 12) + 2 * static_cast<size_t>(n > 0 ? n : 0) + 2;
    if (n < 0 || need > size) return 0;
    size_t k = 0;
    auto put_hex = [&](uint8_t b) {
        out[k++] = kHex[b >> 4];
        out[k++] = kHex[b & 15];
    };
    if (f.no_timestamp) {
        out[k++] = '*';
    } else {
        out[k++] = '@';
        for (int i = 0; i < 6; ++i) put_hex(f.decoded[i]);
    }
    for (int i = 0; i < n; ++i) put_hex(f.message()[i]);
    out[k++] = ';';
    out[k++] = '\n';
    return static_cast<int>(k);
}

void hide_beast_timestamp(uint8_t* escaped, int len, uint8_t random_byte) {
    int pos = 2;
    for (int i = 0; i < 6 && pos < len; ++i) {
        if (escaped[pos] == kBeastEscape) {
            pos += 2;  // a doubled 0x1A stays as it is
            continue;
        }
        if (i >= 3) escaped[pos] = 0;
        ++pos;
    }
    if (pos < len && escaped[pos] != kBeastEscape)
        escaped[pos] = random_byte == kBeastEscape ? 0xE5 : random_byte;
}
