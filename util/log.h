// The library's one log writer: single lines on two host-supplied streams.
// Safe from any library thread, including threads that may be cancelled.
#pragma once

#include <cstdint>
#include <iosfwd>

enum {
    LOG_INFO = 0,
    LOG_DEBUG = 1,
    LOG_WARN = 2,
    LOG_ERROR = 3,
    LOG_EMERG = 4,  // written, both streams flushed, then abort()
};

// Longest formatted message, terminating zero included.
constexpr unsigned LOG_BUFFER_SIZE = 2048;

void LOG_write(unsigned level, const char* module, const char* text);
void LOG_printf(unsigned level, const char* module, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Appends the text of the current errno.
void LOG_errno(unsigned level, const char* module, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Same as LOG_errno; kept for callers that name it this way.
void LOG_perror(unsigned level, const char* module, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Appends the text of an explicit error code (pthread-style results).
void LOG_error(unsigned level, int code, const char* module, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void LOG_flush();

// The streams must outlive every later log call.
void LOG_setStreams(std::ostream& out, std::ostream& err);

// Lines that a peer can make the library repeat at any rate (a collector
// flooding control packets, or accepting and closing connections) are
// summed up: per call site, the first line of an interval is written and
// later ones are only counted, and the count is written as one line once
// the interval is over, "<the site's format>: <n> more in the last <s> s".
// A site is a static LOG_site_t at the call.
struct LOG_site_t {
    int64_t since_ms = -1;  // start of the current interval; -1: none yet
    unsigned held = 0;      // lines counted, not written, in it
    unsigned level = 0;
    const char* module = nullptr;
    const char* fmt = nullptr;
    LOG_site_t* next = nullptr;  // in the list of used sites
    bool listed = false;
};
void LOG_repeated(LOG_site_t* site, unsigned level, const char* module, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Writes the counts of every site whose interval is over; cheap when no
// line is held. Called by a thread that runs steadily (the RELAY thread),
// so that the count of a flood that stopped is still written.
void LOG_flushRepeated();
// The interval (ms, 60000 by default) and its clock (ms of a monotonic
// clock; null: the system's). Tests pin them.
void LOG_setRepeatInterval(int64_t ms);
void LOG_setRepeatClock(int64_t (*clock_ms)());
// Forgets every count and interval, as at start.
void LOG_resetRepeated();

[[noreturn]] void LOG_assertFailed(const char* expr, const char* file, int line);

// Contract checks stay on in every build type: a broken contract inside the
// host's process must stop it rather than corrupt the frame lists.
#define BRONTEL_ASSERT(expr) \
    ((expr) ? (void)0 : LOG_assertFailed(#expr, __FILE__, __LINE__))
// The same where the contract's own wording would not be safe to evaluate
// as written (it names a member of a pointer that may be null).
#define BRONTEL_ASSERT_AS(expr, text) \
    ((expr) ? (void)0 : LOG_assertFailed(text, __FILE__, __LINE__))
