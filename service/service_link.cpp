// The station side of the service link: transports, receive, login, the UDP
// upgrade and the fixed messages.
//
// Receive results: 12 + length for a message; 0 when nothing came within
// the wait, the link's stop was asked, or a TCP message did not arrive
// whole within its deadline (the partial message is dropped); -1 the peer
// closed or a read failed, a type above 80, a length above 1400, a
// datagram under 12 bytes, or a link without a socket; -2 a wrong magic;
// -3 a datagram whose length field disagrees with its size; -4 a datagram
// from another address than the destination; other negative values are a
// failed wait or recvmsg, unchanged.
#include "service/service_link.h"

#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "foundation/http_reader.h"
#include "foundation/resolver.h"
#include "foundation/time_values.h"

const char* const kServiceFeedWebHost = "data.qorv.net";
const char* const kServiceSignupHost = "signup.qorv.net";
const char* const kServiceKeyRetrievalUrl = "https://www.qorv.net/key-retrieval";
const char* const kVesselDataHost = "vessels.invalid";

namespace {

using namespace svc;

// A UDP link's control buffer: room for one IP_PKTINFO message.
constexpr size_t kControlSize = 32;
static_assert(CMSG_SPACE(sizeof(struct in_pktinfo)) <= kControlSize, "control buffer too small");

constexpr int kLoginWaitS = 20;
constexpr int kLoginStatusWaitS = 65;
constexpr int kTimePingWaitS = 2;

service_link_limits_t g_limits;

// A message header for one datagram to or from `peer` with room for one
// control message.
struct msghdr datagram_header(struct sockaddr_in* peer, struct iovec* iov, uint8_t* control, size_t control_len) {
    struct msghdr mh;
    std::memset(&mh, 0, sizeof mh);
    mh.msg_name = peer;
    mh.msg_namelen = sizeof *peer;
    mh.msg_iov = iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = control_len;
    return mh;
}

// Keeps the batch sequence's low byte as the batch sub-type.
uint8_t low_byte(uint32_t v) { return static_cast<uint8_t>(v & 0xFF); }

// A link's send lock, when it has one, held for one scope.
class send_lock_hold {
public:
    explicit send_lock_hold(csync* lock) : lock_(lock) {
        if (lock_) lock_->lock();
    }
    ~send_lock_hold() {
        if (lock_) lock_->unlock();
    }
    send_lock_hold(const send_lock_hold&) = delete;
    send_lock_hold& operator=(const send_lock_hold&) = delete;

private:
    csync* lock_;
};

}  // namespace

service_link_limits_t& service_link_limits() { return g_limits; }

void reset_service_link_limits() {
    const service_link_limits_t defaults;
    g_limits.send_wait_ms = defaults.send_wait_ms.load();
    g_limits.message_ms = defaults.message_ms.load();
    g_limits.sink_post_ms = defaults.sink_post_ms.load();
    g_limits.sink_reply_ms = defaults.sink_reply_ms.load();
    g_limits.sink_reply_bytes = defaults.sink_reply_bytes.load();
}

cServiceLink::cServiceLink() : http_host_(kServiceFeedWebHost) { std::memset(&dest_, 0, sizeof dest_); }

cServiceLink::~cServiceLink() { sock_.close(); }

void cServiceLink::now(struct timeval* tv) const {
    if (clock_)
        clock_(tv);
    else
        ::gettimeofday(tv, nullptr);
}

int cServiceLink::close() {
    send_lock_hold hold(send_lock_);
    sock_.close();
    mode_ = kModeTcp;
    std::memset(&dest_, 0, sizeof dest_);
    reply_counts_ = 0;
    batch_sequence_ = 0;
    batches_sent_ = 0;
    learned_ = 0;
    return 0;
}

void cServiceLink::set_http_mode(const std::string& key, size_t reserve) {
    mode_ = kModeHttp;
    key_ = key;
    http_buffer_.reserve(reserve);
}

void cServiceLink::set_http_sink(const std::string& host, int port) {
    http_host_ = host;
    http_port_ = port;
}

void cServiceLink::set_session_id(uint32_t id) {
    send_lock_hold hold(send_lock_);
    session_id_ = id;
}

void cServiceLink::drop_socket() {
    send_lock_hold hold(send_lock_);
    sock_.close();
}

