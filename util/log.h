// The library's one log writer: single lines on two host-supplied streams.
// Safe from any library thread, including threads that may be cancelled.
#pragma once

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

[[noreturn]] void LOG_assertFailed(const char* expr, const char* file, int line);

// Contract checks stay on in every build type: a broken contract inside the
// host's process must stop it rather than corrupt the frame lists.
#define BRONTEL_ASSERT(expr) \
    ((expr) ? (void)0 : LOG_assertFailed(#expr, __FILE__, __LINE__))
// The same where the contract's own wording would not be safe to evaluate
// as written (it names a member of a pointer that may be null).
#define BRONTEL_ASSERT_AS(expr, text) \
    ((expr) ? (void)0 : LOG_assertFailed(text, __FILE__, __LINE__))
