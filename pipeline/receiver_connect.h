// The TCP connect of the receiver drivers: no time-out of its own (a
// receiver may take as long as the network needs), but a program that is
// stopping gives up at once instead of waiting for the system's time-out.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

// A connected, blocking stream socket (close-on-exec) to address:port, or -1.
// running may be null; when it clears, a pending connect is abandoned.
int receiver_tcp_connect(struct in_addr address, int port, const std::atomic<uint8_t>* running);
