// What the application shell needs of the service connections: the program
// clock and time synchronisation, GPS time, the feed, statistics and MLAT.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "service/gps_time.h"
#include "service/stats.h"

// Program clock: system clock plus the synchronised offset, whole seconds.
time_t clock_now();
// The same clock with microseconds.
void clock_now_tv(struct timeval* out);
// Sets the program clock from a GPS-stamped reception time; non-zero when
// set.
int clock_set_from_gps(const struct timeval& gps);
// Whether messages may be stamped with GPS time (`gps-time`).
bool gps_time_enabled();
int time_sync();  // non-zero on success
int time_is_valid();
void time_valid_clear();
void gps_time_enable(int flag);

// The downloaded feed configuration requires timestamps: the feed holds
// its records back while the clock is not trusted.
bool feed_timestamps_required();
void feed_set_timestamps_required(bool on);

typedef time_t (*feed_clock_fn)();
void feed_set_clock(feed_clock_fn fn);
void* th_network_client_feed(void*);
void feed_client_stop();

void* mlat_thread_main(void*);
void* mlat_thread_gps_only(void*);

// Hook that receives the flights text of the feed expiry; null for none.
typedef void (*feed_json_callback_t)(const char* text, unsigned length);
int feed_set_json_callback(feed_json_callback_t cb);

