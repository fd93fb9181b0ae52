/*
 * Runs the feed client thread's loop. th_network_client_feed repeatedly downloads the station
 * configuration, applies it, and passes its "feed" object and server list to run_sessions. Failed
 * downloads wait 120 s before any success and 30 s afterwards. run_sessions picks the transport
 * and key, sets the extended and filtering flags, runs one session through the hook table, and
 * backs off between sessions. It returns for a fresh download after a refusal or after five short
 * sessions. All waits go through g_hooks.sleep_ms, whose default sleeps in 100 ms steps and stops
 * once the running flag clears.
 */
#include "service/feed_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "foundation/config.h"
#include "foundation/monitor.h"
#include "foundation/util.h"
#include "pipeline/settings.h"
#include "service/feed_session.h"
#include "service/service_link.h"

namespace {

constexpr unsigned kStepMs = 100;
constexpr int kShortSessionSeconds = 29;
constexpr unsigned kMaxBackOffSeconds = 90;
constexpr unsigned kFailuresBeforeDownload = 4;

// The download gets a 10-second time-out and a 30000 ms overall deadline, and the HTTP sink posts
// to port 80.
const feed_hooks_t kDefaultHooks = {feed_sleep_ms, feed_session, 10, feed_wait_upload, kServiceFeedWebHost, 80,
                                    30000};
feed_hooks_t g_hooks = kDefaultHooks;

bool running() { return g_settings.running.load() != 0; }

bool is_text(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }

void wait_ms(unsigned ms) { g_hooks.sleep_ms(ms); }

// Transport and key of the next session.
void choose_mode(cjsonnode* feed, int* mode, const char** key) {
    const char* proto = lc_arg("net-proto", feed->node_text("protocol", 0));
    *key = feed->node_text("skey", 0);
    // Any protocol other than tcp, udp or http, including none, selects kFeedModeAny with "skey".
    // Only http switches to "http_key".
    if (is_text(proto, "tcp")) {
        *mode = kFeedModeTcp;
    } else if (is_text(proto, "udp")) {
        *mode = kFeedModeUdp;
    } else if (is_text(proto, "http")) {
        *mode = kFeedModeHttp;
        *key = feed->node_text("http_key", 0);
    } else {
        *mode = kFeedModeAny;
    }
}

// Sessions one after another until the caller should download again (or
// the program stops).
void run_sessions(cjsonnode* feed, feed_server_list_t* servers) {
    unsigned failures = 0;
    servers->current = 0;
    while (running()) {
        const time_t t0 = clock_now();
        int mode = kFeedModeAny;
        const char* key = "";
        choose_mode(feed, &mode, &key);
        // Extended mode is only ever turned on here, so it stays on for later sessions and
        // downloads.
        if (std::strtol(feed->node_text("extended-mode-s", 0), nullptr, 10) == 1 ||
            is_text(lc_arg("extended-mode-s", "no"), "yes"))
            feed_set_extended(1);
        // Filtering stays on unless "no-filtering" parses as a nonzero number.
        feed_set_filtering(std::strtol(feed->node_text("no-filtering", 0), nullptr, 10) == 0 ? 1 : 0);

        const feed_server_t& server = servers->entries[servers->current];
        const int r = g_hooks.session(server.host, server.port, feed->node_text("alias", 0), key, mode,
                                      feed_event_callback, nullptr, "[feed]");
        // After a refusal the loop waits a minute, then returns so the caller downloads the
        // configuration again.
        if (r == kFeedSessionRefused) {
            wait_ms(60 * 1000);
            return;
        }
        if (!running()) return;
        // A session of 29 seconds or less counts as a failure and moves to the next server, unless
        // debug is "yes". Failures never reset within one call, so later back-offs keep growing.
        if (clock_now() - t0 <= kShortSessionSeconds) {
            ++failures;
            if (!is_text(lc_arg("debug", "no"), "yes") && servers->count > 0)
                servers->current = (servers->current + 1) % servers->count;
        }
        // For example, 2 failures give 15 plus 0..4 seconds. Because the loop returns after the
        // fifth failure, the longest wait here is 34 seconds.
        unsigned w = 5 * (failures + 1) + static_cast<unsigned>(std::rand() % 5);
        if (w > kMaxBackOffSeconds) w = kMaxBackOffSeconds;
        std::printf("[feed][n]waiting %lu seconds\n", static_cast<unsigned long>(w));
        wait_ms(w * 1000);
        if (failures > kFailuresBeforeDownload) return;
    }
}

}  // namespace

feed_hooks_t& feed_hooks() { return g_hooks; }
void reset_feed_hooks() { g_hooks = kDefaultHooks; }

void feed_sleep_ms(unsigned ms) {
    // The running flag is checked before each step, so a stop ends the wait within 100 ms.
    while (ms > 0 && running()) {
        const unsigned step = ms < kStepMs ? ms : kStepMs;
        struct timespec ts = {0, static_cast<long>(step) * 1000000L};
        nanosleep(&ts, nullptr);
        ms -= step;
    }
}

bool feed_wait_upload(csync& lock, const cServiceLink&) { return lock.wait(1); }

bool feed_stopping() { return !running() || !feed_is_running(); }

void* th_network_client_feed(void*) {
    util::set_thread_name("th_network_client_feed");
    // Once the master map is published here, feed_update_aircraft stops dropping every aircraft.
    feed_set_master_map(feed_master_map());
    feed_set_monitor(Monitor::instance());

    bool downloaded = false;     // some download has succeeded
    bool sessions_run = false;   // the session loop has been entered
    while (running()) {
        std::printf("[feed][i]Downloading configuration\n");
        const std::string suffix = feed_request_suffix();
        cjsonnode* feed = nullptr;
        // Cleared before the download so it never points into a document being replaced.
        g_feed_state.config_feed = nullptr;
        if (feed_download_config(lc_arg("qorvkey", ""), &feed, &g_feed_state.config, suffix.c_str()) != 0) {
            if (!downloaded) {
                std::printf("[feed][i]Failed on start, Sleeping 120 seconds\n");
                wait_ms(120 * 1000);
            } else {
                std::printf("[feed][i]Failed, Sleeping 30 seconds\n");
                wait_ms(30 * 1000);
            }
            continue;
        }
        downloaded = true;
        g_feed_state.config_feed = feed;
        feed_server_list_t servers;
        // `first` holds until the first session loop starts. A configuration that disables the
        // network ends the thread.
        if (feed_apply_config(&g_feed_state.config, !sessions_run, &servers) == feed_apply_result::network_disabled)
            break;
        sessions_run = true;
        run_sessions(feed, &servers);
    }
    std::printf("[feed][x]Feeding thread terminated\n");
    return nullptr;
}

int feed_event_callback(int event, const void* data, void*) {
    switch (event) {
    case feed_event::kConnected:
        feed_set_link_up(true);
        break;
    case feed_event::kDisconnected:
        feed_set_link_up(false);
        break;
    case feed_event::kRefused:
        // The session's refusal buffer holds 512 bytes; the text is the
        // server's.
        std::printf("[feed][e]%.511s\n", util::printable_text(static_cast<const char*>(data)).c_str());
        break;
    default:
        break;
    }
    return 0;
}

void feed_client_stop() {
    // Clearing the link-up flag as well means nothing reports the link as up after a stop.
    feed_stop();
    feed_set_link_up(false);
}

int feed_mobile_flag() { return feed_mobile(); }
