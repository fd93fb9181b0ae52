// Host-name resolution mode.
#pragma once

// 1: resolve names by the ping command; 0: the resolver library, with ping
// as the fallback.
void set_dns_ping_mode(int flag);
int dns_ping_mode();
