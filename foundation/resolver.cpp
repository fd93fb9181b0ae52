/*
 * resolve_host turns a name into one IPv4 address, first taking it as dotted text, then asking the
 * ping command (mode 1) or the lookup behind g_lookup under resolver_lock (mode 0). In mode 0, a
 * name the lookup leaves empty or unresolved also goes to ping. The ping path hands only names
 * that pass is_plain_host_name to the shell and reads the address back from ping's first line.
 * g_ping_mode and g_lookup are atomics shared by every calling thread.
 */
#include "foundation/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/util.h"

namespace {

std::atomic<int> g_ping_mode{0};

// Only 4-byte addresses are taken: a result of any other length gives the empty list, as a failed
// lookup does.
std::vector<in_addr_t> library_lookup(const char* name) {
    std::vector<in_addr_t> out;
    struct hostent* he = ::gethostbyname(name);
    if (he == nullptr || he->h_length != 4 || he->h_addr_list == nullptr) return out;
    for (char** a = he->h_addr_list; *a != nullptr; ++a) {
        in_addr_t v;
        // Copied rather than cast, so the list's bytes need no particular alignment.
        std::memcpy(&v, *a, 4);
        out.push_back(v);
    }
    return out;
}

std::atomic<host_lookup_fn> g_lookup{library_lookup};

bool plain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

}  // namespace

void set_dns_ping_mode(int flag) { g_ping_mode = flag; }
int dns_ping_mode() { return g_ping_mode; }

csync& resolver_lock() {
    // Never destroyed: resolutions may still run while the exit handlers do.
    static csync* lock = new csync("");
    return *lock;
}

void set_host_lookup(host_lookup_fn fn) { g_lookup = fn ? fn : library_lookup; }

bool is_plain_host_name(const char* name) {
    if (name == nullptr || name[0] == '\0' || name[0] == '-') return false;
    size_t n = 0;
    // n counts the characters checked, so a 253-character name passes and the 254th character
    // fails it.
    for (const char* p = name; *p; ++p, ++n) {
        if (n >= 253 || !plain_char(*p)) return false;
    }
    return true;
}

in_addr_t parse_ping_output(const std::string& line) {
    if (line.compare(0, 5, "PING ") != 0) return INADDR_NONE;
    size_t open = line.find('(', 5);
    if (open == std::string::npos) return INADDR_NONE;
    size_t close = line.find(')', open + 5);
    if (close == std::string::npos) return INADDR_NONE;
    return ::inet_addr(line.substr(open + 1, close - open - 1).c_str());
}

in_addr_t resolve_by_ping(const char* name) {
    if (!is_plain_host_name(name)) return INADDR_NONE;
    // A plain name holds no quote, so the single quotes keep it one argument; errors are discarded
    // and only ping's first line is kept.
    std::string cmd = std::string("ping -c 1 '") + name + "' 2>/dev/null | head -n 1";
    int status = 0;
    // The exit status is not looked at: output without a leading "PING " (none at all included)
    // gives INADDR_NONE.
    return parse_ping_output(util::shell_output(cmd.c_str(), &status));
}

in_addr_t resolve_host(const char* name) {
    if (name == nullptr) return INADDR_NONE;
    in_addr_t a = ::inet_addr(name);
    if (a != INADDR_NONE) return a;
    if (g_ping_mode) return resolve_by_ping(name);

    std::vector<in_addr_t> found;
    {
        // The lock covers the lookup alone; its result is copied out before the lock is released.
        csync_guard g(resolver_lock());
        found = g_lookup.load()(name);
    }
    if (found.empty()) return resolve_by_ping(name);
    // Spreads the load over every address of the name.
    in_addr_t pick = found.size() == 1 ? found[0] : found[static_cast<size_t>(std::rand()) % found.size()];
    if (pick == INADDR_NONE) return resolve_by_ping(name);
    return pick;
}
