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

int decimal_digits(uint32_t v) {
    static const uint32_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    // v | 1 has as many digits as v (a power of ten is even), and at least one.
    const uint32_t w = v | 1;
    const int t = ((32 - __builtin_clz(w)) * 1233) >> 12;  // 1233 / 4096: about log10(2)
    return t + 1 - (w < kPow10[t] ? 1 : 0);
}

int hex_digits(uint32_t v) { return (32 - __builtin_clz(v | 1) + 3) / 4; }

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

// Numbers are written straight into place when they fit (the common case),
// else through a scratch buffer and cut like any other text.
text_line& text_line::u32_pad(uint32_t v, int width) {
    width = clamp_width(width);
    const int digits = decimal_digits(v);
    const size_t len = static_cast<size_t>(digits > width ? digits : width);
    if (len <= kCapacity - n_) {
        decimal_before(buf_ + n_ + len, v, width);
        n_ += len;
        return *this;
    }
    char tmp[kMaxWidth];
    char* end = tmp + sizeof tmp;
    const char* p = decimal_before(end, v, width);
    return raw_cut(p, static_cast<size_t>(end - p));
}

text_line& text_line::hex(uint32_t v, int width, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    width = clamp_width(width);
    const int n = hex_digits(v);
    const size_t len = static_cast<size_t>(n > width ? n : width);
    char tmp[kMaxWidth];
    const bool fits = len <= kCapacity - n_;
    char* end = fits ? buf_ + n_ + len : tmp + sizeof tmp;
    char* p = end;
    do {
        *--p = digits[v & 15];
        v >>= 4;
    } while (v);
    while (end - p < width) *--p = '0';
    if (!fits) return raw_cut(p, static_cast<size_t>(end - p));
    n_ += len;
    return *this;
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
    // The scaled product is off the exact one by at most half a unit in its
    // last place, below 5e-7 while it stays under 2^32; only a value that
    // close to a tie could round differently from printf, which rounds the
    // exact binary value. Leave those, larger products, infinities and NaN
    // to printf.
    if (!(scaled < 4294967295.0)) return printf_fixed(v, decimals);
    const uint32_t whole = static_cast<uint32_t>(scaled);  // the floor: not negative
    const double frac = scaled - whole;
    if (std::fabs(frac - 0.5) < 1e-6) return printf_fixed(v, decimals);
    const uint32_t units = whole + (frac > 0.5 ? 1 : 0);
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
