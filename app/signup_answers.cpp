// Reading and checking the wizard's answers.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/signup_wizard.h"
#include "foundation/util.h"

namespace {

FILE* g_in = nullptr;
FILE* g_out = nullptr;

bool is_trimmed(unsigned char c) { return c <= 32; }

// A control character inside an answer would end up inside a value of the
// configuration file: a CR or LF there splits its line, and the writer
// drops such a value (and with it the old one) rather than corrupt the
// file.
bool is_control(unsigned char c) { return c < 32 || c == 127; }

const char* skip_blanks(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    return text;
}

}  // namespace

void signup_set_streams(FILE* in, FILE* out) {
    g_in = in;
    g_out = out;
}

FILE* signup_in() { return g_in != nullptr ? g_in : stdin; }
FILE* signup_out() { return g_out != nullptr ? g_out : stdout; }

int read_answer_n(char* buffer, size_t size, const char* def) {
    if (buffer == nullptr || size == 0) return kAnswerRefused;
    FILE* in = signup_in();
    size_t n = 0;
    bool began = false, too_long = false, bad = false;
    for (;;) {
        int c = std::getc(in);
        if (c == EOF) break;
        began = true;
        if (c == '\n') break;
        // The configuration reader ends a quoted value at '"'; a NUL would
        // silently shorten the answer.
        if (c == '"' || c == 0) bad = true;
        if (n + 1 < size)
            buffer[n++] = static_cast<char>(c);
        else if (!is_trimmed(static_cast<unsigned char>(c)))
            too_long = true;
    }
    buffer[n] = '\0';
    if (!began) return kAnswerEnd;
    while (n > 0 && is_trimmed(static_cast<unsigned char>(buffer[n - 1]))) buffer[--n] = '\0';
    for (size_t i = 0; i < n; ++i)
        if (is_control(static_cast<unsigned char>(buffer[i]))) bad = true;
    if (too_long || bad) return kAnswerRefused;
    if (n > 0) return 0;
    if (def == nullptr) return kAnswerEmpty;
    util::safe_strncpy(buffer, def, size);
    return 0;
}

int read_answer(char* buffer, const char* def) { return read_answer_n(buffer, 10, def); }

int signup_email_valid(const char* text) {
    if (text == nullptr) return 0;
    const char* at = std::strchr(text, '@');
    if (at == nullptr || at == text || std::strchr(at + 1, '@') != nullptr) return 0;
    return std::strlen(at + 1) > 2 ? 1 : 0;
}

bool signup_parse_integer(const char* text, long min, long max, long* out) {
    const char* p = skip_blanks(text);
    const char* digits = (*p == '-' || *p == '+') ? p + 1 : p;
    if (*digits < '0' || *digits > '9') return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || v < min || v > max) return false;
    *out = v;
    return true;
}

bool signup_parse_decimal(const char* text, float* out) {
    const char* p = skip_blanks(text);
    const char* start = p;
    if (*p == '-' || *p == '+') ++p;
    // The fast parser folds the integer digits and up to 7 fraction digits
    // into 32 bits: a larger total would wrap into a plausible value.
    uint64_t value = 0;
    int digits = 0, fraction = 0;
    bool point = false;
    for (; *p; ++p) {
        if (*p == '.') {
            if (point) return false;
            point = true;
            continue;
        }
        if (*p < '0' || *p > '9') return false;
        ++digits;
        if (point && fraction++ >= 7) continue;
        value = value * 10u + static_cast<unsigned>(*p - '0');
        if (value > 0x7fffffffu) return false;
    }
    if (digits == 0) return false;
    *out = util::atof_fast(start);
    return true;
}
