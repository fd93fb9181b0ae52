/*
 * Formats each line into a fixed stack buffer and compares it with the line held. A repeat is only
 * counted. A new line first flushes the held count, then prints and becomes the line held.
 */
#include "service/mlat_log.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Room for the longest line the MLAT thread sums: a host name of 127
// characters inside a fixed text.
constexpr size_t kLineSize = 320;

}  // namespace

void cRepeatedLine::print(int64_t now, const char* fmt, ...) {
    char text[kLineSize];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    size_t length = n < 0 ? 0 : static_cast<size_t>(n);
    // vsnprintf returns the length it wanted, not the length it wrote: a 400-character line gives
    // n 400 and is cut to the 319 that fit.
    if (length >= sizeof text) length = sizeof text - 1;
    if (length > 0 && text[length - 1] == '\n') --length;
    const std::string line(text, length);

    if (have_ && line == line_) {
        ++held_;
        if (now - since_ >= kIntervalS) {
            print_held(now);
            // Moving since_ makes the next summary span only the repeats after this one.
            since_ = now;
        }
        return;
    }
    print_held(now);
    std::printf("%s\n", line.c_str());
    line_ = line;
    have_ = true;
    since_ = now;
}

void cRepeatedLine::end(int64_t now) {
    print_held(now);
    have_ = false;
    line_.clear();
}

void cRepeatedLine::print_held(int64_t now) {
    if (held_ == 0) return;
    std::printf("%s: %u more in the last %lld s\n", line_.c_str(), held_, static_cast<long long>(now - since_));
    held_ = 0;
}
