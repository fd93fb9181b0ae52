#include "pipeline/text_format.h"

#include <cmath>
#include <cstdio>

text_line& text_line::u32(uint32_t v) { return u32_pad(v, 0); }

text_line& text_line::i32(int32_t v) {
    if (v < 0) {
        ch('-');
        return u32(0u - static_cast<uint32_t>(v));
    }
    return u32(static_cast<uint32_t>(v));
}

text_line& text_line::u32_pad(uint32_t v, int width) {
    char tmp[10];
    int i = 0;
    do {
        tmp[i++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (i < width) tmp[i++] = '0';
    while (i) ch(tmp[--i]);
    return *this;
}

text_line& text_line::hex(uint32_t v, int width, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[8];
    int i = 0;
    do {
        tmp[i++] = digits[v & 15];
        v >>= 4;
    } while (v);
    while (i < width) tmp[i++] = '0';
    while (i) ch(tmp[--i]);
    return *this;
}

text_line& text_line::fixed(double v, int decimals) {
    static const double kScale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
    if (decimals < 0 || decimals > 9 || !std::isfinite(v) || std::fabs(v) >= 1e9) {
        char tmp[64];
        int l = std::snprintf(tmp, sizeof tmp, "%.*f", decimals, v);
        return raw(tmp, l > 0 ? size_t(l) : 0);
    }
    double scaled = std::fabs(v) * kScale[decimals];
    double whole = std::floor(scaled);
    double frac = scaled - whole;
    // The scaled product carries a rounding error of about one part in
    // 1e16; only a value within that of a tie could round differently from
    // printf, which rounds the exact binary value. Leave those to printf.
    if (std::fabs(frac - 0.5) < 1e-6) {
        char tmp[64];
        int l = std::snprintf(tmp, sizeof tmp, "%.*f", decimals, v);
        return raw(tmp, l > 0 ? size_t(l) : 0);
    }
    uint64_t units = static_cast<uint64_t>(whole) + (frac > 0.5 ? 1 : 0);
    uint64_t pow10 = static_cast<uint64_t>(kScale[decimals]);
    uint64_t ip = units / pow10, fp = units % pow10;
    // printf keeps the sign of a negative value that rounds to zero.
    if (std::signbit(v)) ch('-');
    char tmp[24];
    int i = 0;
    do {
        tmp[i++] = char('0' + ip % 10);
        ip /= 10;
    } while (ip);
    while (i) ch(tmp[--i]);
    if (decimals > 0) {
        ch('.');
        for (int d = 0; d < decimals; ++d) {
            tmp[d] = char('0' + fp % 10);
            fp /= 10;
        }
        for (int d = decimals - 1; d >= 0; --d) ch(tmp[d]);
    }
    return *this;
}
