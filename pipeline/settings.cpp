/*
 * Defines the process-wide settings, selection and frame-count globals, and the two calls that
 * restore the defaults or stop the workers.
 */
#include "pipeline/settings.h"

#include "foundation/monitor.h"
#include "pipeline/df_stats.h"
#include "pipeline/message_ring.h"

settings_t g_settings;
std::atomic<uint8_t> g_restart{0};
selection_t g_sel;
std::atomic<uint32_t> g_df_counts[32];
std::atomic<uint32_t> g_df_since{0};

void reset_settings() {
    // settings_t holds an atomic, so it cannot be copy-assigned; each field is copied from a
    // default-built instance instead.
    settings_t fresh;
    g_settings.version = fresh.version;
    g_settings.raw_server = fresh.raw_server;
    g_settings.bs_server = fresh.bs_server;
    g_settings.output_mode = fresh.output_mode;
    g_settings.basestation_port = fresh.basestation_port;
    g_settings.running = fresh.running.load();
    g_settings.receiver_name = fresh.receiver_name;
    g_settings.gt = fresh.gt;
    g_settings.confirm_threshold = fresh.confirm_threshold;
    g_settings.time_sync_interval = fresh.time_sync_interval;
    g_settings.max_clock_step = fresh.max_clock_step;
    // Also clears any pending restart and replaces the whole selection with its defaults.
    g_restart = 0;
    g_sel = selection_t();
}

void request_shutdown() {
    Monitor::instance()->set("shutdown", "yes");
    g_settings.running = 0;
    // The reader may be waiting for room in the ring, the master for
    // messages: neither should hold up the stop.
    g_msg_ring.wake_waiters();
}
