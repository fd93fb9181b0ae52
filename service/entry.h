// What the application shell needs of the service connections: the program
// clock and time synchronisation, GPS time, the feed, statistics and MLAT.
#pragma once

#include <ctime>

// Program clock: system clock plus the synchronised offset, whole seconds.
time_t clock_now();
int time_sync();  // non-zero on success
int time_is_valid();
void time_valid_clear();
void gps_time_enable(int flag);
bool gps_time_received();

typedef time_t (*feed_clock_fn)();
void feed_set_clock(feed_clock_fn fn);
void* th_network_client_feed(void*);
void feed_client_stop();

int stats_stop();

void* mlat_thread_main(void*);
void* mlat_thread_gps_only(void*);
