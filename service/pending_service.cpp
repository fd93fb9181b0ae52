// Stand-ins until the service connections are built: no time
// synchronisation (the clock is the system clock and never trusted), no
// feed, no statistics, no MLAT.
#include "service/entry.h"

time_t clock_now() { return ::time(nullptr); }
int time_sync() { return 0; }
int time_is_valid() { return 0; }
void time_valid_clear() {}
void gps_time_enable(int) {}
bool gps_time_received() { return false; }
void feed_set_clock(feed_clock_fn) {}
void* th_network_client_feed(void*) { return nullptr; }
void feed_client_stop() {}
int stats_stop() { return 1; }
void* mlat_thread_main(void*) { return nullptr; }
void* mlat_thread_gps_only(void*) { return nullptr; }
