// The MLAT data path: the interest map of aircraft seen and aircraft the
// server asked for, the data packet the master thread fills frame by frame,
// and the lists the MLAT thread sends from them.
//
// The data packet, its flush time and the push bookkeeping belong to the
// master thread alone. The interest map is shared under the MLAT map lock,
// held for one find-or-insert (master) or one walk (MLAT thread).
//
// Sends. Every message on the MLAT link, from either thread, goes through
// mlat_send, which never waits for room: a server that stops reading must
// not stop the decoding of every output, nor hold the socket lock that the
// master thread takes. What cannot be sent at once is dropped; the MLAT
// thread sees the failures count and ends the registration.
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include "foundation/bytes.h"
#include "foundation/csync.h"
#include "foundation/monitor.h"
#include "pipeline/aircraft_map.h"
#include "pipeline/master_hooks.h"
#include "pipeline/modes_message.h"
#include "pipeline/settings.h"
#include "service/entry.h"
#include "service/mlat.h"
#include "service/service_link.h"

namespace {

// The socket lock is made before the link that keeps a pointer to it, and
// so outlives it: both live in this file, in this order.
csync g_socket_lock("");

struct mlat_link_t {
    cServiceLink link;
    // The end of a message that a TCP socket took only in part, under the
    // socket lock: it must go out before any other byte.
    uint8_t tail[svc::kMsgSize];
    size_t tail_length = 0;
    mlat_link_t() {
        link.set_send_lock(&g_socket_lock);
        // A connect to a server that never answers waits the system's time:
        // a stop must not wait with it.
        link.set_stop([] { return g_settings.running.load() == 0; });
    }
};
mlat_link_t g_link;

struct interest_t {
    int64_t last_seen;
    int64_t requested_until;
    bool position_recent;
    uint8_t nic;
};

csync g_map_lock("");
std::map<uint32_t, interest_t> g_interest;

std::atomic<bool> g_active{false};
std::atomic<uint64_t> g_bytes_sent{0};
std::atomic<uint64_t> g_packets_dropped{0};
std::atomic<unsigned> g_send_failures{0};

constexpr int64_t kRequestSeconds = 45;
constexpr int64_t kSeenSeconds = 45;
constexpr int64_t kForgetSeconds = 120;
constexpr int64_t kRecentPositionSeconds = 300;
constexpr int64_t kFirstFlushSeconds = 5;
constexpr int64_t kFlushSeconds = 2;
constexpr uint8_t kReferenceNic = 8;
constexpr int32_t kVolunteerAltitude = 2000;  // feet
constexpr int64_t kVolunteerPositionAge = 10;

// Master thread only.
struct push_state_t {
    mlat::data_packet_t packet;
    bool started = false;
    int64_t next_flush = 0;
};
push_state_t g_push;

bool icao_address(uint32_t address) { return (address & 0xFF000000u) == 0; }

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// With the socket lock held: sends what is left of a message taken in
// part. 1 when nothing is left, 0 when some still is, -1 when the
// connection failed.
int send_tail(int fd) {
    if (g_link.tail_length == 0) return 1;
    const ssize_t r = ::send(fd, g_link.tail, g_link.tail_length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) return would_block(errno) ? 0 : -1;
    const size_t sent = static_cast<size_t>(r);
    std::memmove(g_link.tail, g_link.tail + sent, g_link.tail_length - sent);
    g_link.tail_length -= sent;
    return g_link.tail_length == 0 ? 1 : 0;
}

// Sends the packet when it holds frames and the link is still registered;
// frames are kept when it is not. A packet the link does not take is
// dropped and counted: the frames are only worth something while fresh.
void flush(int64_t now) {
    mlat::data_packet_t& p = g_push.packet;
    if (p.count() == 0) return;
    const uint32_t count = p.count();
    int r;
    {
        csync_guard hold(g_socket_lock);
        if (!g_active) return;
        r = mlat_send(p.seal());
    }
    mlat_count_sent(r);
    Monitor* m = Monitor::instance();
    if (r <= 0) {
        ++g_send_failures;
        m->set("mlat-packets-dropped", static_cast<unsigned long long>(++g_packets_dropped));
    }
    m->set("mlat-time-last-push", static_cast<long long>(now));
    m->set("mlat-time-last-push_count", static_cast<unsigned>(count));
    p.clear();
}

void append(const aircraft_t& a, const modes_message_t& msg, bool time_reference, int64_t now) {
    const int level = mlat_reduce_flow();
    // Even addresses in every other 2^level-second window of the day, odd
    // ones in the others.
    if (level != 0 && ((a.address ^ (msg.ts_sod >> level)) & 1) != 0) return;
    mlat::data_packet_t& p = g_push.packet;
    // Midnight, or a frame out of order: what was collected is still good.
    if (p.fits(msg.ts_sod) == mlat::data_packet_t::fit::send_first) flush(now);
    p.append(msg.ts_sod, msg.ts_nsec, msg.data, msg.modes_is_long(), time_reference);
}

}  // namespace

