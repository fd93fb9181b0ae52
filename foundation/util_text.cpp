// Text helpers of util: fast decimal parsing, Base64, hexadecimal digits, the
// in-place splitter, the bounded copy, UTF-8 checking and printable text.
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/util.h"

namespace util {

namespace {

const float kPow10f[8] = {1.0f, 10.0f, 100.0f, 1000.0f, 10000.0f, 100000.0f, 1000000.0f, 10000000.0f};
const double kPow10d[8] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0, 10000000.0};

struct decimal_t {
    uint64_t value = 0;   // accumulated modulo 2^64; callers keep their width
    int fraction = 0;     // fraction digits folded into value (0..7)
    bool negative = false;
    bool has_point = false;
};

// Unsigned accumulation: the wrap the parsers promise, without the undefined
// behaviour of a signed overflow. Bytes are taken unsigned, as on the board.
decimal_t scan_decimal(const char* text) {
    decimal_t d;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    if (*p == '-') {
        d.negative = true;
        ++p;
    } else if (*p == '+') {
        ++p;
    }
    for (; *p && *p != '.'; ++p) d.value = d.value * 10u + static_cast<uint64_t>(*p - 48u);
    if (*p == '.') {
        d.has_point = true;
        ++p;
        for (; *p && d.fraction < 7; ++p, ++d.fraction) d.value = d.value * 10u + static_cast<uint64_t>(*p - 48u);
    }
    return d;
}

// Two's complement reinterpretation, well defined for every input.
int32_t as_int32(uint32_t u) { return u <= 0x7fffffffu ? static_cast<int32_t>(u) : -static_cast<int32_t>(~u) - 1; }
int64_t as_int64(uint64_t u) {
    return u <= 0x7fffffffffffffffull ? static_cast<int64_t>(u) : -static_cast<int64_t>(~u) - 1;
}

}  // namespace

float atof_fast(const char* text) {
    decimal_t d = scan_decimal(text);
    float v = static_cast<float>(as_int32(static_cast<uint32_t>(d.value)));
    if (d.has_point) v = v / kPow10f[d.fraction];
    return d.negative ? -v : v;
}

double atod_fast(const char* text) {
    decimal_t d = scan_decimal(text);
    double v = static_cast<double>(as_int64(d.value));
    if (d.has_point) v = v / kPow10d[d.fraction];
    return d.negative ? -v : v;
}

bool finite_float(const char* text, float* out) {
    if (text == nullptr) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    // The digits atof_fast folds in, held back once past its 32 bits so
    // that this count cannot wrap itself.
    uint64_t folded = 0;
    auto fold = [&folded](unsigned char c) {
        if (folded <= 0x7fffffffu) folded = folded * 10u + static_cast<uint64_t>(c - '0');
    };
    bool any = false;
    if (*p == '-' || *p == '+') ++p;
    for (; digit(*p); ++p, any = true) fold(*p);
    if (*p == '.') {
        ++p;
        for (int fraction = 0; digit(*p); ++p, ++fraction, any = true)
            if (fraction < 7) fold(*p);
    }
    if (!any) return false;
    if (*p == 0) {
        // atof_fast wraps where its 32 bits end, into a value of the
        // wrong size or sign.
        if (folded > 0x7fffffffu) return false;
        *out = atof_fast(text);
        return true;
    }
    if (*p != 'e' && *p != 'E') return false;
    ++p;
    if (*p == '-' || *p == '+') ++p;
    if (!digit(*p)) return false;
    while (digit(*p)) ++p;
    if (*p != 0) return false;
    const double v = std::strtod(text, nullptr);
    // Beyond FLT_MAX the conversion to float is undefined; NaN fails too.
    if (!(v >= -FLT_MAX && v <= FLT_MAX)) return false;
    *out = static_cast<float>(v);
    return true;
}

