#include "pipeline/text_format.h"

#include <cmath>
#include <cstdio>

namespace {

// Two digits at a time: half the divisions of one at a time.
const char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal digits of v, at least `width` of them (zeros in front), written
// backwards so that they end just before `end`; the first one is returned.
// Room for 10 digits plus the padding must be there.
char* decimal_before(char* end, uint32_t v, int width) {
    char* p = end;
    while (v >= 100) {
        const uint32_t r = v % 100;
        v /= 100;
        p -= 2;
        std::memcpy(p, kPairs + 2 * r, 2);
    }
    if (v >= 10) {
        p -= 2;
        std::memcpy(p, kPairs + 2 * v, 2);
    } else {
        *--p = char('0' + v);
    }
    while (end - p < width) *--p = '0';
    return p;
}

constexpr int kMaxWidth = 16;

int clamp_width(int width) { return width < kMaxWidth ? width : kMaxWidth; }

}  // namespace

text_line& text_line::raw_cut(const char* s, size_t l) {
    const size_t room = kCapacity - n_;
    std::memcpy(buf_ + n_, s, l < room ? l : room);
    n_ += l < room ? l : room;
    return *this;
}

text_line& text_line::u32(uint32_t v) { return u32_pad(v, 0); }

text_line& text_line::i32(int32_t v) {
    if (v < 0) {
        ch('-');
        return u32(0u - static_cast<uint32_t>(v));
    }
    return u32(static_cast<uint32_t>(v));
}

text_line& text_line::u32_pad(uint32_t v, int width) {
    width = clamp_width(width);
    const int digits = v < 10 ? 1 : v < 100 ? 2 : v < 1000 ? 3 : v < 10000 ? 4 : v < 100000 ? 5
                     : v < 1000000 ? 6 : v < 10000000 ? 7 : v < 100000000 ? 8 : v < 1000000000 ? 9 : 10;
    const size_t len = static_cast<size_t>(digits > width ? digits : width);
    if (len <= kCapacity - n_) {
        // Straight into place: the common case, with room to spare.
        decimal_before(buf_ + n_ + len, v, width);
        n_ += len;
        return *this;
    }
    char tmp[kMaxWidth];
    char* end = tmp + sizeof tmp;
    const char* p = decimal_before(end, v, width);
    return raw(p, static_cast<size_t>(end - p));
}

text_line& text_line::hex(uint32_t v, int width, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[kMaxWidth];
    char* end = tmp + sizeof tmp;
    char* p = end;
    do {
        *--p = digits[v & 15];
        v >>= 4;
    } while (v);
    for (const int w = clamp_width(width); end - p < w;) *--p = '0';
    return raw(p, static_cast<size_t>(end - p));
}

text_line& text_line::printf_fixed(double v, int decimals) {
    char tmp[400];  // the longest double at 9 decimals
    const int l = std::snprintf(tmp, sizeof tmp, "%.*f", decimals, v);
    return raw(tmp, l > 0 ? (size_t(l) < sizeof tmp ? size_t(l) : sizeof tmp - 1) : 0);
}

text_line& text_line::fixed(double v, int decimals) {
    static const double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    if (decimals < 0 || decimals > 9) return printf_fixed(v, decimals);
    const double scaled = std::fabs(v) * kScale[decimals];
    const double whole = std::floor(scaled);
    const double frac = scaled - whole;
    // The scaled product is off the exact one by at most half a unit in its
    // last place, below 5e-7 while it stays under 2^32; only a value that
    // close to a tie could round differently from printf, which rounds the
    // exact binary value. Leave those, larger products, infinities and NaN
    // to printf.
    if (!(scaled < 4294967295.0) || std::fabs(frac - 0.5) < 1e-6) return printf_fixed(v, decimals);
    const uint32_t units = static_cast<uint32_t>(whole) + (frac > 0.5 ? 1 : 0);
    const uint32_t pow10 = static_cast<uint32_t>(kScale[decimals]);
    const uint32_t ip = units / pow10, fp = units % pow10;
    // Sign, up to 10 digits in all, the point.
    char tmp[24];
    char* end = tmp + sizeof tmp;
    char* p = end;
    if (decimals > 0) {
        p = decimal_before(p, fp, decimals);
        *--p = '.';
    }
    p = decimal_before(p, ip, 0);
    // printf keeps the sign of a negative value that rounds to zero.
    if (std::signbit(v)) *--p = '-';
    return raw(p, static_cast<size_t>(end - p));
}
