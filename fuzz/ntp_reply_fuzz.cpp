// An SNTP reply is a datagram from the network: the check must stay within
// its bytes and give a finite offset for anything it accepts.
#include <arpa/inet.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/ntp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    // The first 8 bytes pick the request and arrival times; the rest is the reply.
    uint32_t sec, usec;
    std::memcpy(&sec, data, 4);
    std::memcpy(&usec, data + 4, 4);
    struct timeval sent = {static_cast<time_t>(sec), static_cast<suseconds_t>(usec % 1000000)};
    struct timeval arrival = {static_cast<time_t>(sec) + 1, 0};
    uint8_t request[kNtpPacketSize];
    ntp_build_request(request, sent);
    // Let accepted replies happen: echo the request when there is room.
    uint8_t reply[128];
    size_t n = size - 8 < sizeof reply ? size - 8 : sizeof reply;
    std::memcpy(reply, data + 8, n);
    if (n >= 32 && (reply[0] & 1)) std::memcpy(reply + 24, request + 40, 8);
    double off = 0;
    in_addr_t a = inet_addr("127.0.0.1");
    if (ntp_reply_offset(reply, n, a, a, request, arrival, &off) && !std::isfinite(off)) __builtin_trap();
    return 0;
}