void cServiceLink::adopt_socket(cSocket& fresh, int mode, const struct sockaddr_in* dest) {
    const int tcp = fresh.kind == cSocket::kTcp ? 1 : 0;
    const int connected = fresh.connected;
    const int fd = fresh.release();
    send_lock_hold hold(send_lock_);
    sock_.attach(fd, tcp, connected);
    mode_ = mode;
    if (dest) dest_ = *dest;
}

// The name is resolved and the socket made before the send lock is taken:
// a sender waits only for the swap.
int cServiceLink::udp_towards(const char* host, int port) {
    in_addr_t a = resolve_host(host);
    if (a == INADDR_NONE) return -2;
    cSocket fresh;
    if (fresh.open_udp() < 0) return -1;
    struct sockaddr_in dest;
    std::memset(&dest, 0, sizeof dest);
    dest.sin_family = AF_INET;
    dest.sin_port = htons(static_cast<uint16_t>(port));
    dest.sin_addr.s_addr = a;
    adopt_socket(fresh, kModeUdp, &dest);
    learn_peer_ = 0;
    return 0;
}

int cServiceLink::open_udp(const char* host, int port) {
    drop_socket();
    return udp_towards(host, port);
}

int cServiceLink::open_tcp(const char* host, int port) {
    drop_socket();
    in_addr_t a = resolve_host(host);
    if (a == INADDR_NONE) return -2;
    cSocket fresh;
    if (fresh.open_tcp() < 0) return -1;
    const io_bounds_t bounds = stop_bounds();
    if (fresh.connect_address(a, port, 0, &bounds) != 0) {
        close();
        return -1;
    }
    adopt_socket(fresh, kModeTcp, nullptr);
    learn_peer_ = 0;
    return 0;
}

// --- sending ----------------------------------------------------------------

io_bounds_t cServiceLink::stop_bounds() const {
    io_bounds_t b;
    b.stop = stop_;
    return b;
}

io_bounds_t cServiceLink::bounds_for(int ms) const {
    io_bounds_t b = stop_bounds();
    b.expire_in_ms(ms);
    return b;
}

int cServiceLink::send_stream(const uint8_t* data, size_t n) {
    if (sock_.kind != cSocket::kTcp) return -1;
    size_t sent = 0;
    if (bounded_send(sock_.fd, data, n, -1, bounds_for(g_limits.send_wait_ms.load()), &sent))
        return static_cast<int>(n);
    // Part of a message went out and the rest never will: what follows on
    // the stream would be read from the middle of this one.
    const int saved = errno;
    if (sent > 0) ::shutdown(sock_.fd, SHUT_RDWR);
    errno = saved;
    return -1;
}

int cServiceLink::transmit(const uint8_t* data, size_t n) {
    if (mode_ == kModeTcp) return send_stream(data, n);
    if (!learned_) return static_cast<int>(sock_.send_to(data, n, &dest_));
    if (sock_.kind != cSocket::kUdp) return -1;

    // Leave from the address (and interface) on which the server's
    // datagrams arrive, so its replies keep finding this socket.
    struct iovec iov;
    iov.iov_base = const_cast<uint8_t*>(data);
    iov.iov_len = n;
    alignas(struct cmsghdr) uint8_t control[kControlSize];
    std::memset(control, 0, sizeof control);
    struct msghdr mh = datagram_header(&dest_, &iov, control, CMSG_SPACE(sizeof(struct in_pktinfo)));
    struct cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    struct in_pktinfo pi;
    std::memset(&pi, 0, sizeof pi);
    pi.ipi_ifindex = learned_ifindex_;
    pi.ipi_spec_dst = learned_local_;
    std::memcpy(CMSG_DATA(c), &pi, sizeof pi);
    return static_cast<int>(::sendmsg(sock_.fd, &mh, MSG_NOSIGNAL));
}

int cServiceLink::send_msg(service_msg_t& m) {
    // A builder's length past the buffer would send bytes that are not ours.
    if (m.length() > kMaxPayload) return -1;
    send_lock_hold hold(send_lock_);
    msg_stamp(m, session_id_);
    const size_t n = m.size();
    bytes_sent_ += static_cast<uint32_t>(n);
    if (mode_ == kModeHttp) {
        http_buffer_.insert(http_buffer_.end(), m.data, m.data + n);
        return static_cast<int>(n);
    }
    return transmit(m.data, n);
}

