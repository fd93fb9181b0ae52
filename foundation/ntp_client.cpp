/*
 * Measures a clock offset by SNTP over one UDP socket. query() resolves a host, discards stale
 * datagrams and sends a 48-byte request stamped with the current time. It waits up to 1.5 s for a
 * reply, which ntp_reply_offset() checks before applying the four-timestamp formula. sync()
 * repeats query() over the servers a mask selects, pass after pass, and returns the trimmed mean
 * of at most 12 offsets as a timeval. Timestamps convert between timeval and the 32.32 NTP format,
 * and the arrival time goes through the same conversion so all four share its rounding.
 */
#include "foundation/ntp_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/resolver.h"
#include "foundation/time_values.h"

namespace {

// Seconds from the NTP era start (1900) to the Unix epoch (1970).
const uint32_t kNtpToUnix = 2208988800u;
// 500000 microseconds become 0.5 * 4294967295 = 2147483647.5, and the cast stores 2147483647.
const double kFractionScale = 4294967295.0;  // 2^32 - 1, both ways
const int kReplyWaitMs = 1500;
// Room beyond the 48-byte header; only the first 48 bytes are ever read.
const size_t kReplyBuffer = 68;

void put_ntp_time(uint8_t* p, const struct timeval& tv) {
    // The sum is formed in 64 bits and wraps modulo 2^32 in the cast.
    put_be32(p, static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) + kNtpToUnix));
    put_be32(p + 4, static_cast<uint32_t>(static_cast<double>(tv.tv_usec) * 0.000001 * kFractionScale));
}

double ntp_time_seconds(const uint8_t* p) {
    // A field of 2208988801 gives 1 second.
    uint32_t secs = get_be32(p) - kNtpToUnix;  // modulo 2^32, unsigned
    return static_cast<double>(secs) + static_cast<double>(get_be32(p + 4)) / kFractionScale;
}

// Seconds of a timeval as the NTP conversion sees it: its microseconds
// go to a fraction and back, as for the sent timestamp.
double timeval_seconds(const struct timeval& tv) {
    uint8_t b[8];
    put_ntp_time(b, tv);
    return ntp_time_seconds(b);
}

}  // namespace

const ntp_servers_t& default_ntp_servers() {
    // A function-local static, built once on first use. Two servers share 0x04, so that one bit
    // selects both.
    static const ntp_servers_t table = {{
                                            {"europe.pool.ntp.org", 0x01},
                                            {"north-america.pool.ntp.org", 0x02},
                                            {"asia.pool.ntp.org", 0x08},
                                            {"oceania.pool.ntp.org", 0x20},
                                            {"south-america.pool.ntp.org", 0x04},
                                            {"africa.pool.ntp.org", 0x04},
                                        },
                                        123};
    return table;
}

void ntp_build_request(uint8_t out[kNtpPacketSize], const struct timeval& sent) {
    std::memset(out, 0, kNtpPacketSize);
    // 0x1B packs LI 0, version 3, mode 3; every other field stays zero apart from the transmit
    // timestamp at offset 40.
    out[0] = 0x1B;
    put_ntp_time(out + 40, sent);
}

bool ntp_reply_offset(const uint8_t* reply, size_t len, in_addr_t from, in_addr_t queried,
                      const uint8_t request[kNtpPacketSize], const struct timeval& arrival, double* offset) {
    // The length is checked before any byte of the reply is read.
    if (len < kNtpPacketSize || from != queried) return false;
    if (reply[1] < 1 || reply[1] > 15) return false;
    // The originate field (offset 24) must equal the request's transmit timestamp byte for byte.
    if (std::memcmp(reply + 24, request + 40, 8) != 0) return false;
    double t1 = ntp_time_seconds(request + 40);
    double t2 = ntp_time_seconds(reply + 32);
    double t3 = ntp_time_seconds(reply + 40);
    double t4 = timeval_seconds(arrival);
    *offset = ((t2 - t1) + (t3 - t4)) * 0.5;
    return true;
}

