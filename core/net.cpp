#include "core/net.h"

#include <unistd.h>

#include <cstring>

#include "util/cfg.h"
#include "util/comp.h"

#ifndef BRONTEL_DEFAULT_HOST
#define BRONTEL_DEFAULT_HOST "collector.brontel.invalid"
#endif

namespace {

constexpr size_t kHostSize = 1025;
char g_host[kHostSize];
uint32_t g_port;

cfg_option_t options[] = {
    {"Host", CFG_VALUE_TYPE_STRING, g_host, nullptr, kHostSize, {BRONTEL_DEFAULT_HOST, 0, false, 0}, false},
    {"Port", CFG_VALUE_TYPE_PORT, &g_port, nullptr, 0, {nullptr, 10004, false, 0}, false},
};
cfg_section_t cfgDesc = {"NETWORK", nullptr, sizeof options / sizeof options[0], options};

}  // namespace

// Placeholder until the connection manager exists: idles until cancelled.
void* mainloop(void*) {
    for (;;) pause();
    return nullptr;
}

void NET_waitConnected() {
    for (;;) pause();
}
int NET_send(const void*, size_t) { return 0; }
size_t NET_recv(void*, size_t) { return 0; }
int emitDisconnect(int) { return 0; }
int NET_connectByName(const char*, const char*, unsigned) { return -1; }
void NET_getStats(net_stats_t* out) { memset(out, 0, sizeof *out); }

const comp_desc_t NET_comp = {"NET", nullptr, nullptr, nullptr, mainloop, nullptr, nullptr,
                              nullptr, nullptr, nullptr, &cfgDesc, nullptr};
