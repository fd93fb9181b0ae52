/*
 * Keeps the host-reported station position and its fix flag behind one mutex, and tracks whether
 * the collector is owed a position message. GPS_sendAtLogin sends at once when a position with a
 * fix is known; otherwise it marks the position as pending. Later calls to GPS_setPosition,
 * GPS_setPositionFix or GPS_setFix send the owed position once both a position and a fix exist,
 * and pending clears only after a successful send. Each locking function except GPS_state pushes a
 * cleanup handler, so the mutex is released if the thread is cancelled inside the section.
 */
#include "radarcape/lib/gps.h"

#include <pthread.h>

#include "core/login.h"
#include "util/log.h"

namespace {

const char kMod[] = "GPS";

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
bool pending = false;
bool have_position = false;
bool fix = false;
double g_lat = 0, g_lon = 0, g_alt = 0;

void unlock(void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }

int send_position(double lat, double lon, double alt, bool atLogin) {
    LOG_printf(LOG_INFO, kMod, "Sending position %+.4f\xc2\xb0, %+.4f\xc2\xb0, %+.2fm", lat, lon,
               alt);
    return LOGIN_sendPosition(lat, lon, alt, atLogin);
}

// Under the lock: sends when owed, or says why it is deferred. A host
// thread never waits on the network here: the send goes out only when it
// can at once, otherwise the position stays owed.
void send_if_pending() {
    if (!pending) return;
    if (!have_position) {
        LOG_write(LOG_INFO, kMod, "Should send position, but we do not have one -> deferring");
    } else if (!fix) {
        LOG_write(LOG_INFO, kMod, "Should send position, but have no fix -> deferring");
    } else if (send_position(g_lat, g_lon, g_alt, false)) {
        pending = false;
    } else {
        LOG_write(LOG_INFO, kMod, "Could not send position -> deferring");
    }
}

}  // namespace

void GPS_init() {
    pthread_mutex_lock(&g_lock);
    pthread_cleanup_push(unlock, &g_lock);
    // The stored coordinates are left as they are but go unused until have_position is set again.
    pending = have_position = fix = false;
    pthread_cleanup_pop(1);
}

void GPS_setPosition(double lat, double lon, double alt) {
    pthread_mutex_lock(&g_lock);
    pthread_cleanup_push(unlock, &g_lock);
    have_position = true;
    g_lat = lat;
    g_lon = lon;
    g_alt = alt;
    // have_position was just set, so only the fix decides whether send_if_pending can send.
    if (pending) {
        if (fix)
            send_if_pending();
        else
            LOG_write(LOG_INFO, kMod, "Should send position, but have no fix -> deferring");
    }
    pthread_cleanup_pop(1);
}

void GPS_setPositionFix(double lat, double lon, double alt, bool f) {
    pthread_mutex_lock(&g_lock);
    pthread_cleanup_push(unlock, &g_lock);
    fix = f;
    // The lock is released before GPS_setPosition because that function locks the same default,
    // non-recursive mutex itself.
    pthread_cleanup_pop(1);
    GPS_setPosition(lat, lon, alt);
}

void GPS_setFix(bool f) {
    pthread_mutex_lock(&g_lock);
    pthread_cleanup_push(unlock, &g_lock);
    fix = f;
    // Gaining a fix is enough to send a position that was owed. Losing it only logs the deferral
    // when one is pending.
    send_if_pending();
    pthread_cleanup_pop(1);
}

void GPS_clearPending() {
    pthread_mutex_lock(&g_lock);
    pthread_cleanup_push(unlock, &g_lock);
    pending = false;
    pthread_cleanup_pop(1);
}

int GPS_sendAtLogin() {
    double lat = 0, lon = 0, alt = 0;
    bool send = false;
    pthread_mutex_lock(&g_lock);
    pthread_cleanup_push(unlock, &g_lock);
    // The values are copied under the lock and sent after unlocking, so the login's network send
    // never holds the mutex.
    if (have_position && fix) {
        lat = g_lat;
        lon = g_lon;
        alt = g_alt;
        send = true;
    } else {
        LOG_write(LOG_INFO, kMod,
                  have_position ? "Should send position, but have no fix -> deferring"
                                : "Should send position, but have none -> deferring");
        pending = true;
    }
    pthread_cleanup_pop(1);
    // A failed send here returns its result without setting pending, so nothing in this file
    // retries it.
    return send ? send_position(lat, lon, alt, true) : 1;
}

gps_state_t GPS_state() {
    gps_state_t s;
    pthread_mutex_lock(&g_lock);
    s = {pending, have_position, fix};
    pthread_mutex_unlock(&g_lock);
    return s;
}
