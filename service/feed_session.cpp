/*
 * Runs one feed session from connect to disconnect. feed_session builds a session_t, whose run()
 * sets up the link, loops until the session is to end, and then reports the disconnect. Set-up
 * either puts the link in HTTP mode toward the configured sink, or connects over TCP and, in the
 * any mode, tries to move to UDP. The loop takes the upload lock only to wait for the ready list,
 * uploads it, and between lists sends pings whose replies act as stream syncs on a growing
 * interval. A failed-sync count shared by all sessions keeps later sessions on TCP, while each
 * session's own count ends it after its third failure.
 */
#include "service/feed_session.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/config.h"
#include "foundation/monitor.h"
#include "foundation/output_filter.h"
#include "foundation/sha1.h"
#include "foundation/util.h"
#include "service/feed_client.h"
#include "service/feed_upload.h"
#include "service/program_clock.h"
#include "service/service_link.h"

namespace {

// Shared by every session. A good sync reply resets it and each failed or timed-out sync adds one;
// above 3, a session in the any mode stays on TCP.
std::atomic<uint32_t> g_failed_syncs{0};

constexpr int64_t kNsPerSecond = 1000000000LL;
constexpr size_t kRefusalSize = 512;
constexpr size_t kHttpBufferReserve = 65536;
constexpr int kSyncInterval = 90;
constexpr int kSyncIntervalDenied = 360;  // the server kept the link on TCP
constexpr int kSyncIntervalMax = 300;
constexpr int kSyncIntervalStep = 30;
constexpr int kSyncDeadlineSeconds = 45;
constexpr int kIdleWaitsBeforePing = 30;
constexpr uint32_t kIdlePingsBeforeSelfKill = 30;
constexpr uint32_t kFailedSyncsBeforeTcpOnly = 3;
constexpr int kFailedSyncsPerSession = 2;  // more end the session

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// Whole seconds, truncated: 1.9 s counts as 1.
int64_t seconds_since(int64_t steady_ns) { return (clock_monotonic_ns() - steady_ns) / kNsPerSecond; }

void publish(const char* key, const char* value) {
    if (Monitor* m = feed_monitor()) m->set(key, value);
}
void publish(const char* key, long long value) {
    if (Monitor* m = feed_monitor()) m->set(key, value);
}

// One session's state; run() is the whole session.
class session_t {
public:
    // Null strings become empty. The pointers are kept as given, so the caller's strings must
    // outlive run().
    session_t(const char* host, uint16_t port, const char* alias, const char* key, int mode, feed_event_fn callback,
              void* user, const char* prefix)
        : host_(text_or_empty(host)),
          port_(port),
          alias_(text_or_empty(alias)),
          key_(text_or_empty(key)),
          mode_(mode),
          callback_(callback),
          user_(user),
          prefix_(text_or_empty(prefix)) {}

    // A failing set_up result is returned as is, with no loop and no end() here. set_up's own
    // failure paths emit the disconnect event themselves.
    int run() {
        const int r = set_up();
        if (r != 0) return r;
        loop();
        end();
        return 0;
    }

private:
    void emit(int event, const void* data) {
        if (callback_ != nullptr) callback_(event, data, user_);
    }
    bool http() const { return mode_ == kFeedModeHttp; }

