// One connection to one feed server: login (or the HTTP data sink), an
// optional move from TCP to UDP, then the upload lists until the link
// fails, the syncs fail or the feed stops.
//
// The loop. Each pass first polls the link without waiting and handles what
// came (a sync reply, a filter reply) or what is overdue (a sync without a
// reply, a filter request without one): the session's own state, so no
// lock. Only then does it take the upload lock, and there it only looks at
// the running and ready flags, waiting up to a second on the upload
// condition when neither calls for action. A reply whose header has arrived
// can keep the poll waiting for its payload; holding the lock through that
// would stall the master thread's swap while the message ring overflows.
//
// Syncs. A ping asks the server to confirm the stream; at most one waits
// for its reply, which must come within 45 s. Pings follow a list once the
// sync interval has passed (90 s, growing by 30 s with each good reply up
// to 300 s; 360 s after a refused move to UDP) and go out on their own after
// 30 one-second waits without a list. Three failed syncs end the session.
#pragma once

#include <cstddef>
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
// when it failed (kFeedSessionRefused among them); -1 when the move to UDP
// failed, or on any other failure. `callback` gets the session's events
// with `user`; `prefix` starts every log line.
int feed_session(const char* host, uint16_t port, const char* alias, const char* key, int mode,
                 feed_event_fn callback, void* user, const char* prefix);

// Failed syncs across sessions: each good sync reply sets it to 0, each
// failed sync adds 1; above 3, mode kFeedModeAny tries no move to UDP.
uint32_t feed_failed_syncs();
void feed_set_failed_syncs(uint32_t n);

// The login token of a feed key: its SHA-1 as five "%08x" words, ":" and
// the protocol version ("250"), 44 characters.
void feed_login_token(const char* key, char* out, size_t out_size);
