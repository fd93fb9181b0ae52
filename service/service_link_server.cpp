// The server side of the service link: listening, adopting descriptors and
// the messages only a server sends. The station never calls these; our own
// stand-in servers and tools do.
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "service/service_link.h"

using namespace svc;

// Server-side sends and socket setup of cServiceLink. Each send_* method fills one service_msg_t
// on the stack with the matching builder and hands it to send_msg. send_admin is the exception: it
// stamps its own message and writes to dest_ directly. listen opens and binds the link's socket;
// accept then hands out TCP connections, which attach can adopt and detach can give back.
// recv_partial reads from whatever descriptor it is given and keeps its progress inside the
// caller's buffer, so each connection needs only a buffer of its own.
int cServiceLink::send_udp_ack() {
    service_msg_t m;
    build_udp_ack(m);
    return send_msg(m);
}

int cServiceLink::send_counters_reply(uint32_t first, uint32_t second) {
    service_msg_t m;
    build_counters_reply(m, first, second);
    return send_msg(m);
}

int cServiceLink::send_session(uint32_t id, uint8_t flags) {
    service_msg_t m;
    build_session(m, id, flags);
    return send_msg(m);
}

int cServiceLink::send_status(int32_t status, const char* text) {
    service_msg_t m;
    // A text over kMaxStatusText characters builds nothing, so -1 comes back before any send.
    if (!build_status(m, status, text)) return -1;
    return send_msg(m);
}

int cServiceLink::send_ok() {
    service_msg_t m;
    build_ok(m);
    return send_msg(m);
}

int cServiceLink::send_greeting(const char* text) {
    struct timeval tv;
    now(&tv);
    service_msg_t m;
    build_greeting(m, static_cast<uint32_t>(tv.tv_sec), text);
    return send_msg(m);
}

int cServiceLink::send_time() {
    struct timeval tv;
    now(&tv);
    service_msg_t m;
    build_time(m, tv);
    return send_msg(m);
}

int cServiceLink::send_check() {
    service_msg_t m;
    build_check(m);
    send_msg(m);
    int r = recv_msg(m, 20);
    if (r < 0) return r;
    if (r == 0) return -1;
    // Success needs a status whose first payload byte is 1. That is what build_ok sends: status 1
    // written little-endian. A 0 from recv_msg counts as failure too.
    return m.type() == PT_STATUS && m.length() >= 1 && m.payload()[0] == 1 ? 1 : -1;
}

int cServiceLink::send_admin(uint8_t type, uint32_t value, const uint8_t* bytes, size_t length) {
    if (type < PT_ADMIN || type > PT_ADMIN_LAST) throw "Method should only be used for PT_ADMIN messages";
    if (mode_ != kModeUdp || length > kMaxPayload) return -1;
    service_msg_t m;
    msg_init(m, type, 0, static_cast<uint16_t>(length));
    if (length > 0) std::memcpy(m.payload(), bytes, length);
    msg_stamp(m, value);
    // The session field carries `value`, and the message goes straight to dest_ over the UDP
    // socket instead of through send_msg.
    return static_cast<int>(sock_.send_to(m.data, m.size(), &dest_));
}

int cServiceLink::listen(int mode, int port, in_addr_t address) {
    close();
    mode_ = mode;
    learn_peer_ = 1;
    const bool tcp = mode == kModeTcp;
    if ((tcp ? sock_.open_tcp() : sock_.open_udp()) < 0) {
        sock_.close();
        return -1;
    }
    int one = 1;
    ::setsockopt(sock_.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // IP_PKTINFO makes each UDP receive report the local address the datagram was sent to.
    if (mode == kModeUdp) ::setsockopt(sock_.fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    // `address` is used as given, so it must already be in network byte order. Port 0 lets the
    // system choose, and local_port then reports the choice.
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = address;
    if (::bind(sock_.fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 ||
        (tcp && ::listen(sock_.fd, 5) != 0)) {
        sock_.close();
        return -1;
    }
    return 0;
}

int cServiceLink::local_port() const {
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (sock_.fd < 0 || ::getsockname(sock_.fd, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return -1;
    return ntohs(sa.sin_port);
}

int cServiceLink::accept(struct sockaddr_in* address, socklen_t* length) {
    if (mode_ != kModeTcp || !learn_peer_ || sock_.fd < 0) return -1;
    return ::accept4(sock_.fd, reinterpret_cast<struct sockaddr*>(address), length, SOCK_CLOEXEC);
}

int cServiceLink::attach(int descriptor, int mode) {
    const int tcp = mode == kModeTcp ? 1 : 0;
    if (sock_.attach(descriptor, tcp, tcp) != 0) return -1;
    mode_ = mode;
    return 0;
}

int cServiceLink::detach() {
    // The descriptor is taken from sock_ before the close, and that taken descriptor is what the
    // caller receives.
    int d = sock_.release();
    sock_.close();
    return d;
}

int cServiceLink::recv_partial(int descriptor, uint8_t* buffer, int* complete) {
    *complete = 0;
    for (;;) {
        partial_step_t step = partial_next(buffer);
        // step.want never passes the bytes still missing from the current part, so one read cannot
        // run into the next message.
        ssize_t r = ::recv(descriptor, step.where, step.want, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        // Nothing to read yet. The counts stay in the buffer, so the next call resumes where this
        // one stopped.
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (r <= 0) return -1;  // a read error, or the peer closed
        int v = partial_advance(buffer, static_cast<size_t>(r));
        if (v == 0) continue;
        if (v > 0) *complete = 1;
        return v;
    }
}