    // Set-up: 0 when the loop may begin, else the session's result.
    int set_up() {
        // The token is 40 hex digits, a colon and the version; snprintf cuts it to 63 characters
        // if the version is long.
        char token[64];
        feed_login_token(key_, token, sizeof token);
        // The alias and the host come from the configuration reply: shown
        // as text, whatever they hold.
        const std::string host = util::printable_text(host_);
        std::printf("%s[n]%s@%s:%u/%s\n", prefix_, util::printable_text(alias_).c_str(), host.c_str(),
                    static_cast<unsigned>(port_), feed_protocol_name(mode_));
        publish("feed_status", "connecting");
        publish("feed_current_server", host.c_str());
        publish("feed_last_attempt_time", static_cast<long long>(feed_clock()));
        const int64_t start = clock_monotonic_ns();
        // The sync timer and the overlap filter both start at the session's start, so the first
        // sync waits a whole interval.
        last_sync_ns_ = start;
        filter_.last_ns = start;
        link_.set_stop(feed_stopping);

        // HTTP mode makes no connection here: the session counts as connected at once and never
        // pings.
        if (http()) {
            link_.set_http_mode(key_, kHttpBufferReserve);
            const feed_hooks_t& h = feed_hooks();
            link_.set_http_sink(text_or_empty(h.sink_host), h.sink_port);
            emit(feed_event::kConnected, nullptr);
        } else {
            std::printf("%s[n]connecting\n", prefix_);
            emit(feed_event::kConnecting, nullptr);
            // The buffer is zeroed and preset, so the message printed on failure is terminated and
            // has a text even if connect leaves the buffer as it was.
            char refusal[kRefusalSize];
            std::memset(refusal, 0, sizeof refusal);
            std::snprintf(refusal, sizeof refusal, "%s", "Could not connect feed!");
            const int r = link_.connect(host_, port_, alias_, token, refusal, sizeof refusal, mode_);
            if (r < 0) {
                // The server's own words, as text that stays on its line.
                util::safe_strncpy(refusal, util::printable_text(refusal).c_str(), sizeof refusal);
                emit(feed_event::kDisconnected, nullptr);
                emit(feed_event::kRefused, refusal);
                std::printf("%s[n]Error: %s (result %i, fd %i)\n", prefix_, refusal, r, link_.fd());
                publish("feed_status", "failure");
                publish("feed_status_code", static_cast<long long>(r));
                publish("feed_status_message", refusal);
                return r;
            }
            std::printf("%s[n]connected via %s (fd %i)\n", prefix_, link_.is_udp() ? "UDP" : "TCP", link_.fd());
            emit(feed_event::kConnected, nullptr);
            // Only the any mode tries UDP, and only while the shared count is at most 3 failed
            // syncs.
            if (mode_ == kFeedModeAny && g_failed_syncs.load() <= kFailedSyncsBeforeTcpOnly && !link_.is_udp()) {
                std::printf("%s[n]switching to UDP\n", prefix_);
                // A failed upgrade ends the session at once through end(), because run() skips
                // end() for a nonzero result.
                if (link_.upgrade_udp() < 0) {
                    link_.close();
                    end();
                    return -1;
                }
                if (!link_.is_udp()) {
                    std::printf("%s[n]switching to UDP denied\n", prefix_);
                    // A denied switch keeps TCP and sets the interval to 360 s. That is above the
                    // 300 s cap in sync_reply, so good replies leave it there; only a failure
                    // brings it back to 90.
                    sync_interval_ = kSyncIntervalDenied;
                }
            }
        }

        publish("feed_configured_mode", feed_protocol_name(mode_));
        publish("feed_current_mode", http() ? "HTTP" : link_.is_udp() ? "UDP" : "TCP");
        publish("feed_status", "connected");
        publish("feed_last_connected_time", static_cast<long long>(feed_clock()));
        publish("feed_status_message", "");

        // A list left from before this session is stale by now.
        if (feed_ac_map* waiting = feed_ready_list()) feed_list_clear(waiting);
        std::printf("%s[n]working\n", prefix_);
        return 0;
    }

    // Returns when the session is to end.
    void loop() {
        for (;;) {
            // j_ counts idle pings since the last list. Past 30, about 15 minutes without input,
            // the self-kill check runs on every round.
            if (j_ > kIdlePingsBeforeSelfKill) self_kill_check();
            poll_link();

            // The lock covers only the wait and the ready flag, and it is released before any link
            // I/O.
            csync& lock = g_feed_state.upload_lock;
            lock.lock();
            bool woken = true;
            // If the session is stopping or a list is already ready, there is no wait and woken
            // stays true.
            if (g_feed_settings.running.load() && !g_feed_state.ready.load(std::memory_order_acquire))
                woken = feed_hooks().wait_upload(lock, link_);
            const bool ready = g_feed_state.ready.load(std::memory_order_acquire) != 0;
            lock.unlock();

            // Over TCP or UDP, a wake without a ready list sends an idle ping at once instead of
            // waiting out 30 timeouts.
            if (woken || ready) {
                r_ = 1;
                if (!g_feed_settings.running.load()) {
                    std::printf("%s[n]busy\n", prefix_);
                    return;
                }
                if (ready)
                    list_step();
                else if (!http())
                    idle_ping();
            } else if (http()) {
                r_ = 1;
                if (!may_go_on()) return;
                continue;
            } else {
                // k_ counts timed-out waits in a row; the 30th brings an idle ping, after roughly
                // 30 s of silence.
                if (++k_ < kIdleWaitsBeforePing) {
                    r_ = 1;
                    if (!may_go_on()) return;
                    continue;
                }
                if (sync_pending_) return;  // a whole idle period without the reply
                idle_ping();
            }
            // A ping or upload result of 0 or less ends the session.
            if (r_ <= 0) return;
            k_ = 0;
            if (!may_go_on()) return;
        }
    }

