#include "pipeline/beast_framing.h"

#include <cstring>

void raw_frame_t::clear() {
    std::memset(decoded, 0, sizeof decoded);
    decoded_count = 0;
    escaped_len = 0;
    type = 0;
    no_timestamp = false;
    counter = false;
    signal_present = false;
    avr_star = false;
}

int beast_frame_size(uint8_t type) {
    switch (type) {
    case '1': return 9;
    case '2': return 14;
    case '3':
    case '4': return 21;
    default: return 0;
    }
}

// --- Beast binary -----------------------------------------------------------

void beast_framer::reset() {
    st_ = state::hunt;
    expected_ = 0;
    f_.clear();
}

void beast_framer::begin(uint8_t type) {
    // Cleared at every start: a frame never inherits bytes of the one before.
    f_.clear();
    f_.escaped[0] = kBeastEscape;
    f_.escaped[1] = type;
    f_.escaped_len = 2;
    f_.type = static_cast<char>(type);
    f_.no_timestamp = force_local_time;
    f_.counter = counter_timestamps;
    expected_ = beast_frame_size(type);
    st_ = state::body;
}

// Appends one decoded byte; true once the frame is complete.
bool beast_framer::append(uint8_t b) {
    f_.decoded[f_.decoded_count++] = b;
    f_.escaped[f_.escaped_len++] = b;
    return f_.decoded_count == expected_;
}

bool beast_framer::push(uint8_t b) {
    switch (st_) {
    case state::hunt:
        if (b == kBeastEscape)
            st_ = state::type_wait;
        else
            ++resyncs;
        return false;
    case state::type_wait:
        if (beast_frame_size(b))
            begin(b);
        else
            st_ = state::hunt;
        return false;
    case state::body:
        if (b == kBeastEscape) {
            // The decoded byte counts now; its twin must follow at once.
            f_.decoded[f_.decoded_count++] = b;
            f_.escaped[f_.escaped_len++] = b;
            st_ = state::escape;
            return false;
        }
        if (append(b)) {
            st_ = state::hunt;
            return true;
        }
        return false;
    case state::escape:
        if (b == kBeastEscape) {
            f_.escaped[f_.escaped_len++] = b;
            if (f_.decoded_count == expected_) {
                st_ = state::hunt;
                return true;
            }
            st_ = state::body;
            return false;
        }
        ++drops[static_cast<int>(framing_drop::broken_escape)];
        if (beast_frame_size(b))
            begin(b);
        else
            reset();
        return false;
    }
    return false;
}

int beast_framer::feed(const uint8_t* p, int n, bool* complete) {
    *complete = false;
    int i = 0;
    while (i < n) {
        if (st_ == state::hunt) {
            // Everything up to the next escape byte is skipped; in a clean
            // stream it is the very next byte.
            if (p[i] == kBeastEscape) {
                ++i;
                st_ = state::type_wait;
                continue;
            }
            const void* e = std::memchr(p + i, kBeastEscape, static_cast<size_t>(n - i));
            const int at = e ? static_cast<int>(static_cast<const uint8_t*>(e) - p) : n;
            resyncs += static_cast<uint64_t>(at - i);
            i = at;
            if (i == n) break;
            ++i;
            st_ = state::type_wait;
        } else if (st_ == state::body) {
            // A run of plain body bytes goes in whole; an escape byte (and
            // the byte after it) takes the byte path.
            const int need = expected_ - f_.decoded_count;
            const int avail = n - i < need ? n - i : need;
            const void* e = std::memchr(p + i, kBeastEscape, static_cast<size_t>(avail));
            const int run = e ? static_cast<int>(static_cast<const uint8_t*>(e) - (p + i)) : avail;
            std::memcpy(f_.decoded + f_.decoded_count, p + i, static_cast<size_t>(run));
            std::memcpy(f_.escaped + f_.escaped_len, p + i, static_cast<size_t>(run));
            f_.decoded_count += run;
            f_.escaped_len += run;
            i += run;
            if (f_.decoded_count == expected_) {
                st_ = state::hunt;
                *complete = true;
                return i;
            }
            if (e && push(p[i++])) {
                *complete = true;
                return i;
            }
        } else if (st_ == state::type_wait && beast_frame_size(p[i])) {
            begin(p[i++]);
        } else if (push(p[i++])) {
            *complete = true;
            return i;
        }
    }
    return i;
}

// --- AVR text ---------------------------------------------------------------

namespace {

// Value of each byte as a hexadecimal digit, 0xFF for any other byte.
struct hex_table {
    uint8_t v[256];
    constexpr hex_table() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 0xFF;
        for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<uint8_t>(i);
        for (int i = 0; i < 6; ++i) {
            v['A' + i] = static_cast<uint8_t>(10 + i);
            v['a' + i] = static_cast<uint8_t>(10 + i);
        }
    }
};
constexpr hex_table kHex;

// Two digits as one 16-bit load gives them: the first byte is the low half
// of the load on a little-endian machine.
constexpr unsigned pair_index(uint8_t first, uint8_t second) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return static_cast<unsigned>(first) << 8 | second;
#else
    return static_cast<unsigned>(second) << 8 | first;
#endif
}

// Value of each pair of bytes as two hexadecimal digits, 0xFFFF for any pair
// that is not: one look-up per message byte instead of two. Only the rows of
// digit bytes are ever read, a few pages of the table.
struct hex_pair_table {
    uint16_t v[65536];
    constexpr hex_pair_table() : v() {
        for (unsigned i = 0; i < 65536; ++i) v[i] = 0xFFFF;
        for (unsigned a = 0; a < 256; ++a) {
            if (kHex.v[a] > 15) continue;
            for (unsigned b = 0; b < 256; ++b) {
                if (kHex.v[b] > 15) continue;
                v[pair_index(static_cast<uint8_t>(a), static_cast<uint8_t>(b))] =
                    static_cast<uint16_t>(kHex.v[a] << 4 | kHex.v[b]);
            }
        }
    }
};
constexpr hex_pair_table kHexPair;

