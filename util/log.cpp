/*
 * Writes single log lines, each prefixed by level and module. Lines go to an out stream, or to an
 * err stream for ERROR and above. One mutex serialises the lines, and thread cancellation is
 * disabled while it is held. LOG_EMERG lines flush both streams and abort the process. A second
 * mutex guards the call-site list used by LOG_repeated, which writes the first line of each
 * interval per site and counts later ones, and by LOG_flushRepeated, which writes those counts
 * once an interval ends. When both locks are needed, the repeat lock is taken first, then the line
 * lock.
 */
#include "util/log.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

namespace {

// Indexed by level; write_line clamps levels above LOG_EMERG so the index stays in range.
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
    // Compares the first 13 characters, the length of "Unknown error", so codes the system has no
    // text for get the generic wording from write_line.
    if (!t || std::strncmp(t, "Unknown error", 13) == 0) return nullptr;
    return t;
}

void write_line(unsigned level, const char* module, const char* text, bool with_code,
                int code, const char* code_text) {
    if (level > LOG_EMERG) level = LOG_EMERG;
    {
        // Cancellation is off while the lock is held, so a cancelled thread never leaves g_lock
        // locked or a line half written.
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
        // Cancellation stays off for good here, since the process is about to abort.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
        LOG_flush();
        abort();
    }
}

void vwrite(unsigned level, const char* module, bool with_code, int code, const char* fmt,
            va_list ap) {
    char msg[LOG_BUFFER_SIZE];
    // Longer messages are truncated to LOG_BUFFER_SIZE - 1 characters.
    vsnprintf(msg, sizeof msg, fmt, ap);
    char buf[100];
    const char* ct = with_code ? error_text(code, buf, sizeof buf) : nullptr;
    write_line(level, module, msg, with_code, code, ct);
}

// The summed sites: their list and counts, and the interval's settings.
pthread_mutex_t g_repeat_lock = PTHREAD_MUTEX_INITIALIZER;
LOG_site_t* g_sites = nullptr;
std::atomic<bool> g_any_held{false};
int64_t g_interval_ms = 60000;
// Set by LOG_setRepeatClock; when null, now_ms reads CLOCK_MONOTONIC.
int64_t (*g_clock_ms)() = nullptr;

int64_t now_ms() {
    if (g_clock_ms) return g_clock_ms();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// With g_repeat_lock held: the site's count as one line, when there is one.
void write_held(LOG_site_t* site, int64_t now) {
    if (site->held == 0) return;
    char msg[LOG_BUFFER_SIZE];
    // Uses the site's raw format string, not the arguments of any counted call.
    snprintf(msg, sizeof msg, "%s: %u more in the last %lld s", site->fmt, site->held,
             static_cast<long long>((now - site->since_ms) / 1000));
    write_line(site->level, site->module, msg, false, 0, nullptr);
    site->held = 0;
}

}  // namespace

// The site's level, module and format are fixed by its first call. Example with the default 60000
// ms: a line at 0 s is written, and lines at 10 s and 20 s make held 2. A line at 70 s first
// writes "<fmt>: 2 more in the last 70 s", then writes itself and starts a new interval at 70 s.
void LOG_repeated(LOG_site_t* site, unsigned level, const char* module, const char* fmt, ...) {
    NoCancel nc;
    pthread_mutex_lock(&g_repeat_lock);
    if (!site->listed) {
        site->level = level;
        site->module = module;
        site->fmt = fmt;
        site->next = g_sites;
        g_sites = site;
        site->listed = true;
    }
    const int64_t now = now_ms();
    // A since_ms of -1 makes the first call of a site, and the first call after LOG_resetRepeated,
    // always write.
    if (site->since_ms >= 0 && now - site->since_ms < g_interval_ms) {
        ++site->held;
        // Only a hint that lets LOG_flushRepeated skip the lock; that function recomputes it under
        // the lock.
        g_any_held.store(true, std::memory_order_relaxed);
        pthread_mutex_unlock(&g_repeat_lock);
        return;
    }
    write_held(site, now);
    site->since_ms = now;
    va_list ap;
    va_start(ap, fmt);
    vwrite(level, module, false, 0, fmt, ap);
    va_end(ap);
    pthread_mutex_unlock(&g_repeat_lock);
}

void LOG_flushRepeated() {
    if (!g_any_held.load(std::memory_order_relaxed)) return;
    NoCancel nc;
    pthread_mutex_lock(&g_repeat_lock);
    const int64_t now = now_ms();
    bool held = false;
    for (LOG_site_t* s = g_sites; s; s = s->next) {
        if (s->held > 0 && now - s->since_ms >= g_interval_ms) {
            write_held(s, now);
            // Restarts the interval at the summary, so a line arriving within the next interval is
            // counted, not written.
            s->since_ms = now;
        }
        held = held || s->held > 0;
    }
    // Cleared only when no site still holds a count.
    g_any_held.store(held, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_repeat_lock);
}

void LOG_setRepeatInterval(int64_t ms) {
    NoCancel nc;
    pthread_mutex_lock(&g_repeat_lock);
    g_interval_ms = ms;
    pthread_mutex_unlock(&g_repeat_lock);
}

void LOG_setRepeatClock(int64_t (*clock_ms)()) {
    NoCancel nc;
    pthread_mutex_lock(&g_repeat_lock);
    g_clock_ms = clock_ms;
    pthread_mutex_unlock(&g_repeat_lock);
}

void LOG_resetRepeated() {
    NoCancel nc;
    pthread_mutex_lock(&g_repeat_lock);
    // Sites stay in the list with their level, module and format.
    for (LOG_site_t* s = g_sites; s; s = s->next) {
        s->since_ms = -1;
        s->held = 0;
    }
    g_any_held.store(false, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_repeat_lock);
}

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
    // errno is read first, before any call below can change it.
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
    // Changed under g_lock so a line being written finishes on the old stream.
    pthread_mutex_lock(&g_lock);
    g_out = &out;
    g_err = &err;
    pthread_mutex_unlock(&g_lock);
}

void LOG_assertFailed(const char* expr, const char* file, int line) {
    // Only the part after the last slash of the path is logged.
    const char* base = std::strrchr(file, '/');
    LOG_printf(LOG_EMERG, nullptr, "Assertion failed: %s (%s:%d)", expr, base ? base + 1 : file,
               line);
    abort();  // not reached: EMERG aborts
}
