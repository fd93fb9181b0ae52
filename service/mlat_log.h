// Lines that an outage of the MLAT server makes the MLAT thread repeat on
// every pass (one connection attempt a second) are summed rather than
// written each time: the first of a run of identical lines is printed, the
// identical ones after it are only counted, and at most once a minute the
// count is printed as one line, "<line>: <n> more in the last <s> s". A
// different line, or the end of the outage (end()), prints the count held
// so far first, so that no attempt goes unaccounted.
#pragma once

#include <cstdint>
#include <string>

class cRepeatedLine {
public:
    static constexpr int64_t kIntervalS = 60;

    // Prints the formatted line or counts it; `now` in seconds of a
    // monotonic clock. A trailing newline of the format is the line's end.
    void print(int64_t now, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // Prints the count held and forgets the line: the next one is printed
    // whatever it says.
    void end(int64_t now);

private:
    void print_held(int64_t now);

    std::string line_;  // the line of the run, without its newline
    bool have_ = false;
    int64_t since_ = 0;  // when the line, or its last count, was printed
    unsigned held_ = 0;  // identical lines since then, not printed
};
