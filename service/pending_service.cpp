// Stand-ins until the service connections are built: no feed client, no
// MLAT.
#include "service/entry.h"
#include "service/feed.h"

void* th_network_client_feed(void*) { return nullptr; }
void feed_client_stop() {}
int feed_event_callback(int, const void*, void*) { return 0; }
void* mlat_thread_main(void*) { return nullptr; }
void* mlat_thread_gps_only(void*) { return nullptr; }

// The MLAT hook.
#include "pipeline/master_hooks.h"

void mlat_push_message(aircraft_t*, const modes_message_t*, int32_t) {}
