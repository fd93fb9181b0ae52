// Host-name resolution, IPv4 only. Addresses are 32-bit values in network
// byte order (the four bytes of the dotted text in memory order);
// INADDR_NONE (all bits set) means "not resolved".
//
// Two modes, chosen once at start-up before other threads run: the resolver
// library with the ping command as its fallback (0), or the ping command
// alone (1). Nothing is cached: every call resolves again.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "foundation/csync.h"

// 1: resolve names by the ping command; 0: the resolver library, with ping
// as the fallback.
void set_dns_ping_mode(int flag);
int dns_ping_mode();

// A dotted address at once; otherwise by the current mode.
in_addr_t resolve_host(const char* name);

// Runs "ping -c 1 '<name>'" and takes the address from its first line. Only
// plain host names are given to the shell (see is_plain_host_name); any
// other text gives INADDR_NONE without running anything.
in_addr_t resolve_by_ping(const char* name);

// 1 to 253 characters of letters, digits, '.', '-' and '_', not beginning
// with '-': names from the network or the web UI must never reach the shell
// as code, nor ping as an option.
bool is_plain_host_name(const char* name);

// The address in ping's first line: "PING <name> (<address>) ...".
in_addr_t parse_ping_output(const std::string& first_line);

// Serialises the resolver library, whose lookup is not reentrant.
csync& resolver_lock();

// The library lookup behind resolve_host: every IPv4 address of a name,
// empty when it has none. Runs under the resolver lock. Tests install a
// table so that no query leaves the machine; NULL restores gethostbyname.
using host_lookup_fn = std::vector<in_addr_t> (*)(const char* name);
void set_host_lookup(host_lookup_fn fn);
