/*
 * Runs the main thread's supervision. Every two seconds the loop compares how far the wall clock
 * and the monotonic clock advanced, treats a gap as a clock step, and then resynchronises or asks
 * for a restart. It also keeps time synchronised on an interval and periodically publishes status
 * values to the monitor file. Clocks, sleep and synchronisation all go through g_hooks, so tests
 * can drive the loop; reset_main_hooks puts back the system defaults.
 */
#include "app/supervision.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/settings.h"
#include "foundation/config.h"
#include "foundation/monitor.h"
#include "pipeline/entry.h"
#include "service/entry.h"

namespace {

int64_t clock_ns(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
int64_t default_monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }
int64_t default_wall_ns() { return clock_ns(CLOCK_REALTIME); }
// One nanosleep: a signal ends it early so that shutdown is prompt.
void default_sleep_s(unsigned s) {
    struct timespec ts = {static_cast<time_t>(s), 0};
    nanosleep(&ts, nullptr);
}

main_hooks_t g_hooks = {default_monotonic_ns, default_wall_ns, default_sleep_s, time_sync};

}  // namespace

main_hooks_t& main_hooks() { return g_hooks; }
void reset_main_hooks() { g_hooks = {default_monotonic_ns, default_wall_ns, default_sleep_s, time_sync}; }

clock_step_t classify_clock_step(int64_t wall_ms, int64_t mono_ms, int64_t limit_ms) {
    clock_step_t r;
    // A negative wall advance is backward whatever its size. Any other gap over 1 s is forward,
    // even when the wall clock advanced less: wall 500, monotonic 2000 gives forward with diff
    // 1500.
    int64_t d = wall_ms - mono_ms;
    r.diff_ms = d < 0 ? -d : d;
    if (wall_ms < 0)
        r.kind = clock_step_kind::backward;
    else if (r.diff_ms > 1000)
        r.kind = clock_step_kind::forward;
    // A step of kind none never reaches the limit, even with a limit of 0.
    r.limit_reached = r.kind != clock_step_kind::none && r.diff_ms >= limit_ms;
    return r;
}

std::string clock_step_message(const clock_step_t& step) {
    if (step.kind == clock_step_kind::none) return std::string();
    char buf[160];
    const char* what = step.limit_reached ? "restarting" : "resynchronizing";
    // The backward message prints a minus sign before the positive seconds.
    float secs = static_cast<float>(step.diff_ms) / 1000.0f;
    if (step.kind == clock_step_kind::backward)
        std::snprintf(buf, sizeof buf, "[time][e]Time jumped backward by -%.2fs, %s\n", secs, what);
    else
        std::snprintf(buf, sizeof buf, "[time][w]Time jumped forward by %.2fs, %s\n", secs, what);
    return buf;
}

void publish_status() {
    Monitor* m = Monitor::instance();
    time_t now = clock_now();
    struct tm tmv;
    gmtime_r(&now, &tmv);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tmv);
    m->set("time_update_utc_s", text);
    std::snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(now));
    m->set("time_update_utc", text);
    int fill = msg_ring_count();
    m->set("msg_ring_length", fill);
    m->set("msg_ring_full", fill == kMsgRingCapacity ? "1" : "0");
    m->set("msg_ring_overwrites", static_cast<unsigned long long>(msg_ring_overwrites()));
    m->write();
}

void supervision_loop() {
    main_hooks_t& h = main_hooks();
    int64_t last_sync = h.monotonic_ns();
    // Starting at 26 publishes on the fourth pass (about 8 s in), then every 30 passes (about 60
    // s).
    int pass = 26;
    if (!g_settings.running) return;
    for (;;) {
        // Both clocks are read right around the sleep, so an early wake on a signal shortens both
        // advances alike and is not taken for a step.
        int64_t m0 = h.monotonic_ns(), w0 = h.wall_ns();
        h.sleep_s(2);
        int64_t m1 = h.monotonic_ns(), w1 = h.wall_ns();
        handle_pending_signal_work();

        int64_t mono_ms = (m1 - m0) / 1000000;
        int64_t wall_ms = (w1 - w0) / 1000000;
        clock_step_t step = classify_clock_step(wall_ms, mono_ms, g_settings.max_clock_step);
        if (step.kind != clock_step_kind::none) {
            // With validity cleared, the branch below tries a sync on every pass until
            // time_is_valid is true again.
            time_valid_clear();
            std::fputs(clock_step_message(step).c_str(), stdout);
            if (step.limit_reached) {
                // With ignore-time-jumps set, this step neither restarts nor resynchronises here;
                // the sync below still runs.
                if (!lc_isset("ignore-time-jumps")) {
                    request_shutdown();
                    Monitor::instance()->set("termination_reason", "max time jump exceeded");
                    Monitor::instance()->write();
                    // g_restart makes finish_process re-execute the program after shutdown.
                    g_restart = 1;
                    return;
                }
            } else if (h.time_sync()) {
                last_sync = h.monotonic_ns();
            }
        }

        if (time_is_valid()) {
            // last_sync moves only on a successful sync, so a failed one is retried on the next
            // pass.
            int64_t since = (h.monotonic_ns() - last_sync) / 1000000000;
            if (since >= g_settings.time_sync_interval && h.time_sync()) last_sync = h.monotonic_ns();
        } else if (h.time_sync()) {
            last_sync = h.monotonic_ns();
        }

        // The flag is read after the pass's work, so a stop ends the loop at most one sleep later.
        if (!g_settings.running) return;
        if (++pass == 30) {
            publish_status();
            pass = 0;
        }
    }
}
