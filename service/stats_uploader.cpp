// The statistics thread and its uploads.
//
// Locking: the statistics lock guards the configuration, the choice of the
// current collection and every change to it. The thread holds it only to
// switch collections (and to copy the configuration); the collection it
// switched away from is read and emptied without the lock, since adders
// only ever reach the current one. The node pool of that collection is
// refilled at the following switch, after the collection was emptied.
#include "service/stats_uploader.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/bytes.h"
#include "foundation/csync.h"
#include "foundation/http_reader.h"
#include "foundation/sha1.h"
#include "foundation/util.h"
#include "service/service_link.h"

namespace {

constexpr const char* kDefaultPath = "/new-stats/new-stats.php";
constexpr unsigned kStepSeconds = 2;
constexpr int kLineLength = 510;
constexpr size_t kRequestPathSize = 512;
// The service answers "OK", perhaps after a line or two of error. A reply
// longer or slower than that is a server gone wrong: one try receives at
// most this much (its head included), logs at most this many lines and
// ends at the try's deadline; past any of them the try has failed.
constexpr int kReplyLimit = 4096;
constexpr int kLoggedLines = 5;
constexpr int kTryTimeoutSeconds = 30;
// How long a try may go on after stats_stop.
constexpr int64_t kStopGraceNs = 500000000;

struct config_t {
    int interval = kStatsDefaultInterval;
    char letter = 'T';
    std::string host = kServiceFeedWebHost;
    std::string path = kDefaultPath;
    std::string key;
    int tries = kStatsTries;
};

struct uploader_t {
    csync lock{""};
    config_t config;
    int forced_interval = 0;  // KESTRAD_TEST_STATS; 0: none
    int current = 0;
    stats_map_t maps[2];
    stats_pool_t pools[2]{stats_pool_t(kStatsPoolNodes), stats_pool_t(kStatsPoolNodes)};

    // Wakes the thread's sleeps at stats_stop.
    csync wake{"stats_wake"};
    std::atomic<bool> running{false};
    std::atomic<int64_t> stopped_at_ns{0};  // monotonic_ns() of the last stats_stop
    std::atomic<bool> started{false};
    std::atomic<bool> joinable{false};
    pthread_t thread{};
};

uploader_t g_uploader;
// Only stats_thread (or a test standing in for it) builds payloads.
uint8_t g_payload[kStatsPayloadSize];

int64_t monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_until_stopped(unsigned seconds) {
    uploader_t& u = g_uploader;
    const int64_t end = monotonic_ns() + static_cast<int64_t>(seconds) * 1000000000;
    csync_guard guard(u.wake);
    while (u.running) {
        const int64_t left = end - monotonic_ns();
        if (left <= 0) break;
        u.wake.wait(static_cast<int>((left + 999999999) / 1000000000));
    }
}

time_t system_time() { return ::time(nullptr); }

const stats_hooks_t kDefaultHooks = {nullptr, 80, 5, system_time, sleep_until_stopped, kTryTimeoutSeconds};
stats_hooks_t g_hooks = kDefaultHooks;

config_t config_copy() {
    csync_guard guard(g_uploader.lock);
    return g_uploader.config;
}

}  // namespace

int stats_switch_collections() {
    uploader_t& u = g_uploader;
    csync_guard guard(u.lock);
    const int old = u.current;
    u.current ^= 1;
    u.pools[u.current].reset();
    return old;
}

namespace {

// Whether a try in progress must give up for the stop: only once the stop
// is kStopGraceNs old, so that an upload to a healthy server that is nearly
// done still counts.
bool try_cut_by_stop() {
    const uploader_t& u = g_uploader;
    return !u.running && monotonic_ns() - u.stopped_at_ns >= kStopGraceNs;
}

// One POST and its reply: true when a line "OK" came, also as the last
// line of the body.
bool post_once(const config_t& c, const char* path, size_t length) {
    nPP::cHTTPReader http;
    http.set_timeout(g_hooks.reply_timeout_s, 0);
    http.set_limit(kReplyLimit);
    // Each wait of the client (the connect, each send, each read) has a
    // time-out of its own that a trickling server can meet for ever: the
    // try as a whole ends at its deadline, or soon after a stop.
    http.set_deadline_ms(static_cast<int64_t>(g_hooks.try_timeout_s) * 1000);
    http.set_stop(try_cut_by_stop);
    if (http.request(c.host.c_str(), path, g_hooks.connect_host, reinterpret_cast<const char*>(g_payload),
                     static_cast<int>(length), g_hooks.port, 0) != nPP::kReadOk)
        return false;
    char line[kLineLength + 1];
    int logged = 0;
    for (;;) {
        const int r = http.getline(line, kLineLength);
        if (r != nPP::kReadOk && r != nPP::kReadEnd) return false;
        if (std::strcmp(line, "OK") == 0) return true;
        const bool last = r == nPP::kReadEnd;
        if ((!last || line[0] != '\0') && logged < kLoggedLines) {
            std::printf("[stats][e]%s\n", util::printable_text(line).c_str());
            ++logged;
        }
        if (last) return false;
    }
}

}  // namespace

stats_hooks_t& stats_hooks() { return g_hooks; }
void reset_stats_hooks() { g_hooks = kDefaultHooks; }

bool parse_test_stats(const char* text, uint16_t* port, int* seconds) {
    if (text == nullptr) return false;
    char* end = nullptr;
    errno = 0;
    if (*text < '0' || *text > '9') return false;
    const unsigned long p = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != ',' || p < 1 || p > 65535) return false;
    const char* s = end + 1;
    if (*s < '0' || *s > '9') return false;
    const unsigned long v = std::strtoul(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < 1 || v > 86400) return false;
    *port = static_cast<uint16_t>(p);
    *seconds = static_cast<int>(v);
    return true;
}