// --- receiving --------------------------------------------------------------

int cServiceLink::wait_readable(int wait_ms, const io_bounds_t& bounds) {
    if (!select_) return 1;
    const int r = bounded_poll(sock_.fd, POLLIN, wait_ms, bounds);
    last_read_ = r;
    return r;
}

int cServiceLink::recv_some(uint8_t* into, size_t want, int flags) {
    ssize_t r = ::recv(sock_.fd, into, want, flags);
    last_read_ = static_cast<int>(r);
    if (r <= 0) {
        last_errno_ = errno;
        return -1;
    }
    return static_cast<int>(r);
}

int cServiceLink::recv_tcp(service_msg_t& m, int timeout_s) {
    // The caller's wait is for the first byte. From there the whole message
    // has one deadline, whatever the caller's wait: giving up sooner inside
    // a header would leave the stream out of step for good, and a wait per
    // piece would let a server that trickles its bytes hold the link.
    int w = wait_readable(timeout_s < 0 ? 0 : timeout_s * 1000, stop_bounds());
    if (w <= 0) return w;
    const io_bounds_t message = bounds_for(g_limits.message_ms.load());
    size_t have = 0;
    while (have < kHeaderSize) {
        if (have > 0 && (w = wait_readable(-1, message)) <= 0) return w;
        int r = recv_some(m.data + have, kHeaderSize - have, select_ ? MSG_DONTWAIT : 0);
        if (r < 0) return -1;
        have += static_cast<size_t>(r);
    }
    int v = header_verdict_result(check_header(m.data));
    if (v != 0) return v;
    const size_t len = m.length();
    have = 0;
    while (have < len) {
        w = wait_readable(-1, message);
        if (w <= 0) return w;
        int r = recv_some(m.payload() + have, len - have, MSG_DONTWAIT);
        if (r < 0) return -1;
        have += static_cast<size_t>(r);
    }
    bytes_received_ += static_cast<uint32_t>(kHeaderSize + len);
    return static_cast<int>(kHeaderSize + len);
}

int cServiceLink::recv_udp(service_msg_t& m, int timeout_s) {
    int w = wait_readable(timeout_s < 0 ? 0 : timeout_s * 1000, stop_bounds());
    if (w <= 0) return w;
    struct sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    struct iovec iov = {m.data, kMsgSize};
    alignas(struct cmsghdr) uint8_t control[kControlSize];
    struct msghdr mh = datagram_header(&from, &iov, control, sizeof control);
    // MSG_TRUNC: the datagram's true size, so an oversized one cannot pass
    // for a whole message cut to the buffer.
    ssize_t n = ::recvmsg(sock_.fd, &mh, MSG_TRUNC);
    last_read_ = static_cast<int>(n);
    if (n < 0) {
        last_errno_ = errno;
        return static_cast<int>(n);
    }
    bool alternative = false;
    int r = check_datagram(m.data, static_cast<size_t>(n), &alternative);
    if (r < 0 || alternative) return r;

    bool learned = false;
    struct in_pktinfo pi;
    std::memset(&pi, 0, sizeof pi);
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        if (c->cmsg_len < CMSG_LEN(sizeof(struct in_pktinfo))) continue;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        learned = true;
    }
    // The reply path and the destination are what a sender reads.
    send_lock_hold hold(send_lock_);
    if (learned) {
        learned_ifindex_ = pi.ipi_ifindex;
        learned_local_ = pi.ipi_addr;
        learned_ = 1;
    }
    if (learn_peer_)
        dest_ = from;
    else if (from.sin_addr.s_addr != dest_.sin_addr.s_addr)
        return -4;
    return r;
}

int cServiceLink::recv_msg(service_msg_t& m, int timeout_s) {
    m.data[0] = 0;
    m.data[1] = 0;
    {
        send_lock_hold hold(send_lock_);
        learned_ = 0;
    }
    // The data sink has no socket: nothing can arrive.
    if (mode_ == kModeHttp || sock_.fd < 0) return -1;
    if (mode_ == kModeTcp) return recv_tcp(m, timeout_s);
    return recv_udp(m, timeout_s);
}