std::string base64_encode(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                     static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

int hex_value(char c) {
    unsigned u = static_cast<unsigned char>(c);
    return static_cast<int>((u > '9' ? u - 55u : u - 48u) & 0xffu);
}

int split(char* text, char** parts, char delim, int max) {
    if (text == nullptr) return 0;
    // parts[] has max + 1 entries; below 1 there is no room for a part.
    if (max < 1) {
        if (max == 0) parts[0] = nullptr;
        return 0;
    }
    parts[0] = text;
    int count = 1;
    for (char* p = text; *p && count < max; ++p) {
        if (*p == delim) {
            *p = '\0';
            parts[count++] = p + 1;
        }
    }
    parts[count] = nullptr;
    return count;
}

char* safe_strncpy(char* dst, const char* src, size_t size) {
    if (size == 0) return dst;
    std::strncpy(dst, src, size);
    dst[size - 1] = '\0';
    return dst;
}

namespace {

// The length of the UTF-8 sequence that `text` begins when its bytes there
// (`left` at most, maybe fewer than the sequence needs) are ones such a
// sequence may begin with; 0 when no sequence begins so.
size_t utf8_begun(const unsigned char* text, size_t left) {
    if (left == 0) return 0;
    const unsigned char c = text[0];
    if (c < 0x80) return 1;
    size_t n;
    // The second byte's range rules out overlong forms (E0, F0), the
    // surrogates (ED) and code points past U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (left >= 2 && (text[1] < lo || text[1] > hi)) return 0;
    for (size_t i = 2; i < n && i < left; ++i) {
        if (text[i] < 0x80 || text[i] > 0xBF) return 0;
    }
    return n;
}

}  // namespace

size_t utf8_sequence(const unsigned char* text, size_t left) {
    const size_t n = utf8_begun(text, left);
    return n <= left ? n : 0;
}

size_t utf8_unfinished(const unsigned char* text, size_t length) {
    // A sequence is at most four bytes long, so one cut short began in the
    // last three, at the first byte from the end that is no continuation.
    for (size_t back = 1; back <= 3 && back <= length; ++back) {
        const unsigned char c = text[length - back];
        if (c < 0x80 || c > 0xBF) return utf8_begun(text + length - back, back) > back ? back : 0;
    }
    return 0;
}

namespace {

// `text` with each byte that is not part of UTF-8 text as `replacement`.
std::string replace_non_utf8(const std::string& text, const char* replacement) {
    std::string out;
    out.reserve(text.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence(p + i, text.size() - i);
        if (n == 0) {
            out += replacement;
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace

std::string utf8_text(const std::string& text) { return replace_non_utf8(text, "\xEF\xBF\xBD"); }

size_t control_sequence(const unsigned char* text, size_t left) {
    if (left == 0) return 0;
    if (text[0] < 0x20 || text[0] == 0x7F) return 1;
    if (text[0] == 0xC2 && left >= 2 && text[1] >= 0x80 && text[1] <= 0x9F) return 2;
    return 0;
}

size_t byte_control(const std::string& text, size_t at) {
    if (at >= text.size()) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = control_sequence(p + at, text.size() - at);
    if (n != 0 || p[at] < 0x80 || p[at] > 0x9F) return n;
    // A sequence holding this byte began at most three bytes before it. A
    // byte that begins a sequence is never part of an earlier one, so the
    // sequences found from here are those a reader from the start finds.
    for (size_t back = 1; back <= 3 && back <= at; ++back) {
        if (utf8_sequence(p + at - back, text.size() - at + back) > back) return 0;
    }
    return 1;
}

namespace {

// `text` with each control character that `control` (the control's
// length at a position, 0 for none) finds as one `with`.
template <typename Control>
std::string replace_each(const std::string& text, char with, Control control) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = control(i);
        if (n == 0) {
            out += text[i++];
        } else {
            out += with;
            i += n;
        }
    }
    return out;
}

}  // namespace

std::string replace_controls(const std::string& text, char with, bool keep_tab) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    return replace_each(text, with, [&](size_t i) {
        return keep_tab && p[i] == '\t' ? 0 : control_sequence(p + i, text.size() - i);
    });
}

std::string replace_byte_controls(const std::string& text, char with) {
    return replace_each(text, with, [&](size_t i) { return byte_control(text, i); });
}

// A control character is never part of a longer UTF-8 sequence, and a C1
// one is a whole sequence of its own: replacing the controls first leaves
// every other sequence as it was for the UTF-8 check.
std::string printable_text(const std::string& text, bool keep_tab) {
    return replace_non_utf8(replace_controls(text, '?', keep_tab), "?");
}

std::string printable_text(const char* text) { return text != nullptr ? printable_text(std::string(text)) : ""; }

std::string printable_ascii(const std::string& text) {
    std::string out = text;
    for (char& ch : out) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F) ch = '?';
    }
    return out;
}

}  // namespace util
