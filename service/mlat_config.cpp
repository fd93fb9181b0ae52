// The MLAT configuration and the hooks of the MLAT and GPS-only threads.
//
// The feed client thread writes the configuration when it applies a
// downloaded feed configuration, the MLAT thread reads it once per pass:
// the whole record is copied under a small lock, so the host, mode and
// alias texts are never read half written. The reduce-flow level is also
// kept in an atomic of its own, which the master thread reads per frame.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/config.h"
#include "foundation/json_reader.h"
#include "foundation/util.h"
#include "pipeline/settings.h"
#include "service/feed_client.h"
#include "service/gps_client.h"
#include "service/mlat.h"

const char* const kMlatDefaultHost = "mlat.qorv.net";

mlat_config_t::mlat_config_t() { util::safe_strncpy(host, kMlatDefaultHost, sizeof host); }

namespace {

std::mutex g_config_lock;
mlat_config_t g_config;
std::atomic<int> g_reduce_flow{0};

constexpr const char* kMacFile = "/sys/class/net/eth0/address";
constexpr size_t kMacTextLength = 17;

void real_sleep(unsigned seconds) { ::sleep(seconds); }

mlat_hooks_t default_hooks() { return mlat_hooks_t{real_sleep, INT_MAX, kGpsPort, kMacFile}; }
mlat_hooks_t g_hooks = default_hooks();

// The decimal number the text begins with; `fallback` for an empty text.
long decimal(const char* text, long fallback) {
    if (text == nullptr || *text == 0) return fallback;
    return std::strtol(text, nullptr, 10);
}

// Decimal, 0x hexadecimal or 0 octal, as the service writes its levels.
long any_base(const char* text) {
    if (text == nullptr || *text == 0) return 0;
    return std::strtol(text, nullptr, 0);
}

}  // namespace

void mlat_apply_config(const cjsonnode* mlat) {
    // The lookups need a node they may call; the reader's missing node
    // answers every lookup with itself.
    cjsonnode* node = const_cast<cjsonnode*>(mlat);
    const bool enabled = node != nullptr && decimal(node->node_text("enabled", 0), 0) == 1 && feed_mobile_flag() == 0;

    std::lock_guard<std::mutex> g(g_config_lock);
    g_config.enabled = enabled ? 1 : 0;
    if (enabled) {
        char hw[18];
        mlat_read_hwaddr(hw);
        util::safe_strncpy(g_config.hwaddr, hw, sizeof g_config.hwaddr);
        util::safe_strncpy(g_config.host, node->node_text("server", 0), sizeof g_config.host);
        // A port no TCP or UDP port can be connects nowhere, as 0 does.
        const long port = decimal(node->node_text("server-port", 0), 0);
        g_config.port = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
        util::safe_strncpy(g_config.mode, node->node_text("mode", 0), sizeof g_config.mode);
        util::safe_strncpy(g_config.alias, node->node_text("alias", 0), sizeof g_config.alias);
        g_config.reduce_flow = static_cast<int32_t>(any_base(node->node_text("reduce-flow", 0)) & 15);
        g_reduce_flow = g_config.reduce_flow;
    }
    g_config.received = 1;
}

mlat_config_t mlat_config() {
    std::lock_guard<std::mutex> g(g_config_lock);
    return g_config;
}

void mlat_config_set_port(uint16_t port) {
    std::lock_guard<std::mutex> g(g_config_lock);
    // The thread starts before the feed client downloads a configuration;
    // should it ever start later, the downloaded port stands.
    if (!g_config.received) g_config.port = port;
}

int mlat_reduce_flow() { return g_reduce_flow; }

void mlat_config_reset() {
    std::lock_guard<std::mutex> g(g_config_lock);
    g_config = mlat_config_t();
    g_reduce_flow = 0;
}

void mlat_read_hwaddr(char out[18]) {
    if (lc_isset("hwaddr")) {
        util::safe_strncpy(out, lc_arg("hwaddr", ""), kMacTextLength + 1);
        return;
    }
    std::strcpy(out, "00:00:00:00:00:00");
    const int fd = ::open(g_hooks.mac_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[kMacTextLength];
    size_t have = 0;
    while (have < sizeof buf) {
        const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    if (have < kMacTextLength) return;
    std::memcpy(out, buf, kMacTextLength);
    out[kMacTextLength] = 0;
}

mlat_hooks_t& mlat_hooks() { return g_hooks; }
void reset_mlat_hooks() { g_hooks = default_hooks(); }

void mlat_sleep(unsigned seconds) {
    for (unsigned i = 0; i < seconds && g_settings.running; ++i) g_hooks.sleep_s(1);
}

int mlat_wait(int seconds) { return seconds < g_hooks.max_wait_s ? seconds : g_hooks.max_wait_s; }