    // A third failed sync in this session ends it, as does the program stopping.
    bool may_go_on() const { return failed_syncs_ <= kFailedSyncsPerSession && g_feed_settings.running.load(); }

    void self_kill_check() {
        if (std::strcmp(text_or_empty(lc_arg("self-kill", "no")), "yes") != 0) return;
        // Idle pings come about 30 s apart: two a minute.
        std::printf("%s[n]No input data for %u minutes, terminating!\n", prefix_, j_ / 2);
        feed_stop();
        std::fflush(stdout);
        std::fflush(stderr);
        // The output filter is drained by hand, because _exit runs no exit handlers.
        OutputFilter::instance()->drain();
        // Not exit(): other threads are still running, and static
        // destructors must not run under them.
        _exit(1);
    }

    // What came on the link, and the deadlines; no lock held.
    void poll_link() {
        // Nothing of an earlier message can pass for this one.
        std::memset(msg_.data, 0, svc::kHeaderSize);
        msg_.data[8] = 'Q';
        const int got = link_.recv_msg(msg_, 0);
        if (got > 0) {
            const time_t now = feed_clock();
            // A message is used only if it answers what is pending: an overlap reply while the
            // filter waits, or a status or counters message while a sync waits. Anything else is
            // dropped, and a round that received a message skips the deadline checks.
            if (filter_.pending && msg_.type() == svc::PT_OVERLAP)
                feed_filter_reply(filter_, msg_, now, prefix_);
            else if (sync_pending_ && (msg_.type() == svc::PT_STATUS || msg_.type() == svc::PT_COUNTERS))
                sync_reply();
            return;
        }
        // A filter reply that never comes stops being awaited after kFilterReplyWaitNs.
        if (filter_.pending && clock_monotonic_ns() - filter_.last_ns >= feed_upload::kFilterReplyWaitNs)
            filter_.pending = false;
        // The deadline is 45 s for each ping of the larger of the two sync counts. With one ping
        // each, it falls 45 s after the ping was sent.
        if (sync_pending_ && seconds_since(last_sync_ns_) >= kSyncDeadlineSeconds * static_cast<int64_t>(ping_size()))
            sync_timeout();
    }

    uint32_t ping_size() const { return (p_ > c_ ? p_ : c_) % 256; }

    void sync_reply() {
        const int s = link_.check_sync_reply(msg_);
        std::printf("%s[n]syncing stream result: %d\n", prefix_, s);
        // A good reply grows the interval by 30 s up to 300 (90, 120, and so on to 300). A bad
        // reply drops it back to 90 and counts a failure in both counters.
        if (s > 0) {
            g_failed_syncs.store(0);
            if (sync_interval_ < kSyncIntervalMax) sync_interval_ += kSyncIntervalStep;
        } else {
            sync_interval_ = kSyncInterval;
            ++failed_syncs_;
            g_failed_syncs.fetch_add(1);
        }
        last_sync_ns_ = clock_monotonic_ns();
        float loss = 100.0f;
        // Loss is reported as 100% when the link has no valid reply counts. 200 batches sent with
        // 190 answered gives 5%.
        if (link_.reply_counts_valid()) {
            const uint32_t sent = link_.batches_sent();
            loss = sent == 0 ? 0.0f
                             : static_cast<float>(100.0 - static_cast<double>(link_.first_reply_count()) * 100.0 /
                                                              static_cast<double>(sent));
        }
        emit(feed_event::kLoss, &loss);
        // This sync's ping count becomes the previous count that the next deadline also uses.
        p_ = c_;
        c_ = 0;
        sync_pending_ = false;
    }

    // A timeout counts like a failed reply but reports no loss.
    void sync_timeout() {
        ++failed_syncs_;
        g_failed_syncs.fetch_add(1);
        last_sync_ns_ = clock_monotonic_ns();
        std::printf("%s[n]syncing stream: timeout\n", prefix_);
        p_ = c_;
        sync_interval_ = kSyncInterval;
        c_ = 0;
        sync_pending_ = false;
    }

