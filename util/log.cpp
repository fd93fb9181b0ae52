#include "util/log.h"

#include <pthread.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

const char* const kLevelText[] = {"INFO", "DEBUG", "WARN", "ERROR", "EMERG"};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
std::ostream* g_out = &std::cout;
std::ostream* g_err = &std::cerr;

// Turns cancellation off for the lifetime of the object, so that a thread
// being stopped never dies holding the log lock or half a line.
class NoCancel {
public:
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~NoCancel() {
        int ignored;
        pthread_setcancelstate(old_, &ignored);
    }
    NoCancel(const NoCancel&) = delete;
    NoCancel& operator=(const NoCancel&) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
};

// The system's text for `code`, or null when it has none.
const char* error_text(int code, char* buf, size_t size) {
    const char* t = strerror_r(code, buf, size);
    if (!t || std::strncmp(t, "Unknown error", 13) == 0) return nullptr;
    return t;
}

void write_line(unsigned level, const char* module, const char* text, bool with_code,
                int code, const char* code_text) {
    if (level > LOG_EMERG) level = LOG_EMERG;
    {
        NoCancel nc;
        pthread_mutex_lock(&g_lock);
        std::ostream& os = level >= LOG_ERROR ? *g_err : *g_out;
        os << '[' << kLevelText[level] << ']';
        if (module) os << " [" << module << ']';
        os << ' ' << text;
        if (with_code) {
            if (code_text)
                os << ": " << code_text << " (" << code << ')';
            else
                os << ": Unknown error (" << code << ')';
        }
        os << '\n';
        os.flush();
        pthread_mutex_unlock(&g_lock);
    }
    if (level == LOG_EMERG) {
        int ignored;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
        LOG_flush();
        abort();
    }
}

void vwrite(unsigned level, const char* module, bool with_code, int code, const char* fmt,
            va_list ap) {
    char msg[LOG_BUFFER_SIZE];
    vsnprintf(msg, sizeof msg, fmt, ap);
    char buf[100];
    const char* ct = with_code ? error_text(code, buf, sizeof buf) : nullptr;
    write_line(level, module, msg, with_code, code, ct);
}

}  // namespace

void LOG_write(unsigned level, const char* module, const char* text) {
    write_line(level, module, text ? text : "", false, 0, nullptr);
}

void LOG_printf(unsigned level, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vwrite(level, module, false, 0, fmt, ap);
    va_end(ap);
}

void LOG_errno(unsigned level, const char* module, const char* fmt, ...) {
    int code = errno;
    va_list ap;
    va_start(ap, fmt);
    vwrite(level, module, true, code, fmt, ap);
    va_end(ap);
}

void LOG_perror(unsigned level, const char* module, const char* fmt, ...) {
    int code = errno;
    va_list ap;
    va_start(ap, fmt);
    vwrite(level, module, true, code, fmt, ap);
    va_end(ap);
}

void LOG_error(unsigned level, int code, const char* module, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vwrite(level, module, true, code, fmt, ap);
    va_end(ap);
}

void LOG_flush() {
    NoCancel nc;
    pthread_mutex_lock(&g_lock);
    g_out->flush();
    g_err->flush();
    pthread_mutex_unlock(&g_lock);
}

void LOG_setStreams(std::ostream& out, std::ostream& err) {
    NoCancel nc;
    pthread_mutex_lock(&g_lock);
    g_out = &out;
    g_err = &err;
    pthread_mutex_unlock(&g_lock);
}

void LOG_assertFailed(const char* expr, const char* file, int line) {
    const char* base = std::strrchr(file, '/');
    LOG_printf(LOG_EMERG, nullptr, "Assertion failed: %s (%s:%d)", expr, base ? base + 1 : file,
               line);
    abort();  // not reached: EMERG aborts
}
