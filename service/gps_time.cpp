#include "service/gps_time.h"

#include <atomic>
#include <chrono>
#include <ctime>

#include "pipeline/entry.h"
#include "service/gps_client.h"

namespace {

int64_t real_steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<int64_t (*)()> g_steady_ns{real_steady_ns};
std::atomic<void (*)()> g_offset_changed{flag_utc_offset_changed};

int64_t steady_now() { return g_steady_ns.load()(); }
void offset_changed() { g_offset_changed.load()(); }

std::atomic<int32_t> g_utc_offset{0};
std::atomic<int32_t> g_gps_seconds{0};
std::atomic<int32_t> g_second_of_day{0};
std::atomic<int32_t> g_day{kGpsNoDay};
std::atomic<int64_t> g_last_update_ns{real_steady_ns()};
std::atomic<bool> g_received{false};
std::atomic<bool> g_valid{false};
std::atomic<int32_t> g_timestamp_class{0};

}  // namespace

void gps_time_accept(struct tm* t, bool usable, int32_t client_utc_offset) {
    if (!usable) {
        g_valid = false;
        g_received = false;
        return;
    }
    if (client_utc_offset != g_utc_offset.load()) {
        g_utc_offset = client_utc_offset;
        offset_changed();
    }
    t->tm_isdst = 0;
    // The receiver's broken-down time is taken as if it were UTC, so the
    // result stays in the receiver's own scale (GPS or UTC).
    const int32_t s = static_cast<int32_t>(timegm(t));
    // Widened so that an absurd year from the receiver cannot overflow;
    // for every real time this is the 32-bit result.
    const int64_t utc = static_cast<int64_t>(s) - g_utc_offset.load();
    g_second_of_day = static_cast<int32_t>(utc % 86400);
    g_day = s / 86400;
    g_gps_seconds = s;
    g_last_update_ns = steady_now();
    g_received = true;
    // Last: a reader that sees the flag set must judge its message by this
    // second of day, not the one before, or it would drop a fresh fix.
    g_valid = true;
}

void gps_time_update(struct tm* t, cGps* client) {
    const bool usable = client->has_time() && client->position_valid;
    gps_time_accept(t, usable, usable ? client->utc_offset_seconds() : 0);
}

int32_t gps_time_day() { return g_day; }
bool gps_time_valid() { return g_valid; }
int32_t gps_time_seconds() { return g_gps_seconds; }
int32_t gps_utc_offset() { return g_utc_offset; }

void gps_set_utc_offset(int32_t seconds) {
    g_utc_offset = seconds;
    offset_changed();
}

bool gps_time_check(uint32_t second_of_day) {
    const uint32_t r = static_cast<uint32_t>(g_second_of_day.load());
    const uint32_t d = r <= second_of_day ? second_of_day - r : 86400u - r + second_of_day;
    const bool ok = d <= 29;
    g_valid = ok;
    return ok;
}

void set_receiver_timestamp_class(int32_t cls) { g_timestamp_class = cls; }
int32_t receiver_timestamp_class() { return g_timestamp_class; }
bool gps_time_received() { return g_received; }

int64_t gps_time_age() { return (steady_now() - g_last_update_ns.load()) / 1000000000; }

void gps_time_lost() {
    g_valid = false;
    g_last_update_ns = steady_now();
}

void gps_time_invalidate() { g_valid = false; }

void gps_time_set_hooks(const gps_time_hooks_t& hooks) {
    g_steady_ns = hooks.steady_ns ? hooks.steady_ns : real_steady_ns;
    g_offset_changed = hooks.offset_changed ? hooks.offset_changed : flag_utc_offset_changed;
}

void gps_time_reset() {
    g_utc_offset = 0;
    g_gps_seconds = 0;
    g_second_of_day = 0;
    g_day = kGpsNoDay;
    g_last_update_ns = steady_now();
    g_received = false;
    g_valid = false;
    g_timestamp_class = 0;
}
