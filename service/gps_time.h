// GPS time state: the one process-wide record of the time the GPS receiver
// reported last, and of the kind of timestamps the Mode-S receiver delivers.
//
// The GPS client's time callback (the MLAT or GPS-only thread) writes it,
// the reader thread stamps messages from it and checks each message against
// it, start-up and time synchronisation wait for a first GPS time, and the
// GPS supervision watches its age. Every field is one atomic word written
// whole; readers take the fields they need one by one, so no lock is held
// anywhere and no call blocks.
#pragma once

#include <cstdint>

struct tm;
class cGps;

// Day number (gps_seconds / 86400) of the last accepted GPS time, or
// kGpsNoDay before the first one. Note the asymmetry the reader relies on:
// the day is taken without the UTC offset, the second of day with it.
constexpr int32_t kGpsNoDay = 16777215;

// The GPS client's time callback: accepts `t` when the client has usable
// time and a valid position (see gps_time_accept).
void gps_time_update(struct tm* t, cGps* client);

int32_t gps_time_day();
bool gps_time_valid();
int32_t gps_time_seconds();
int32_t gps_utc_offset();
// Presets the GPS-UTC offset (the `utc-offset` setting) and tells the
// reader to apply it to its next message.
void gps_set_utc_offset(int32_t seconds);
// Whether a receiver second of day agrees with GPS time: it may lie 0 to 29
// seconds after the last accepted second of day, across midnight too. The
// verdict becomes the GPS-time-valid flag.
bool gps_time_check(uint32_t second_of_day);
// Receiver timestamp class: 0 unknown, 1 unusable for MLAT, 2..6 usable.
void set_receiver_timestamp_class(int32_t cls);
int32_t receiver_timestamp_class();
bool gps_time_received();
// Whole seconds since the last accepted GPS time (since process start, or
// since gps_time_lost, before that), on the steady clock.
int64_t gps_time_age();
// The supervision dropped the receiver: not valid, and the age restarts.
void gps_time_lost();
// No fix for too long: GPS time may no longer stamp messages.
void gps_time_invalidate();

// A time from the GPS receiver, `t` normalised in place (its daylight-
// saving field forced to 0). Accepted when `usable` (the client has usable
// time and a valid position), with the receiver's GPS-UTC offset; otherwise
// GPS time becomes invalid and not received.
void gps_time_accept(struct tm* t, bool usable, int32_t client_utc_offset);

// Test seam: the steady clock (nanoseconds) and the notice that the UTC
// offset changed (by default the reader's flag_utc_offset_changed). A null
// member restores the default. gps_time_reset puts the record back to its
// state at load, with the current clock as process start.
struct gps_time_hooks_t {
    int64_t (*steady_ns)() = nullptr;
    void (*offset_changed)() = nullptr;
};
void gps_time_set_hooks(const gps_time_hooks_t& hooks);
void gps_time_reset();