int cServiceLink::check_sync_reply(const service_msg_t& m) {
    int32_t status;
    if (m.type() == PT_STATUS) return read_status(m, &status) && status >= 0 ? 1 : 0;
    uint32_t a, b;
    if (m.type() == PT_COUNTERS && read_counters(m, &a, &b)) {
        first_reply_count_ = a;
        second_reply_count_ = b;
        reply_counts_ = 1;
        return 1;
    }
    return 0;
}

// --- login ------------------------------------------------------------------

int cServiceLink::login_status(const service_msg_t& m, char* refusal, size_t refusal_size) {
    int32_t status;
    if (!read_status(m, &status)) {
        close();
        return -1;
    }
    if (status >= 0) return 0;
    if (refusal) read_status_text(m, refusal, refusal_size);
    close();
    return status == -3 || status == -4 ? -100 : status;
}

int cServiceLink::finish_login(int timeout_s, int udp) {
    service_msg_t m;
    uint32_t id;
    if (recv_msg(m, timeout_s) <= 0 || !read_session(m, &id)) {
        close();
        return -1;
    }
    if (udp) bytes_received_ += static_cast<uint32_t>(m.size());
    batch_sequence_ = 0;
    batches_sent_ = 0;
    set_session_id(id);
    return 0;
}

int cServiceLink::login_udp(const char* host, int port, const char* a, const char* b, char* refusal,
                            size_t refusal_size, bool* try_tcp) {
    *try_tcp = false;
    if (udp_towards(host, port) != 0) return -1;
    set_session_id(0);

    service_msg_t m;
    build_login(m, PT_LOGIN_UDP, a, b);
    if (send_msg(m) <= 0) {
        close();
        return -1;
    }
    if (recv_msg(m, kLoginWaitS) <= 0 || m.type() != PT_UDP_ACK) {
        *try_tcp = true;
        return -1;
    }
    if (recv_msg(m, kLoginStatusWaitS) <= 0 || m.type() != PT_STATUS) {
        *try_tcp = true;
        return -1;
    }
    int s = login_status(m, refusal, refusal_size);
    if (s != 0) return s;
    return finish_login(kLoginWaitS, 1);
}

int cServiceLink::login_tcp(const char* host, int port, const char* a, const char* b, char* refusal,
                            size_t refusal_size) {
    mode_ = kModeTcp;
    sock_.close();
    if (sock_.open_tcp() < 0) return -1;
    const io_bounds_t bounds = stop_bounds();
    if (sock_.connect(host, port, 0, &bounds) != 0) {
        close();
        return -1;
    }
    service_msg_t m;
    if (recv_msg(m, kLoginWaitS) <= 0 || m.type() != PT_GREETING) {
        close();
        return -1;
    }
    build_login(m, m.subtype() == 1 ? PT_LOGIN_GREETED : PT_LOGIN, a, b);
    if (send_msg(m) <= 0) {
        close();
        return -1;
    }
    if (recv_msg(m, kLoginWaitS) <= 0 || m.type() != PT_STATUS) {
        close();
        return -1;
    }
    int s = login_status(m, refusal, refusal_size);
    if (s != 0) return s;
    return finish_login(kLoginWaitS, 0);
}

int cServiceLink::connect(const char* host, int port, const char* a, const char* b, char* refusal,
                          size_t refusal_size, int mode) {
    drop_socket();
    if (mode != kLoginTcp) {
        bool try_tcp = false;
        int r = login_udp(host, port, a, b, refusal, refusal_size, &try_tcp);
        if (!try_tcp) return r;
    }
    return login_tcp(host, port, a, b, refusal, refusal_size);
}