    // Sends a ping; the send's result.
    int ping(time_t now) {
        const int r = link_.send_ping(ping_size(), static_cast<uint32_t>(now));
        c_ = (c_ + 1) % 256;
        // The sync deadline runs from the send, not from the last reply.
        last_sync_ns_ = clock_monotonic_ns();
        return r;
    }

    void idle_ping() {
        ++j_;
        std::printf("%s[n]ping %u\n", prefix_, j_);
        // While a sync waits, the idle ping is only counted, not sent, and r_ keeps its value.
        if (sync_pending_) return;
        r_ = ping(feed_clock());
        sync_pending_ = true;
    }

    void list_step() {
        feed_ac_map* list = feed_ready_list();
        feed_upload_counts_t counts;
        if (list != nullptr) counts = feed_upload_list(link_, filter_, *list, mode_, prefix_);
        r_ = counts.r;
        // Syncs ride on uploads only over TCP or UDP, after a successful upload once the interval
        // has passed. A ping whose send does not return 1 leaves no sync pending.
        if (!http() && r_ > 0 && seconds_since(last_sync_ns_) >= sync_interval_) {
            const time_t now = feed_clock();
            if (!sync_pending_) {
                r_ = ping(now);
                std::printf("%s[n]syncing stream async: %d\n", prefix_, r_);
                sync_pending_ = r_ == 1;
            }
            // The filter map is purged at each interval, even when a sync was already pending.
            feed_filter_purge(filter_.map, now);
        }
        uint32_t n = link_.bytes_received();
        emit(feed_event::kBytesReceived, &n);
        n = link_.bytes_sent();
        emit(feed_event::kBytesSent, &n);
        const uint32_t all = counts.stale + counts.queued;
        // The stale share is in percent: 5 stale of 50 gives 10.
        float stale = all == 0 ? 0.0f : static_cast<float>(counts.stale) * 100.0f / static_cast<float>(all);
        emit(feed_event::kStale, &stale);
        // A list resets the idle ping count, so self-kill needs idle pings with no list between
        // them.
        j_ = 0;
        // Emptied first: the master may reuse the list once the flag is clear.
        feed_list_clear(list);
    }

    void end() {
        emit(feed_event::kDisconnected, nullptr);
        std::printf("%s[n]disconnected\n", prefix_);
        publish("feed_status", "disconnected");
        publish("feed_last_disconnected_time", static_cast<long long>(feed_clock()));
        // The filter map does not outlive the session.
        filter_.map.clear();
    }

    const char* host_;
    uint16_t port_;
    const char* alias_;
    const char* key_;
    int mode_;
    feed_event_fn callback_;
    void* user_;
    const char* prefix_;

    cServiceLink link_;
    svc::service_msg_t msg_;
    feed_filter_state_t filter_;
    int r_ = 1;
    bool sync_pending_ = false;
    uint32_t c_ = 0;  // pings of the current sync
    uint32_t p_ = 0;  // pings of the previous sync
    int sync_interval_ = kSyncInterval;
    int64_t last_sync_ns_ = 0;
    int failed_syncs_ = 0;
    int k_ = 0;       // one-second waits in a row that timed out
    uint32_t j_ = 0;  // idle pings since the last list
};

}  // namespace

// Lets the shared failed-sync count be read, or preset, from outside a session.
uint32_t feed_failed_syncs() { return g_failed_syncs.load(); }
void feed_set_failed_syncs(uint32_t n) { g_failed_syncs.store(n); }

void feed_login_token(const char* key, char* out, size_t out_size) {
    SHA1 sha;
    sha.input_string(text_or_empty(key));
    uint32_t d[5] = {0, 0, 0, 0, 0};
    sha.result(d);
    // The SHA-1 of the key (null taken as empty) is printed as five 8-digit hex words, followed by
    // a colon and the version.
    std::snprintf(out, out_size, "%08x%08x%08x%08x%08x:%s", d[0], d[1], d[2], d[3], d[4], feed_version());
}

int feed_session(const char* host, uint16_t port, const char* alias, const char* key, int mode,
                 feed_event_fn callback, void* user, const char* prefix) {
    // One session per call, and the call blocks for the whole session.
    session_t s(host, port, alias, key, mode, callback, user, prefix);
    return s.run();
}