int hex_digit(uint8_t b) { return kHex.v[b] == 0xFF ? -1 : kHex.v[b]; }

bool is_marker(uint8_t b) { return b == '*' || b == '@' || b == '#'; }
bool is_terminator(uint8_t b) { return b == ';' || b <= 13; }

}  // namespace

void avr_framer::reset() {
    in_frame_ = false;
    half_ = false;
    f_.clear();
}

void avr_framer::drop(framing_drop why) {
    ++drops[static_cast<int>(why)];
    in_frame_ = false;
    half_ = false;
}

bool avr_framer::begin(uint8_t marker) {
    // "#" frames keep the counter flag of the frames before them.
    const bool counter = f_.counter;
    f_.clear();
    f_.type = '2';
    f_.counter = counter;
    if (marker == '*') {
        f_.decoded_count = raw_frame_t::kMessageOffset;
        f_.no_timestamp = true;
        f_.avr_star = true;
    } else {
        f_.no_timestamp = force_local_time;
        if (marker == '@') f_.counter = !force_local_time;
        f_.signal_present = marker == '#';
    }
    in_frame_ = true;
    half_ = false;
    return false;
}

bool avr_framer::push(uint8_t b) {
    if (!in_frame_) {
        if (is_marker(b)) begin(b);
        return false;
    }
    if (is_terminator(b)) {
        in_frame_ = false;
        if (half_) {
            drop(framing_drop::odd_digits);
            return false;
        }
        if (f_.decoded_count <= raw_frame_t::kMessageOffset) {
            drop(framing_drop::empty);
            return false;
        }
        if (!f_.avr_star) f_.no_timestamp = force_local_time;
        return true;
    }
    if (is_marker(b)) {
        ++drops[static_cast<int>(framing_drop::interrupted)];
        return begin(b);
    }
    const int d = hex_digit(b);
    if (d < 0) {
        drop(framing_drop::bad_character);
        return false;
    }
    if (!half_) {
        if (f_.decoded_count > 20) {
            drop(framing_drop::too_long);
            return false;
        }
        f_.decoded[f_.decoded_count] = static_cast<uint8_t>(d << 4);
        half_ = true;
        return false;
    }
    f_.decoded[f_.decoded_count] = static_cast<uint8_t>(f_.decoded[f_.decoded_count] | d);
    f_.escaped[f_.escaped_len++] = f_.decoded[f_.decoded_count];
    ++f_.decoded_count;
    half_ = false;
    // Without a signal byte the message follows the timestamp directly.
    if (f_.decoded_count == 6 && !f_.signal_present) f_.decoded_count = raw_frame_t::kMessageOffset;
    return false;
}

int avr_framer::feed(const uint8_t* p, int n, bool* complete) {
    *complete = false;
    int i = 0;
    while (i < n) {
        // Whole pairs of digits inside a frame go in at once, up to the
        // 21-byte limit or, in a frame without a signal byte, up to the end
        // of the timestamp, after which the message moves one place on.
        // Anything else (markers, terminators, a half byte, a frame growing
        // too long) takes the byte path.
        while (in_frame_ && !half_) {
            const int count = f_.decoded_count;
            const bool to_signal = count < 6 && !f_.signal_present;
            const int room = (to_signal ? 6 : 21) - count;
            const int pairs = (n - i) / 2 < room ? (n - i) / 2 : room;
            if (pairs <= 0) break;
            const uint8_t* q = p + i;
            const uint8_t* const end = q + 2 * pairs;
            uint8_t* d = f_.decoded + count;
            uint8_t* e = f_.escaped + f_.escaped_len;
            while (q != end) {
                uint16_t two;
                std::memcpy(&two, q, sizeof two);
                const uint16_t pair = kHexPair.v[two];
                if (pair > 0xFF) break;
                const uint8_t v = static_cast<uint8_t>(pair);
                *d++ = v;
                *e++ = v;
                q += 2;
            }
            const int taken = static_cast<int>(q - (p + i)) / 2;
            i += 2 * taken;
            f_.decoded_count = count + taken;
            f_.escaped_len += taken;
            if (taken < pairs || !to_signal || f_.decoded_count != 6) break;
            f_.decoded_count = raw_frame_t::kMessageOffset;
        }
        if (i == n) break;
        if (push(p[i++])) {
            *complete = true;
            return i;
        }
    }
    return i;
}

// --- platform frames --------------------------------------------------------

bool platform_frame_decode(const uint8_t* escaped, int len, raw_frame_t& f) {
    f.clear();
    if (len < 2 || len > raw_frame_t::kEscapedCapacity || escaped[0] != kBeastEscape) return false;
    const int expected = beast_frame_size(escaped[1]);
    if (!expected) return false;
    f.type = static_cast<char>(escaped[1]);
    std::memcpy(f.escaped, escaped, static_cast<size_t>(len));
    f.escaped_len = len;
    for (int i = 2; i < len; ++i) {
        if (f.decoded_count == expected) return false;  // bytes beyond the frame
        const uint8_t b = escaped[i];
        if (b == kBeastEscape) {
            if (i + 1 >= len || escaped[i + 1] != kBeastEscape) return false;
            ++i;
        }
        f.decoded[f.decoded_count++] = b;
    }
    return f.decoded_count == expected;
}
