// IPv4 sockets for the network clients: a small owning wrapper and the
// connect used by the HTTP client. Nothing here prints: failures are -1 with
// errno as the system call left it.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <vector>

struct io_bounds_t;

class cSocket {
public:
    enum { kNone = 0, kTcp = 1, kUdp = 2 };

    // kTcp or kUdp create the socket at once (fd stays -1 when that fails);
    // any other kind creates none.
    explicit cSocket(int kind = kNone);
    ~cSocket();
    cSocket(const cSocket&) = delete;
    cSocket& operator=(const cSocket&) = delete;

    void close();
    int open_tcp();  // the descriptor, or -1
    int open_udp();

    // Resolves `host` (resolve_host) and connects this TCP socket. timeout
    // 0 blocks; above 0 it waits that many seconds, and a connection that
    // does not complete in time is shut down (the caller closes it).
    // `bounds` (when given) also end the wait at their deadline or stop,
    // a timeout of 0 included.
    int connect(const char* host, int port, int timeout_s, const io_bounds_t* bounds = nullptr);
    int connect_address(in_addr_t address, int port, int timeout_s, const io_bounds_t* bounds = nullptr);
    int peer_address(struct sockaddr_in* out);

    ssize_t send(const void* data, size_t len);  // TCP only
    ssize_t recv(void* buf, size_t len);         // TCP only
    ssize_t send_to(const void* data, size_t len, const struct sockaddr_in* to);  // UDP only
    ssize_t recv_from(void* buf, size_t len, struct sockaddr_in* from);         // UDP only

    // Takes over a descriptor (closing the present one); -1 for a negative
    // descriptor, which leaves the object empty.
    int attach(int descriptor, int is_tcp, int is_connected);
    // Hands the descriptor over without closing it.
    int release();
    int is_connected() const { return connected == 1 ? 1 : 0; }

    int fd = -1;
    int connected = 0;  // 1 after a successful TCP connect
    int kind = kNone;
};

// The HTTP client's connect: descriptor -1 creates a TCP socket, any other
// negative one fails without touching anything. Returns the descriptor, or
// -1 after closing it on any failure (an unresolved host included). The
// wait also ends at the deadline or stop of `bounds`, when given.
int tcp_connect(const char* host, int port, int descriptor, int timeout_s, const io_bounds_t* bounds = nullptr);

// The IPv4 addresses of this host's interfaces that are up, network
// order; empty when they cannot be listed.
std::vector<in_addr_t> local_ipv4_addresses();
// Whether a datagram or connection from `address` came from this host:
// the loopback net, or one of `local` (local_ipv4_addresses()).
bool is_host_address(in_addr_t address, const std::vector<in_addr_t>& local);

// "%u.%u.%u.%u" of a network-order address; `out` holds at least 16 bytes.
void ip_to_text(in_addr_t address, char* out);

// The address a listener binds: strictly dotted IPv4, four decimal numbers
// 0-255 ("0.0.0.0" is every interface). False for anything else (a name,
// the empty text, "999.1.1.1"), which inet_addr would turn into the
// broadcast address 255.255.255.255, and for the broadcast and multicast
// addresses themselves, which no interface owns.
bool parse_listen_address(const char* text, in_addr_t* out);
