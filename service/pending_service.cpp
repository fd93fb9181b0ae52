// Stand-ins until the service connections are built: no MLAT.
#include "service/entry.h"
#include "service/feed.h"
#include "service/feed_client.h"

void* mlat_thread_main(void*) { return nullptr; }
void* mlat_thread_gps_only(void*) { return nullptr; }
void mlat_apply_config(const cjsonnode*) {}

// The MLAT hook.
#include "pipeline/master_hooks.h"

void mlat_push_message(aircraft_t*, const modes_message_t*, int32_t) {}
