// Stand-ins until the service connections are built: no feed, no
// statistics, no MLAT.
#include <atomic>

#include "service/entry.h"

void feed_set_clock(feed_clock_fn) {}
void* th_network_client_feed(void*) { return nullptr; }
void feed_client_stop() {}
int stats_stop() { return 1; }
void* mlat_thread_main(void*) { return nullptr; }
void* mlat_thread_gps_only(void*) { return nullptr; }

int feed_set_json_callback(feed_json_callback_t) { return 0; }
// The feed's timestamps-required flag: no feed configuration sets it yet.
namespace {
std::atomic<bool> g_timestamps_required{false};
}  // namespace
bool feed_timestamps_required() { return g_timestamps_required; }
void feed_set_timestamps_required(bool on) { g_timestamps_required = on; }
// The MLAT and feed hooks.
#include "pipeline/master_hooks.h"

void mlat_push_message(aircraft_t*, const modes_message_t*, int32_t) {}
void feed_update_aircraft(aircraft_t*) {}
bool feed_link_is_up() { return false; }
