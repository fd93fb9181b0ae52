// What the special and tracker clients share: they inject records of their
// own into the feed's master map and upload list, beside the master
// thread's feed hook.
//
// Serialisation. The hook runs under the aircraft map lock, which is
// therefore the lock of the feed's master map and write list too: a client
// holds it to find, write and put a record and around its swap (the swap
// takes the upload lock inside it, in the order the hook uses).
//
// Waiting. Every wait goes through feed_hooks().sleep_ms in steps of at
// most 100 ms and ends once the feed's running flag clears, so feed_stop
// ends a client soon whatever it waits for; tests make the steps advance
// pinned clocks instead of waiting.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "foundation/csync.h"
#include "foundation/util.h"
#include "service/feed.h"

// Fetches from the clients' services, which may be any host: a connect
// time-out of 10 s, a body cap, the fetch's overall deadline, and an end
// as soon as the feed stops.
inline util::http_get_options special_fetch_options(size_t max_body) {
    util::http_get_options o;
    o.connect_timeout_s = 10;
    o.max_body = max_body;
    o.stop = [] { return feed_is_running() == 0; };
    return o;
}

// The lock that serialises the clients with the feed hook.
csync& special_feed_lock();

// Waits `ms` milliseconds; false when the running flag is (or became) clear.
bool special_wait_ms(uint64_t ms);
inline bool special_wait_s(uint64_t seconds) { return special_wait_ms(seconds * 1000); }

// The system time (time(), gettimeofday) as the program clock's hook reads it.
time_t special_time();
void special_time_of_day(struct timeval* out);

// Bytes 36-43: seconds and microseconds, 32 bits each.
void special_put_last_seen(feed_ac_record& r, const struct timeval& tv);
// Identity as the trackers write it: an address with any of bits 24-31 set
// fills bytes 0-3 with flags bit 12; any other fills bytes 1-3 without it.
void special_put_identity(feed_ac_record& r, uint32_t address);
// Bytes 21-28 from `text`, zero-padded, at most 8 characters.
void special_put_callsign(feed_ac_record& r, const char* text);
// A position worth feeding: finite, latitude within ±90, longitude within
// ±180.
bool special_position_valid(double lat, double lon);
