// The program's own clock: the system time plus an offset measured from
// GPS, NTP or the service's time server. The system clock is never set.
// Beside the offset it keeps the time-valid flag, the verdict on whether
// the clock can be trusted, and `time_sync` runs one synchronisation
// attempt (GPS, then NTP, then on the built-in systems the service's time
// server) and publishes the outcome as the timing status values.
//
// The offset and the flags are read by most threads and written by the
// main and reader threads: each is one atomic, so readers always see whole
// values. time_sync and timing_report run on the main thread only.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "service/entry.h"

// steady_seconds() (pipeline/master_hooks.h) is the monotonic clock in
// whole seconds.

// Publishes the status values of a successful synchronisation.
void timing_report(const char* source, const struct timeval& offset);

// The default `time-server`.
extern const char* const kServiceTimeServerHost;

// The two clocks the program clock reads; tests pin them. The system time
// is only ever read, never set.
struct clock_hooks_t {
    void (*system_time)(struct timeval* out);  // gettimeofday
    int64_t (*monotonic_ns)();                 // CLOCK_MONOTONIC
};
void set_clock_hooks(const clock_hooks_t& hooks);
const clock_hooks_t& default_clock_hooks();
int64_t clock_monotonic_ns();
// The system time as the hook reads it, without the program's offset.
void clock_system_time(struct timeval* out);

// What time_sync takes from the outside world; tests replace it so that
// nothing reaches the real network or waits in real time.
struct time_sync_hooks_t {
    void (*sleep_s)(unsigned seconds);
    // One NTP synchronisation over all servers: non-zero with the offset.
    int (*ntp_sync)(struct timeval* offset);
    // The service's time ping to host:port: 0 with the offset.
    int (*service_time)(const char* host, uint16_t port, struct timeval* offset);
    bool (*gps_valid)();        // the GPS time state reports valid time
    void (*request_gps_set)();  // the reader sets the clock from its next GPS time
};
void set_time_sync_hooks(const time_sync_hooks_t& hooks);
const time_sync_hooks_t& default_time_sync_hooks();

// "--offline", bare or with a value, on the command line (the configuration
// file does not count): time_sync then asks no server, and the GPS-only
// thread moves the receiver position to the GPS fix.
bool offline_argument();

// The whole clock state back to its state at load; tests only.
void clock_state_reset();

// Read-outs for the status and for tests.
struct timeval clock_offset();
struct timeval clock_last_step();
uint32_t clock_success_count();
double clock_drift();
