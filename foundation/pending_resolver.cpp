// Stand-in until sockets and resolution are built: only the mode is kept.
#include <atomic>

#include "foundation/resolver.h"

namespace {
std::atomic<int> g_ping_mode{0};
}

void set_dns_ping_mode(int flag) { g_ping_mode = flag; }
int dns_ping_mode() { return g_ping_mode; }
