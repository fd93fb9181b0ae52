// One synchronisation attempt of the program clock, on the main thread:
// GPS when it is enabled and valid, else (online) NTP, else on the built-in
// systems the service's time server. Each success replaces the offset
// whole; from the third NTP or service success on, the change of offset per
// minute since the second one decides whether the clock stays trusted.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/config.h"
#include "foundation/monitor.h"
#include "foundation/ntp_client.h"
#include "foundation/time_values.h"
#include "pipeline/entry.h"
#include "pipeline/settings.h"
#include "service/clock_state.h"
#include "service/service_link.h"

const char* const kServiceTimeServerHost = "time.qorv.net";

using namespace clock_state;

namespace {

void sleep_s(unsigned s) { ::sleep(s); }

int ntp_sync(struct timeval* offset) {
    cNtpClient ntp;
    return ntp.sync(offset, 0xFF, &g_settings.running);
}

// A stop ends the waits of an attempt: shutdown must not wait out ten
// seconds of GPS checks or a whole NTP pass.
bool stopping() { return g_settings.running.load() == 0; }

int service_time(const char* host, uint16_t port, struct timeval* offset) {
    cServiceLink link;
    // A failed open leaves no socket, so the ping fails.
    link.open_udp(host, port);
    return link.time_ping(offset);
}

const time_sync_hooks_t kDefaults = {sleep_s, ntp_sync, service_time, gps_time_valid, request_gps_time_set};
time_sync_hooks_t g_hooks = kDefaults;

constexpr int kGpsChecks = 10;
constexpr double kDriftLimit = 0.005;  // seconds per minute

void publish_failure() {
    Monitor* m = Monitor::instance();
    m->set("timing_time_last_attempt", static_cast<long long>(clock_now()));
    m->set("timing_last_result", "failure");
}

int apply_offset(const struct timeval& o, const char* source, int64_t mono_ns) {
    const int64_t next = to_us(o);
    last_step_us = next - offset_us.load();
    offset_us = next;
    const uint32_t c = success_count++;
    if (c <= 1) {
        std::printf("[time][i]Time synchronized correctly, offset %s seconds\n", format_offset(o).c_str());
        drift_reference_ns = mono_ns;
        valid = 1;
    } else {
        int64_t elapsed = (mono_ns - drift_reference_ns) / 1000000000;
        // Two successes inside one second must not divide by zero.
        if (elapsed < 1) elapsed = 1;
        const struct timeval step = from_us(last_step_us);
        drift = (step.tv_usec / 1000000.0 + static_cast<double>(step.tv_sec)) * 60.0 / static_cast<double>(elapsed);
        const bool ok = std::fabs(drift) < kDriftLimit;
        valid = ok ? 1 : 0;
        std::printf("[time][%c]Time synchronized%s, offset %s seconds, drift %.4f seconds/minute\n", ok ? 'i' : 'e',
                    ok ? " correctly" : "", format_offset(o).c_str(), drift);
        if (!ok && feed_timestamps_required())
            std::printf("[time][w]Clock drift %.4f seconds/minute is too high, suspending data feed\n", drift);
    }
    timing_report(source, o);
    return 1;
}

int sync_failed() {
    publish_failure();
    std::printf("[time][e]Failed to synchronize time\n");
    if (success_count > 2 && std::fabs(drift) < kDriftLimit) {
        valid = 1;  // a clock whose drift was good survives a failed attempt
    } else {
        if (feed_timestamps_required())
            std::printf("[time][w]Clock drift %.4f seconds/minute is too high or not known, suspending data feed\n",
                        drift);
        valid = 0;
    }
    return 0;
}

}  // namespace

bool offline_argument() { return lc_has_cmdline_arg("offline"); }

const time_sync_hooks_t& default_time_sync_hooks() { return kDefaults; }
void set_time_sync_hooks(const time_sync_hooks_t& h) { g_hooks = h; }

void timing_report(const char* source, const struct timeval& offset) {
    Monitor* m = Monitor::instance();
    m->set("timing_time_last_attempt", static_cast<long long>(clock_now()));
    m->set("timing_last_result", "success");
    m->set("timing_last_offset", format_offset(offset));
    m->set("timing_last_drift", format_offset(from_us(last_step_us)));
    m->set("timing_is_valid", static_cast<int>(valid.load()));
    m->set("timing_time_since_last_success", static_cast<long long>(clock_now() - last_success_s.load()));
    last_success_s = static_cast<int64_t>(clock_now());
    m->set("timing_time_last_success", static_cast<long long>(last_success_s.load()));
    m->set("timing_source", source);
}

int time_sync() {
    const time_sync_hooks_t& h = g_hooks;

    if (gps_switch && h.gps_valid()) {
        set_from_gps = 0;
        h.request_gps_set();
        for (int i = 0; i < kGpsChecks; ++i) {
            if (set_from_gps) {
                const struct timeval off = from_us(offset_us);
                std::printf("[time][i]Synchronized from GPS, offset %s seconds\n", format_offset(off).c_str());
                timing_report("GPS", off);
                return 1;
            }
            if (stopping()) return 0;
            h.sleep_s(1);
        }
    }
    if (stopping()) return 0;

    if (offline_argument()) {
        feed_set_timestamps_required(false);
        publish_failure();
        return 0;
    }

    std::printf("[time][i]Synchronizing time via NTP\n");
    struct timeval o = {0, 0};
    if (h.ntp_sync(&o)) return apply_offset(o, "NTP", clock_monotonic_ns());
    if (stopping()) return 0;

    if (!g_sel.builtin_system) return sync_failed();
    const int64_t mono = clock_monotonic_ns();
    std::printf("[time][i]Synchronizing time with QORV (NTP failed)\n");
    const char* host = lc_arg("time-server", kServiceTimeServerHost);
    const uint16_t port = static_cast<uint16_t>(std::strtol(lc_arg("time-server-port", "8099"), nullptr, 10));
    if (h.service_time(host, port, &o) == 0) return apply_offset(o, "QORV", mono);
    return sync_failed();
}