int cServiceLink::upgrade_udp() {
    struct sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    if (sock_.peer_address(&peer) != 0 || peer.sin_family != AF_INET) return -1;
    dest_ = peer;

    service_msg_t m;
    build_udp_upgrade(m);
    int r = send_msg(m);
    if (r <= 0) return r;
    r = recv_msg(m, kLoginWaitS);
    if (r <= 0) return r;

    uint32_t port;
    if (m.type() == PT_STATUS) {
        int32_t status;
        if (!read_status(m, &status)) return -1;
        if (status < 0) return 0;  // refused: the link stays on TCP
        port = static_cast<uint32_t>(status);
    } else if (m.type() == PT_COUNTERS && check_sync_reply(m)) {
        port = first_reply_count_;
    } else {
        return -1;
    }
    if (port >= 2 && port <= 65535) dest_.sin_port = htons(static_cast<uint16_t>(port));
    if (sock_.open_udp() < 0) return -1;
    mode_ = kModeUdp;
    int one = 1;
    ::setsockopt(sock_.fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    return 0;
}

// --- fixed messages -----------------------------------------------------------

int cServiceLink::send_ping(uint32_t n, uint32_t value) {
    service_msg_t m;
    build_ping(m, n, batch_sequence_, batches_sent_, value);
    int r = send_msg(m);
    return r > 0 ? 1 : r;
}

int cServiceLink::send_counters(int timeout_s) {
    service_msg_t m;
    build_counters_query(m, batch_sequence_, batches_sent_);
    send_msg(m);
    int r = recv_msg(m, timeout_s);
    if (r <= 0) return r;
    int32_t status;
    if (m.type() == PT_STATUS) return read_status(m, &status) && status >= 0 ? 1 : -1000;
    if (m.type() == PT_COUNTERS && check_sync_reply(m)) return 1;
    return -1000;
}

int cServiceLink::send_batch(service_msg_t& m) {
    batch_sequence_ += 1;
    batches_sent_ += 1;
    int r = send_msg(m);
    return r > 0 ? 1 : r;
}

int cServiceLink::send_aircraft(const uint8_t* records, const cDayTime& d) {
    service_msg_t m;
    // A batch past 1400 bytes is refused, not written past the buffer.
    if (!build_aircraft(m, PT_AIRCRAFT, low_byte(batch_sequence_ + 1), d.pack(), records, nullptr,
                        static_cast<uint32_t>(d.count())))
        return -1;
    return send_batch(m);
}

int cServiceLink::send_aircraft_ext(const uint8_t* records, const uint8_t* ext, const cDayTime& d) {
    service_msg_t m;
    if (!build_aircraft(m, PT_AIRCRAFT_EXT, low_byte(batch_sequence_ + 1), d.pack(), records, ext,
                        static_cast<uint32_t>(d.count())))
        return -1;
    return send_batch(m);
}

int cServiceLink::time_ping(struct timeval* offset) {
    struct timeval t1, sent, t2;
    now(&t1);
    now(&sent);
    service_msg_t m;
    build_time(m, sent);
    int r = send_msg(m);
    if (r < 0) return r;
    if (r == 0) return -1;

    service_msg_t reply;
    r = recv_msg(reply, kTimePingWaitS);
    now(&t2);
    if (r < 0) return r;
    struct timeval server;
    if (r == 0 || !read_time(reply, &server)) return -1;

    uint32_t round_trip_cs = tv_diff_cs(&t2, &t1);
    struct timeval half, a, b;
    tv_from_double(&half, round_trip_cs / 200.0);
    tv_add(&a, &server, &half);
    tv_add(&b, &t1, &half);
    tv_add(&b, &b, &half);
    tv_sub(offset, &a, &b);
    return 0;
}

int cServiceLink::flush_http() {
    if (mode_ != kModeHttp || http_buffer_.empty()) return 0;
    const std::string path = "/http-data-sink.php?key=" + key_;
    const int posted = static_cast<int>(http_buffer_.size());
    nPP::cHTTPReader http;
    http.set_stop(stop_);
    http.set_deadline_ms(g_limits.sink_post_ms.load());
    int r = http.request(http_host_.c_str(), path.c_str(), nullptr, reinterpret_cast<const char*>(http_buffer_.data()),
                         posted, http_port_, 0);
    http_buffer_.clear();  // whatever the outcome: the session resends nothing
    if (r != 0) return -1;
    // The data went out with the request; the reply tells nothing more, so
    // a sink that answers without end is read only so far and so long.
    std::vector<char> body(static_cast<size_t>(g_limits.sink_reply_bytes.load()) + 1);
    http.set_deadline_ms(g_limits.sink_reply_ms.load());
    http.read_body(body.data(), static_cast<int>(body.size() - 1));
    return posted;
}
