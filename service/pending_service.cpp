// Stand-ins until the service connections are built: no time
// synchronisation (the clock is the system clock and never trusted), no
// feed, no statistics, no MLAT.
#include "service/entry.h"

time_t clock_now() { return ::time(nullptr); }
void clock_now_tv(struct timeval* out) { gettimeofday(out, nullptr); }
int clock_set_from_gps(const struct timeval&) { return 0; }
bool gps_time_enabled() { return false; }
int time_sync() { return 0; }
int time_is_valid() { return 0; }
void time_valid_clear() {}
void gps_time_enable(int) {}
void feed_set_clock(feed_clock_fn) {}
void* th_network_client_feed(void*) { return nullptr; }
void feed_client_stop() {}
int stats_stop() { return 1; }
void* mlat_thread_main(void*) { return nullptr; }
void* mlat_thread_gps_only(void*) { return nullptr; }

int feed_set_json_callback(feed_json_callback_t) { return 0; }
// The MLAT and feed hooks and the monotonic program clock.
#include <time.h>

#include "pipeline/master_hooks.h"

void mlat_push_message(aircraft_t*, const modes_message_t*, int32_t) {}
void feed_update_aircraft(aircraft_t*) {}
bool feed_link_is_up() { return false; }
int64_t steady_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}
