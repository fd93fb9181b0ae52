// Feed configurations come from the service's web host: whatever the
// document, applying it must keep the server list within its eight
// entries with every host terminated, the settings within their bounds, the
// station's position and ranges finite and the published alias printable.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/monitor.h"
#include "pipeline/decoder.h"
#include "service/feed_client.h"
#include "tests/support/monitor_value.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The configuration printout would drown the fuzzer's own output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    feed_set_monitor(Monitor::instance());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // cut at the first NUL by the parser
    cjson doc;
    if (feed_accept_config(text.c_str(), nullptr, &doc) != 0) return 0;
    if (g_feed_settings.interval.load() < 1) __builtin_trap();
    const float range = g_feed_settings.max_range.load();
    if (!(range >= 250.0f && range <= 500.0f)) __builtin_trap();
    const feed_position_t held = feed_config_position();
    if (!std::isfinite(held.lat) || !std::isfinite(held.lon)) __builtin_trap();

    feed_server_list_t servers;
    std::memset(servers.entries, 'x', sizeof servers.entries);
    if (feed_apply_config(&doc, false, &servers) != feed_apply_result::ok) __builtin_trap();
    const receiver_position_t p = g_decoder.position();
    for (float v : {p.lat, p.lat_rad, p.lon, p.altitude, p.air_range, p.ground_range})
        if (!std::isfinite(v)) __builtin_trap();
    if (servers.count < 1 || servers.count > feed_server_list_t::kMax || servers.current >= servers.count)
        __builtin_trap();
    for (unsigned i = 0; i < servers.count; ++i) {
        const feed_server_t& e = servers.entries[i];
        if (std::memchr(e.host, 0, sizeof e.host) == nullptr) __builtin_trap();
        if (i > 0 && (e.port == 0 || static_cast<unsigned char>(e.host[0]) <= ' ')) __builtin_trap();
    }
    for (unsigned char c : testing_support::monitor_value("feed_alias"))
        if (c < 0x20 || c >= 0x7F) __builtin_trap();
    return 0;
}
