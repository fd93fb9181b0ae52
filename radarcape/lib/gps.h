// The station position as the host reports it, and when the collector is
// owed a position message.
#pragma once

void GPS_init();
void GPS_setPosition(double lat, double lon, double alt);
// The same, also storing whether the fix is good.
void GPS_setPositionFix(double lat, double lon, double alt, bool fix);
void GPS_setFix(bool fix);
void GPS_clearPending();
// Called by the login: sends the position, or defers it (then 1).
int GPS_sendAtLogin();

// Test view of the state.
struct gps_state_t {
    bool pending;
    bool havePosition;
    bool fix;
};
gps_state_t GPS_state();