cServiceLink& mlat_link() { return g_link.link; }
csync& mlat_socket_lock() { return g_socket_lock; }

bool mlat_active() { return g_active; }
void mlat_set_active(bool on) { g_active = on; }

void mlat_deactivate(bool close_link) {
    csync_guard hold(g_socket_lock);
    g_active = false;
    if (!close_link) return;
    g_link.link.close();
    g_link.tail_length = 0;
}

int mlat_open(const char* host, int port, bool tcp) {
    mlat_deactivate(true);
    g_send_failures = 0;
    if (tcp) return g_link.link.open_tcp(host, port);
    const int r = g_link.link.open_udp(host, port);
    // A datagram the system has no room for is dropped, not waited for:
    // the link's own sends pass no flag for that.
    const int fd = g_link.link.fd();
    if (r == 0 && fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return r;
}

int mlat_send(svc::service_msg_t& m) {
    cServiceLink& link = g_link.link;
    csync_guard hold(g_socket_lock);
    const int fd = link.fd();
    if (fd < 0 || link.mode() != cServiceLink::kModeTcp) return link.send_msg(m);
    if (m.length() > svc::kMaxPayload) return -1;
    const int drained = send_tail(fd);
    if (drained <= 0) return drained;
    svc::msg_stamp(m, link.session_id());
    const size_t n = m.size();
    const ssize_t r = ::send(fd, m.data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r < 0) return would_block(errno) ? 0 : -1;
    const size_t sent = static_cast<size_t>(r);
    if (sent == 0) return 0;
    std::memcpy(g_link.tail, m.data + sent, n - sent);
    g_link.tail_length = n - sent;
    return static_cast<int>(n);
}

uint64_t mlat_packets_dropped() { return g_packets_dropped; }
unsigned mlat_send_failures() { return g_send_failures; }

uint64_t mlat_bytes_sent() { return g_bytes_sent; }
void mlat_count_sent(int result) {
    if (result > 0) g_bytes_sent += static_cast<uint64_t>(result);
}

void mlat_push_message(aircraft_t* a, const modes_message_t* msg, int64_t now) {
    if (!g_push.started) {
        g_push.started = true;
        g_push.next_flush = now + kFirstFlushSeconds;
    }
    if (!g_active || (a->known & acbit::kAltitude) == 0 || !icao_address(a->address)) return;

    const int df = msg->modes_df();
    bool time_reference = false;
    if (a->time_reference) {
        // Only airborne positions of good integrity serve the clock.
        if (df != 17 || (a->updated & acbit::kPosition) == 0 || a->nic < kReferenceNic || a->on_ground) return;
        time_reference = true;
    } else if (df == 18) {
        return;
    }

    const bool recent = a->es_position && now - static_cast<int64_t>(a->position_time.tv_sec) < kRecentPositionSeconds;
    bool wanted = false;
    {
        csync_guard hold(g_map_lock);
        auto it = g_interest.find(a->address);
        if (it == g_interest.end()) {
            g_interest.emplace(a->address, interest_t{now, 0, recent, a->nic});
        } else {
            interest_t& e = it->second;
            e.position_recent = recent;
            if (a->nic != 0) e.nic = a->nic;
            e.last_seen = now;
            wanted = e.requested_until >= now;
        }
    }
    if (wanted || time_reference) append(*a, *msg, time_reference, now);

    if (g_push.packet.full() || now >= g_push.next_flush) {
        flush(now);
        g_push.next_flush = now + kFlushSeconds;
    }
}

int mlat_handle_request_list(const svc::service_msg_t* msg) {
    const unsigned n = mlat::request_count(*msg);
    const int64_t now = static_cast<int64_t>(clock_now());
    csync_guard hold(g_map_lock);
    for (unsigned i = 0; i < n; ++i) {
        auto it = g_interest.emplace(mlat::request_address(*msg, i), interest_t{0, 0, false, 0}).first;
        it->second.requested_until = now + kRequestSeconds;
    }
    return 1;
}

bool mlat_send_seen_list() {
    svc::service_msg_t m;
    const int64_t now = static_cast<int64_t>(clock_now());
    unsigned n = 0;
    {
        csync_guard hold(g_map_lock);
        for (auto it = g_interest.begin(); it != g_interest.end();) {
            const interest_t& e = it->second;
            if (e.last_seen >= now - kSeenSeconds) {
                if (n < mlat::kMaxSeen)
                    put_le32(m.payload() + 4 * n++, mlat::seen_entry(it->first, e.position_recent, e.nic));
                ++it;
            } else if (now > e.requested_until && e.last_seen < now - kForgetSeconds) {
                it = g_interest.erase(it);
            } else {
                ++it;
            }
        }
    }
    svc::msg_init(m, mlat::kTypeList, 0, static_cast<uint16_t>(4 * n));
    Monitor* mon = Monitor::instance();
    mon->set("mlat-number-seen", n);
    mon->set("mlat-time-last-seen", static_cast<long long>(now));
    return mlat_send(m) >= 0;
}

unsigned mlat_collect_eligible_aircraft(uint32_t* out, unsigned max) {
    const int64_t now = static_cast<int64_t>(clock_now());
    unsigned n = 0;
    {
        csync_guard hold(g_aircraft_map_lock);
        for (g_aircraft_map.rewind(); aircraft_t* a = g_aircraft_map.current(); g_aircraft_map.next(false)) {
            if (n >= max) break;
            if ((a->known & acbit::kPosition) == 0 || a->altitude < kVolunteerAltitude || a->nic < kReferenceNic)
                continue;
            if (static_cast<int64_t>(a->position_time.tv_sec) < now - kVolunteerPositionAge) continue;
            out[n++] = a->address;
        }
    }
    std::sort(out, out + n);
    return n;
}

bool mlat_interest_find(uint32_t address, mlat_interest_t* out) {
    csync_guard hold(g_map_lock);
    auto it = g_interest.find(address);
    if (it == g_interest.end()) return false;
    out->last_seen = it->second.last_seen;
    out->requested_until = it->second.requested_until;
    out->position_recent = it->second.position_recent;
    out->nic = it->second.nic;
    return true;
}

size_t mlat_interest_size() {
    csync_guard hold(g_map_lock);
    return g_interest.size();
}

void mlat_data_reset() {
    {
        csync_guard hold(g_map_lock);
        g_interest.clear();
    }
    g_push.packet.clear();
    g_push.started = false;
    g_push.next_flush = 0;
    g_active = false;
    g_bytes_sent = 0;
    g_packets_dropped = 0;
    g_send_failures = 0;
    csync_guard hold(g_socket_lock);
    g_link.tail_length = 0;
}
