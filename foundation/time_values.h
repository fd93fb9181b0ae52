// Arithmetic on timeval pairs. A pair means tv_sec + tv_usec / 1e6; its
// microseconds lie within +-999999 and need not share the seconds' sign.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>

// out = a + b, seconds and microseconds apart, then one carry either way.
struct timeval* tv_add(struct timeval* out, const struct timeval* a, const struct timeval* b);
// out = a - b, with the same single carry.
struct timeval* tv_sub(struct timeval* out, const struct timeval* a, const struct timeval* b);
// Both parts take the sign of d; microseconds truncated toward zero.
struct timeval* tv_from_double(struct timeval* out, double d);
bool tv_less(const struct timeval* a, const struct timeval* b);
bool tv_greater(const struct timeval* a, const struct timeval* b);
// |a - b| in hundredths of a second.
uint32_t tv_diff_cs(const struct timeval* a, const struct timeval* b);
// out = a + n microseconds.
struct timeval* tv_add_us(struct timeval* out, const struct timeval* a, uint32_t n);

// The signed amount of seconds as "+1.5000" / "-0.0010" (ten-thousandths,
// truncated).
std::string format_offset(const struct timeval& tv);