double ntp_trimmed_mean(std::vector<double>& offsets) {
    std::sort(offsets.begin(), offsets.end());
    // Twelve offsets keep the middle 8; five keep the middle 3. Two or fewer give 0.0.
    size_t drop = offsets.size() > 10 ? 2 : 1;
    if (offsets.size() <= 2 * drop) return 0.0;
    double sum = 0;
    for (size_t i = drop; i < offsets.size() - drop; ++i) sum += offsets[i];
    return sum / static_cast<double>(offsets.size() - 2 * drop);
}

cNtpClient::cNtpClient() : servers_(default_ntp_servers()) {}
cNtpClient::cNtpClient(ntp_servers_t servers) : servers_(std::move(servers)) {}
cNtpClient::~cNtpClient() { sock_.close(); }

bool cNtpClient::open() { return sock_.open_udp() >= 0; }

void cNtpClient::drop_stale_replies() {
    uint8_t buf[kReplyBuffer];
    for (;;) {
        // Every queued datagram, an empty one included, is discarded. The loop ends at the first
        // error other than EINTR, normally the empty queue.
        ssize_t n = ::recv(sock_.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
    }
}

bool cNtpClient::query(const char* host, double* offset) {
    // The socket opens on the first query.
    if (sock_.fd <= 0 && !open()) return false;
    in_addr_t addr = resolve_host(host);
    if (addr == INADDR_NONE) return false;
    // The receive timeout bounds a blocking receive to the same 1.5 s as the poll.
    struct timeval rcv_timeout = {1, 500000};
    ::setsockopt(sock_.fd, SOL_SOCKET, SO_RCVTIMEO, &rcv_timeout, sizeof rcv_timeout);

    // An answer that came too late for an earlier query is waiting here.
    drop_stale_replies();

    uint8_t request[kNtpPacketSize];
    struct timeval sent;
    ::gettimeofday(&sent, nullptr);
    ntp_build_request(request, sent);
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(servers_.port);
    to.sin_addr.s_addr = addr;
    if (sock_.send_to(request, sizeof request, &to) < 0) return false;

    struct pollfd p = {sock_.fd, POLLIN, 0};
    int r;
    // Each EINTR restarts the poll with the full 1500 ms; a timeout or another error fails the
    // query.
    do {
        r = ::poll(&p, 1, kReplyWaitMs);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;

    uint8_t reply[kReplyBuffer];
    struct sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    ssize_t n = sock_.recv_from(reply, sizeof reply, &from);
    struct timeval arrival;
    ::gettimeofday(&arrival, nullptr);
    if (n < 0) return false;
    return ntp_reply_offset(reply, static_cast<size_t>(n), from.sin_addr.s_addr, addr, request, arrival, offset);
}

int cNtpClient::sync(struct timeval* offset, unsigned mask, const std::atomic<uint8_t>* running) {
    bool any = false;
    // A mask that selects no server fails before any query is made.
    for (const auto& s : servers_.servers) any = any || (s.mask & mask) != 0;
    if (!any) return 0;

    std::vector<double> offsets;
    int queries = 0;
    for (int passes = 1;; ++passes) {
        for (const auto& s : servers_.servers) {
            if ((s.mask & mask) == 0) continue;
            if (running && running->load() == 0) return 0;
            ++queries;
            double o;
            // A failed query still counts, as does a thirteenth offset, which is dropped.
            if (query(s.host.c_str(), &o) && offsets.size() < 12) offsets.push_back(o);
        }
        size_t ok = offsets.size();
        // Mask 0x04 selects two servers: if every query succeeds, pass 3 reaches 6 offsets. If all
        // fail, pass 8 reaches 16 queries and the sync fails.
        if (passes >= 2 && ok >= 6) break;
        if (queries > 15) {
            if (ok >= 4) break;
            return 0;
        }
    }
    tv_from_double(offset, ntp_trimmed_mean(offsets));
    return 1;
}
