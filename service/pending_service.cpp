// Stand-ins until the service connections are built: no feed session, no
// MLAT.
#include "service/entry.h"
#include "service/feed.h"
#include "service/feed_client.h"
#include "service/feed_session.h"

int feed_session(const char*, uint16_t, const char*, const char*, int, feed_event_fn, void*, const char*) {
    return -1;
}
void* mlat_thread_main(void*) { return nullptr; }
void* mlat_thread_gps_only(void*) { return nullptr; }
void mlat_apply_config(const cjsonnode*) {}

// The MLAT hook.
#include "pipeline/master_hooks.h"

void mlat_push_message(aircraft_t*, const modes_message_t*, int32_t) {}
