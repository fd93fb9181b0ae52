// SNTP (version 3) client: measures the offset of the system clock against
// public NTP servers. The clock itself is never set; offsets go back to the
// caller. One client serves one synchronisation attempt on one thread.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/socket.h"

struct ntp_server_t {
    std::string host;
    unsigned mask;  // the bit of the sync mask that selects it
};

// The servers in the order a pass queries them, and their UDP port.
struct ntp_servers_t {
    std::vector<ntp_server_t> servers;
    uint16_t port = 123;
};

// The regional public pool servers: Europe 0x01, North America 0x02, Asia
// 0x08, Oceania 0x20, then South America and Africa, both on 0x04.
const ntp_servers_t& default_ntp_servers();

constexpr size_t kNtpPacketSize = 48;

// The request: LI 0, version 3, mode 3, and `sent` as transmit timestamp.
void ntp_build_request(uint8_t out[kNtpPacketSize], const struct timeval& sent);

// Checks a reply and computes the offset ((T2 - T1) + (T3 - T4)) / 2. The
// reply must hold 48 bytes or more, come from the queried address, carry a
// stratum of 1 to 15 and echo the request's transmit timestamp as its
// originate timestamp (so a late answer to an earlier request is refused).
bool ntp_reply_offset(const uint8_t* reply, size_t len, in_addr_t from, in_addr_t queried,
                      const uint8_t request[kNtpPacketSize], const struct timeval& arrival, double* offset);

class cNtpClient {
public:
    cNtpClient();
    explicit cNtpClient(ntp_servers_t servers);
    ~cNtpClient();
    cNtpClient(const cNtpClient&) = delete;
    cNtpClient& operator=(const cNtpClient&) = delete;

    // One exchange with one server; the offset in seconds.
    bool query(const char* host, double* offset);
    // Queries the servers the mask selects, pass after pass, and gives the
    // trimmed mean offset. 1 on success, 0 on failure (also for a mask that
    // selects no server). With `running` given, a flag found clear before a
    // query ends the attempt as a failure: a stopping program does not wait
    // out up to 18 queries.
    int sync(struct timeval* offset, unsigned mask, const std::atomic<uint8_t>* running = nullptr);
    // (Re)opens the UDP socket.
    bool open();

private:
    void drop_stale_replies();

    cSocket sock_;
    ntp_servers_t servers_;
};

// The trimmed mean of a sync: the extremes dropped (two each for 11 or 12
// offsets, one each otherwise). The offsets are sorted in place.
double ntp_trimmed_mean(std::vector<double>& offsets);
