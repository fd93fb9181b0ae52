#include "service/program_clock.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

#include "pipeline/master_hooks.h"
#include "service/clock_state.h"

namespace {

void system_time(struct timeval* out) { ::gettimeofday(out, nullptr); }

int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const clock_hooks_t kDefaults = {system_time, monotonic_ns};

// Read by every thread: each seam is one atomic.
std::atomic<void (*)(struct timeval*)> g_system_time{system_time};
std::atomic<int64_t (*)()> g_monotonic_ns{monotonic_ns};

}  // namespace

namespace clock_state {

std::atomic<int64_t> offset_us{0};
std::atomic<int64_t> last_step_us{0};
std::atomic<uint8_t> gps_switch{0};
std::atomic<uint8_t> valid{0};
std::atomic<uint8_t> set_from_gps{0};
std::atomic<int64_t> last_success_s{0};
int64_t drift_reference_ns = 0;
uint32_t success_count = 0;
double drift = 0;

int64_t to_us(const struct timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

struct timeval from_us(int64_t us) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

}  // namespace clock_state

using namespace clock_state;

const clock_hooks_t& default_clock_hooks() { return kDefaults; }

void set_clock_hooks(const clock_hooks_t& h) {
    g_system_time = h.system_time;
    g_monotonic_ns = h.monotonic_ns;
}

void clock_state_reset() {
    offset_us = 0;
    last_step_us = 0;
    gps_switch = 0;
    valid = 0;
    set_from_gps = 0;
    last_success_s = 0;
    drift_reference_ns = 0;
    success_count = 0;
    drift = 0;
}

struct timeval clock_offset() { return from_us(offset_us); }
struct timeval clock_last_step() { return from_us(last_step_us); }
uint32_t clock_success_count() { return success_count; }
double clock_drift() { return drift; }

void clock_now_tv(struct timeval* out) {
    struct timeval now;
    g_system_time.load()(&now);
    // Summed in microseconds and split with the fraction in [0, 1 s): a
    // negative offset must not leave negative microseconds (and the whole
    // seconds one too high) in every timestamp stamped from this clock.
    const int64_t us = to_us(now) + offset_us.load();
    int64_t sec = us / 1000000;
    int64_t frac = us % 1000000;
    if (frac < 0) {
        frac += 1000000;
        sec -= 1;
    }
    out->tv_sec = static_cast<time_t>(sec);
    out->tv_usec = static_cast<suseconds_t>(frac);
}

time_t clock_now() {
    struct timeval tv;
    clock_now_tv(&tv);
    return tv.tv_sec;
}

int64_t clock_monotonic_ns() { return g_monotonic_ns.load()(); }
void clock_system_time(struct timeval* out) { g_system_time.load()(out); }
int64_t steady_seconds() { return clock_monotonic_ns() / 1000000000; }

int time_is_valid() { return valid; }
void time_valid_clear() { valid = 0; }
void gps_time_enable(int flag) { gps_switch = static_cast<uint8_t>(flag ? 1 : 0); }
bool gps_time_enabled() { return gps_switch != 0; }

int clock_set_from_gps(const struct timeval& gps) {
    if (!gps_switch) return 0;
    struct timeval now;
    g_system_time.load()(&now);
    // More than two hours apart (whole seconds of the difference, so that
    // 7200.9 s passes and 7201 s does not, either way round): the
    // receiver's time, not ours, is wrong.
    const int64_t next = to_us(gps) - to_us(now);
    if (next / 1000000 > 7200 || next / 1000000 < -7200) return 0;
    last_step_us = next - offset_us.load();
    offset_us = next;
    valid = 1;
    set_from_gps = 1;
    return 1;
}
