// One connection to one feed server: login (or the HTTP data sink), then
// the upload lists until the link fails or the feed stops.
#pragma once

#include <cstdint>

#include "service/feed.h"

// Transport modes of a session.
enum : int {
    kFeedModeTcp = 0,
    kFeedModeUdp = 1,
    kFeedModeHttp = 2,
    kFeedModeAny = 3,  // UDP first, TCP when UDP is refused
};

// The login was refused in a way that asks for a fresh feed configuration.
constexpr int kFeedSessionRefused = -100;

// 0 when the session was set up and has ended; the login's negative result
// when it failed (kFeedSessionRefused among them); -1 on any other failure.
// `callback` gets the session's events with `user`; `prefix` starts every
// log line.
int feed_session(const char* host, uint16_t port, const char* alias, const char* key, int mode,
                 feed_event_fn callback, void* user, const char* prefix);