void stats_configure(const char* host, const char* path, int interval, const char* key, char letter) {
    uploader_t& u = g_uploader;
    csync_guard guard(u.lock);
    // Uploads at least a step apart: an interval of 0 would post back to back.
    u.config.interval = interval < 1 ? 1 : interval;
    u.config.key = key != nullptr ? key : "";
    if (host != nullptr) u.config.host = host;
    if (path != nullptr) u.config.path = path;
    u.config.letter = letter != 0 ? letter : 'T';
}

void stats_start() {
    uploader_t& u = g_uploader;
    if (u.joinable) return;
    const char* test = std::getenv(kTestStatsVariable);
    if (test != nullptr) {
        uint16_t port = 0;
        int seconds = 0;
        if (parse_test_stats(test, &port, &seconds)) {
            g_hooks.connect_host = "127.0.0.1";
            g_hooks.port = port;
            {
                csync_guard guard(u.lock);
                u.forced_interval = seconds;
            }
            std::printf("[stats][w]Test hook %s: uploads go to 127.0.0.1:%u every %d s\n", kTestStatsVariable,
                        static_cast<unsigned>(port), seconds);
        } else {
            std::printf("[stats][w]Test hook %s ignored: \"%s\" is not PORT,SECONDS\n", kTestStatsVariable, test);
        }
    }
    u.running = true;
    pthread_t t;
    if (pthread_create(&t, nullptr, stats_thread, nullptr) == 0) {
        u.thread = t;
        u.joinable = true;
        u.started = true;
    } else {
        u.started = false;
    }
}

int stats_stop() {
    uploader_t& u = g_uploader;
    u.stopped_at_ns = monotonic_ns();
    u.running = false;
    csync_guard guard(u.wake);
    u.wake.broadcast();
    return 1;
}

bool stats_join(int seconds) {
    uploader_t& u = g_uploader;
    if (!u.joinable) return true;
    if (!util::join_within(u.thread, seconds)) return false;
    u.joinable = false;
    return true;
}

bool stats_started() { return g_uploader.started; }

int stats_add_positions(const void* records, int n) {
    uploader_t& u = g_uploader;
    const uint8_t* r = static_cast<const uint8_t*>(records);
    csync_guard guard(u.lock);
    for (int i = 0; i < n; ++i, r += kStatsWireRecordSize) stats_add_record(u.maps[u.current], u.pools[u.current], r);
    return 0;
}

int stats_interval() {
    csync_guard guard(g_uploader.lock);
    return g_uploader.forced_interval != 0 ? g_uploader.forced_interval : g_uploader.config.interval;
}

int stats_upload(const stats_map_t& collection, time_t now) {
    // A copy, so that a configuration download meanwhile cannot change the
    // key under the request.
    const config_t c = config_copy();
    const uint32_t now32 = static_cast<uint32_t>(now);
    const size_t length = stats_build_payload(collection, now32, g_payload, sizeof g_payload);

    SHA1 sha;
    sha.input(g_payload, length);
    uint32_t d[5] = {0, 0, 0, 0, 0};
    sha.result(d);
    uint8_t key_bytes[4] = {0, 0, 0, 0};
    std::memcpy(key_bytes, c.key.data(), c.key.size() < 4 ? c.key.size() : 4);
    const uint32_t i1 = get_le32(key_bytes) ^ now32;
    const std::string i4 = util::base64_encode(c.key);

    char path[kRequestPathSize];
    const int n = std::snprintf(path, sizeof path, "%s?i1=%x&i2=%u&i3=%08x%08x%08x%08x%08x&i4=%s&i5=%c&v=3",
                                c.path.c_str(), static_cast<unsigned>(i1), static_cast<unsigned>(now32),
                                static_cast<unsigned>(d[0]), static_cast<unsigned>(d[1]), static_cast<unsigned>(d[2]),
                                static_cast<unsigned>(d[3]), static_cast<unsigned>(d[4]), i4.c_str(), c.letter);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        std::printf("[stats][e]Request path too long (%d bytes), %u bytes not sent\n", n,
                    static_cast<unsigned>(length));
        return 0;
    }
    for (int k = 1; k <= c.tries; ++k) {
        if (post_once(c, path, length)) {
            std::printf("[stats][i]sent %u bytes\n", static_cast<unsigned>(length));
            return 1;
        }
        g_hooks.sleep_s(static_cast<unsigned>(5 * k));
        if (!g_uploader.running) break;
    }
    return 0;
}

void* stats_thread(void*) {
    uploader_t& u = g_uploader;
    time_t last = g_hooks.now();
    std::printf("[stats][i]Stats thread started\n");
    util::set_thread_name("stats_thread");
    for (;;) {
        const time_t now = g_hooks.now();
        // A clock set back must not hold the uploads back by as much.
        if (now < last) last = now;
        if (now - last < stats_interval()) {
            g_hooks.sleep_s(kStepSeconds);
        } else {
            const int old = stats_switch_collections();
            stats_upload(u.maps[old], now);
            u.maps[old].clear();
            last = now;
        }
        if (!u.running) break;
    }
    return nullptr;
}

int stats_current_index() {
    csync_guard guard(g_uploader.lock);
    return g_uploader.current;
}

stats_map_t& stats_collection(int index) { return g_uploader.maps[index & 1]; }
const stats_pool_t& stats_pool(int index) { return g_uploader.pools[index & 1]; }

void stats_reset_state(bool running) {
    uploader_t& u = g_uploader;
    csync_guard guard(u.lock);
    u.config = config_t();
    u.forced_interval = 0;
    u.current = 0;
    for (int i = 0; i < 2; ++i) {
        u.maps[i].clear();
        u.pools[i].reset();
    }
    u.running = running;
    u.started = false;
}
