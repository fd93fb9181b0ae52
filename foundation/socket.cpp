/*
 * cSocket owns one IPv4 descriptor together with its kind and a connected mark. open_*, close,
 * attach and release change which descriptor it holds. connect resolves a name and passes it to
 * connect_address, which sets the mark only after connect_fd succeeds. tcp_connect follows the
 * same path for a bare descriptor and closes it on failure. The remaining functions list this
 * host's addresses, test an address against them, and convert addresses to and from text.
 */
#include "foundation/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/bounded_io.h"
#include "foundation/resolver.h"

namespace {

int new_socket(int kind) {
    // SOCK_CLOEXEC keeps the descriptor out of any program a child process starts with exec.
    if (kind == cSocket::kTcp) return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (kind == cSocket::kUdp) return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    return -1;
}

// Connects `fd` to address:port, blocking (timeout 0) or within timeout_s
// seconds, and never past the bounds, when given: with them even a
// blocking connect waits in the non-blocking form, so that a stop ends it.
// A connect that fails after the socket went non-blocking leaves it so,
// shut down; the callers close it.
int connect_fd(int fd, in_addr_t address, int port, int timeout_s, const io_bounds_t* bounds) {
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = address;
    // Bounds with no deadline (below 0) and no stop count as no bounds.
    const bool bounded = bounds != nullptr && (bounds->deadline_ms >= 0 || bounds->stop);
    if (timeout_s <= 0 && !bounded)
        return ::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;

    // The original flags are kept so blocking mode can be restored once the connect succeeds.
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    // EINPROGRESS is the usual answer of a non-blocking connect; any other error fails at once,
    // with the socket left non-blocking.
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS &&
        errno != EAGAIN)
        return -1;
    // A timeout of 5 waits 5000 ms; a timeout of 0 reaching here gives -1, so only the bounds end
    // the wait.
    const int wait_ms = timeout_s > 0 ? timeout_s * 1000 : -1;
    // A result of 0 or below means the socket never became writable, and the connect is abandoned.
    if (bounded_poll(fd, POLLOUT, wait_ms, bounded ? *bounds : io_bounds_t()) <= 0) {
        ::shutdown(fd, SHUT_RDWR);
        return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says the attempt ended; SO_ERROR tells whether it failed.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::shutdown(fd, SHUT_RDWR);
        // errno then carries the connect's own error rather than the getsockopt result.
        if (err != 0) errno = err;
        return -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    return 0;
}

}  // namespace

// kind is kept even when creating the socket fails and fd stays -1.
cSocket::cSocket(int k) : kind(k) { fd = new_socket(k); }

cSocket::~cSocket() {
    if (fd != -1) ::close(fd);
}

// Returns the object to the empty state, so open_tcp, open_udp and attach start from scratch.
void cSocket::close() {
    if (fd != -1) ::close(fd);
    fd = -1;
    kind = kNone;
    connected = 0;
}

int cSocket::open_tcp() {
    close();
    fd = new_socket(kTcp);
    kind = kTcp;
    return fd;
}

int cSocket::open_udp() {
    close();
    fd = new_socket(kUdp);
    kind = kUdp;
    return fd;
}

int cSocket::connect(const char* host, int port, int timeout_s, const io_bounds_t* bounds) {
    // A socket that is already connected is not reconnected; the check comes before any
    // resolution.
    if (kind != kTcp || connected != 0) return -1;
    in_addr_t a = resolve_host(host);
    if (a == INADDR_NONE) return -1;
    return connect_address(a, port, timeout_s, bounds);
}

int cSocket::connect_address(in_addr_t address, int port, int timeout_s, const io_bounds_t* bounds) {
    if (kind != kTcp || connected != 0) return -1;
    // A failed connect leaves connected at 0 and the descriptor in place for the caller to close.
    if (connect_fd(fd, address, port, timeout_s, bounds) != 0) return -1;
    connected = 1;
    return 0;
}

int cSocket::peer_address(struct sockaddr_in* out) {
    if (kind != kTcp || connected != 1) return -1;
    socklen_t len = sizeof *out;
    return ::getpeername(fd, reinterpret_cast<struct sockaddr*>(out), &len);
}

ssize_t cSocket::send(const void* data, size_t len) {
    if (kind != kTcp) return -1;
    // A peer that went away must fail the send, not raise SIGPIPE.
    return ::send(fd, data, len, MSG_NOSIGNAL);
}

ssize_t cSocket::recv(void* buf, size_t len) {
    if (kind != kTcp) return -1;
    return ::recv(fd, buf, len, 0);
}

ssize_t cSocket::send_to(const void* data, size_t len, const struct sockaddr_in* to) {
    if (kind != kUdp) return -1;
    return ::sendto(fd, data, len, 0, reinterpret_cast<const struct sockaddr*>(to), sizeof *to);
}

ssize_t cSocket::recv_from(void* buf, size_t len, struct sockaddr_in* from) {
    if (kind != kUdp) return -1;
    socklen_t alen = sizeof *from;
    return ::recvfrom(fd, buf, len, 0, reinterpret_cast<struct sockaddr*>(from), &alen);
}

// A descriptor that is not TCP is never marked connected, whatever is_connected says.
int cSocket::attach(int descriptor, int is_tcp, int is_connected) {
    close();
    if (descriptor < 0) return -1;
    fd = descriptor;
    kind = is_tcp ? kTcp : kUdp;
    connected = (is_connected && is_tcp) ? 1 : 0;
    return 0;
}

// kind and connected keep their values; later calls act on fd -1, and the destructor closes
// nothing.
int cSocket::release() {
    int d = fd;
    fd = -1;
    return d;
}

int tcp_connect(const char* host, int port, int descriptor, int timeout_s, const io_bounds_t* bounds) {
    // Rejected before any socket is created or any descriptor touched.
    if (descriptor < -1) return -1;
    int fd = descriptor == -1 ? new_socket(cSocket::kTcp) : descriptor;
    if (fd < 0) return -1;
    in_addr_t a = resolve_host(host);
    // The descriptor is closed on failure even when the caller passed it in.
    if (a == INADDR_NONE || connect_fd(fd, a, port, timeout_s, bounds) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<in_addr_t> local_ipv4_addresses() {
    std::vector<in_addr_t> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (struct ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // Skips entries without an address, non-IPv4 entries and interfaces that are down.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0) continue;
        struct sockaddr_in a;
        std::memcpy(&a, i->ifa_addr, sizeof a);
        out.push_back(a.sin_addr.s_addr);
    }
    ::freeifaddrs(list);
    return out;
}

bool is_host_address(in_addr_t address, const std::vector<in_addr_t>& local) {
    // All of 127.0.0.0/8 is this host, though only 127.0.0.1 is listed.
    if ((ntohl(address) >> 24) == 127) return true;
    for (in_addr_t a : local)
        if (a == address) return true;
    return false;
}

void ip_to_text(in_addr_t address, char* out) {
    // A network-order address holds its dotted bytes in memory order, so b[0] is the first number.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&address);
    std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

bool parse_listen_address(const char* text, in_addr_t* out) {
    struct in_addr a;
    if (text == nullptr || ::inet_pton(AF_INET, text, &a) != 1) return false;
    // The broadcast and multicast addresses belong to no interface: a
    // listener there would take no connection.
    const uint32_t host = ntohl(a.s_addr);
    if (host == INADDR_BROADCAST || IN_MULTICAST(host)) return false;
    *out = a.s_addr;
    return true;
}
