/*
 * The tv_ functions combine timeval pairs part by part, then normalise them with carry_once. Each
 * works into a local result before writing out, so out may be the same object as a or b.
 * tv_diff_cs and format_offset first fold a pair into one signed total.
 */
#include "foundation/time_values.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace {

// Parts within +-999999 sum to at most +-1999998, so one carry brings the microseconds back into
// range.
void carry_once(struct timeval* t) {
    if (t->tv_usec > 999999) {
        t->tv_usec -= 1000000;
        t->tv_sec += 1;
    } else if (t->tv_usec < -999999) {
        t->tv_usec += 1000000;
        t->tv_sec -= 1;
    }
}

}  // namespace

struct timeval* tv_add(struct timeval* out, const struct timeval* a, const struct timeval* b) {
    struct timeval r;
    r.tv_sec = a->tv_sec + b->tv_sec;
    r.tv_usec = a->tv_usec + b->tv_usec;
    carry_once(&r);
    *out = r;
    return out;
}

struct timeval* tv_sub(struct timeval* out, const struct timeval* a, const struct timeval* b) {
    struct timeval r;
    r.tv_sec = a->tv_sec - b->tv_sec;
    r.tv_usec = a->tv_usec - b->tv_usec;
    carry_once(&r);
    *out = r;
    return out;
}

struct timeval* tv_from_double(struct timeval* out, double d) {
    // Rounds toward zero, so both parts share d's sign: -1.25 gives -1 s and -250000 us.
    double whole = d < 0 ? std::ceil(d) : std::floor(d);
    out->tv_sec = static_cast<time_t>(whole);
    out->tv_usec = static_cast<suseconds_t>((d - whole) * 1000000.0);
    return out;
}

bool tv_less(const struct timeval* a, const struct timeval* b) {
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec < b->tv_usec);
}

bool tv_greater(const struct timeval* a, const struct timeval* b) {
    return a->tv_sec > b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec > b->tv_usec);
}

uint32_t tv_diff_cs(const struct timeval* a, const struct timeval* b) {
    // Orders the pair first, so the result is the distance either way round.
    const struct timeval* hi = tv_less(a, b) ? b : a;
    const struct timeval* lo = hi == b ? a : b;
    int64_t ds = static_cast<int64_t>(hi->tv_sec) - lo->tv_sec;
    int64_t du = static_cast<int64_t>(hi->tv_usec) - lo->tv_usec;
    // 2.0 s minus 1.5 s: 1 * 100 + (-500000 / 10000) = 50 hundredths.
    return static_cast<uint32_t>(ds * 100 + du / 10000);
}

struct timeval* tv_add_us(struct timeval* out, const struct timeval* a, uint32_t n) {
    struct timeval r;
    r.tv_sec = a->tv_sec + static_cast<time_t>(n / 1000000u);
    // n % 1000000 is at most 999999, so a single carry still suffices.
    r.tv_usec = a->tv_usec + static_cast<suseconds_t>(n % 1000000u);
    carry_once(&r);
    *out = r;
    return out;
}

std::string format_offset(const struct timeval& tv) {
    // Microseconds of either sign are folded into one signed total: {-1, 500000} is -500000, shown
    // as "-0.5000".
    int64_t m = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    char sign = m < 0 ? '-' : '+';
    // The magnitude is taken unsigned, so even the most negative total negates without overflow.
    uint64_t mag = m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%c%" PRIu64 ".%04" PRIu64, sign, mag / 1000000, mag % 1000000 / 100);
    return buf;
}
