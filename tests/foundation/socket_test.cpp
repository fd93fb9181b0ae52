/*
 * Exercises cSocket and tcp_connect on the loopback interface. It covers TCP connects with and
 * without a timeout, send and receive, UDP datagrams, refusal of calls that do not fit the
 * socket's kind, refused and unanswered connects, descriptor ownership in tcp_connect, attach,
 * release and close, and ip_to_text. Local gives a real peer on a kernel-chosen port.
 * open_descriptors counts open descriptors, so a test can show that a call leaked none.
 */
#include "foundation/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/fake_ping.h"
#include "foundation/resolver.h"
#include "foundation/util.h"

namespace {

// A TCP socket on 127.0.0.1 with a kernel-chosen port; listening or not.
struct Local {
    // The zeroed port asks the kernel for a free one, which getsockname reads back. A bound socket
    // that does not listen refuses connects.
    explicit Local(bool listening, int backlog = 8) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = inet_addr("127.0.0.1");
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        if (listening) {
            EXPECT_EQ(listen(fd, backlog), 0);
        }
    }
    ~Local() {
        for (int c : extra) close(c);
        close(fd);
    }
    int accept_one() { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
    // Fills the accept queue so that further connects get no answer.
    bool fill_backlog() {
        // Each connect is non-blocking. One that completes at once, or that becomes writable
        // within the wait, is taken as queued, and the loop goes on. The first wait that times out
        // shows the queue is full. After 16 tries it gives up and returns false.
        for (int i = 0; i < 16; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // The extra sockets must stay open to hold the queue full; the destructor closes them.
            extra.push_back(c);
            struct sockaddr_in sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = inet_addr("127.0.0.1");
            if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) continue;
            struct pollfd p = {c, POLLOUT, 0};
            if (poll(&p, 1, 300 * testing_support::slow_factor()) == 0) return true;
        }
        return false;
    }
    int fd;
    int port = 0;
    std::vector<int> extra;
};

// F_GETFD fails on a descriptor that is not open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int open_descriptors() {
    int n = 0;
    // Only descriptors below 1024 are counted, which is enough to compare the count before and
    // after a call.
    for (int fd = 0; fd < 1024; ++fd) n += is_open(fd) ? 1 : 0;
    return n;
}

}  // namespace

TEST(Socket, ConnectSendReceive) {
    Local server(true);
    cSocket s(cSocket::kTcp);
    ASSERT_GE(s.fd, 0);
    EXPECT_EQ(s.is_connected(), 0);
    // The third argument is a timeout in seconds. A connect with a timeout makes the socket
    // non-blocking for the wait and blocking again afterwards, and FD_CLOEXEC is set from
    // creation.
    ASSERT_EQ(s.connect("127.0.0.1", server.port, 2), 0);
    EXPECT_EQ(s.is_connected(), 1);
    EXPECT_EQ(fcntl(s.fd, F_GETFL) & O_NONBLOCK, 0);  // blocking again
    EXPECT_NE(fcntl(s.fd, F_GETFD) & FD_CLOEXEC, 0);
    int peer = server.accept_one();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(s.send("hello", 5), 5);
    char buf[16] = {};
    ASSERT_EQ(read(peer, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    ASSERT_EQ(write(peer, "back", 4), 4);
    EXPECT_EQ(s.recv(buf, sizeof buf), 4);
    struct sockaddr_in pa;
    EXPECT_EQ(s.peer_address(&pa), 0);
    EXPECT_EQ(ntohs(pa.sin_port), server.port);
    // A second connect on a connected socket fails and leaves the connection in place.
    EXPECT_EQ(s.connect("127.0.0.1", server.port, 0), -1);  // already connected
    close(peer);
    // The peer is gone: a send fails instead of raising SIGPIPE.
    bool failed = testing_support::wait_until([&] { return s.send("x", 1) < 0; });
    EXPECT_TRUE(failed);

    cSocket b(cSocket::kTcp);
    // A timeout of 0 gives a plain blocking connect, and the address is already in network byte
    // order.
    ASSERT_EQ(b.connect_address(inet_addr("127.0.0.1"), server.port, 0), 0);  // blocking form
    EXPECT_EQ(b.is_connected(), 1);
}

TEST(Socket, UdpRoundTrip) {
    cSocket a(cSocket::kUdp), b(cSocket::kUdp);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr("127.0.0.1");
    // Only b is bound; a's send_to binds it implicitly.
    ASSERT_EQ(bind(b.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(b.fd, reinterpret_cast<sockaddr*>(&sa), &len);
    EXPECT_EQ(a.send_to("dgram", 5, &sa), 5);
    char buf[16] = {};
    struct sockaddr_in from;
    EXPECT_EQ(b.recv_from(buf, sizeof buf, &from), 5);
    EXPECT_STREQ(buf, "dgram");
    EXPECT_EQ(from.sin_addr.s_addr, inet_addr("127.0.0.1"));
}

// Each call that does not fit the socket's kind returns -1. connect, send, recv and peer_address
// need a TCP socket, while send_to and recv_from need UDP. A default cSocket has fd -1 and fails
// these calls.
TEST(Socket, WrongKindFails) {
    Local server(true);
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(server.port));
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    char buf[4];
    struct sockaddr_in from;

    cSocket udp(cSocket::kUdp), none, tcp(cSocket::kTcp);
    EXPECT_EQ(none.fd, -1);
    EXPECT_EQ(udp.connect("127.0.0.1", server.port, 0), -1);
    EXPECT_EQ(none.connect("127.0.0.1", server.port, 0), -1);
    EXPECT_EQ(udp.send("x", 1), -1);
    EXPECT_EQ(udp.recv(buf, sizeof buf), -1);
    EXPECT_EQ(udp.peer_address(&from), -1);
    EXPECT_EQ(tcp.send_to("x", 1, &to), -1);
    EXPECT_EQ(tcp.recv_from(buf, sizeof buf, &from), -1);
    EXPECT_EQ(tcp.peer_address(&from), -1);  // not connected
    EXPECT_EQ(none.send_to("x", 1, &to), -1);
}

// A refused connect fails with or without a timeout, both through cSocket and through tcp_connect,
// where -1 asks it to make its own socket.
TEST(Socket, RefusedAndUnanswered) {
    Local closed(false);  // bound, not listening: connects are refused
    for (int timeout : {0, 2}) {
        SCOPED_TRACE(timeout);
        cSocket s(cSocket::kTcp);
        EXPECT_EQ(s.connect("127.0.0.1", closed.port, timeout), -1);
        EXPECT_EQ(s.is_connected(), 0);
        EXPECT_EQ(tcp_connect("127.0.0.1", closed.port, -1, timeout), -1);
    }

    // A backlog of 0 filled by fill_backlog leaves new connects unanswered, so the connect must
    // wait out its one-second timeout; 950 ms allows for clock granularity.
    Local full(true, 0);
    ASSERT_TRUE(full.fill_backlog());
    cSocket s(cSocket::kTcp);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.connect("127.0.0.1", full.port, 1), -1);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_EQ(s.is_connected(), 0);
    // After a timeout, cSocket keeps its descriptor, still non-blocking, and is_connected is 0.
    EXPECT_TRUE(is_open(s.fd));  // shut down, left to the caller to close
    EXPECT_NE(fcntl(s.fd, F_GETFL) & O_NONBLOCK, 0);

    // With -1, tcp_connect creates and owns the socket, so a failure must close it again.
    int before = open_descriptors();
    EXPECT_EQ(tcp_connect("127.0.0.1", full.port, -1, 1), -1);
    EXPECT_EQ(open_descriptors(), before);  // its own socket closed again
}

TEST(Socket, TcpConnectDescriptors) {
    Local server(true);
    int before = open_descriptors();
    // A negative descriptor other than -1 is rejected without creating a socket.
    EXPECT_EQ(tcp_connect("127.0.0.1", server.port, -3, 0), -1);
    EXPECT_EQ(open_descriptors(), before);

    int mine = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The caller's descriptor is used as it is and returned on success, and the caller closes it.
    EXPECT_EQ(tcp_connect("127.0.0.1", server.port, mine, 1), mine);
    close(mine);

    int fresh = tcp_connect("127.0.0.1", server.port, -1, 0);
    EXPECT_GE(fresh, 0);
    EXPECT_NE(fcntl(fresh, F_GETFD) & FD_CLOEXEC, 0);
    close(fresh);

    // An unresolved host closes the caller's descriptor too.
    FakePing ping;
    // The captureless lambda makes every name unknown to the library. With ping faked as well, the
    // name stays unresolved.
    set_host_lookup([](const char*) { return std::vector<in_addr_t>(); });
    mine = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(tcp_connect("nowhere.invalid", server.port, mine, 0), -1);
    EXPECT_FALSE(is_open(mine));
    cSocket s(cSocket::kTcp);
    EXPECT_EQ(s.connect("nowhere.invalid", server.port, 0), -1);
    set_host_lookup(nullptr);
}

// Any non-zero is_tcp gives kTcp. The connected flag counts only for TCP and becomes 1 from any
// non-zero value: UDP with 1 stays 0, and TCP with 5 becomes 1. attach does not check the
// descriptor's real type, since a datagram socket attached as TCP reports kTcp.
TEST(Socket, AttachReleaseClose) {
    struct Case {
        const char* legend;
        int is_tcp, is_connected;
        int kind, connected;
    };
    const Case cases[] = {
        {"udp with connected flag", 0, 1, cSocket::kUdp, 0},
        {"tcp connected", 1, 1, cSocket::kTcp, 1},
        {"tcp flag 2, connected", 2, 1, cSocket::kTcp, 1},
        {"tcp connected flag 5", 1, 5, cSocket::kTcp, 1},
        {"tcp not connected", 1, 0, cSocket::kTcp, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        int d = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        cSocket s;
        EXPECT_EQ(s.attach(d, c.is_tcp, c.is_connected), 0);
        EXPECT_EQ(s.fd, d);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.connected, c.connected);
    }

    cSocket s(cSocket::kUdp);
    int previous = s.fd;
    // Attaching a negative descriptor first closes the old one, then fails and leaves the object
    // empty.
    EXPECT_EQ(s.attach(-5, 1, 1), -1);
    EXPECT_FALSE(is_open(previous));
    EXPECT_EQ(s.fd, -1);
    EXPECT_EQ(s.kind, cSocket::kNone);

    int d = s.open_tcp();
    ASSERT_GE(d, 0);
    s.connected = 1;
    // release returns the descriptor without closing it and clears only fd; the kind and the
    // connected flag remain.
    EXPECT_EQ(s.release(), d);
    EXPECT_EQ(s.fd, -1);
    EXPECT_EQ(s.kind, cSocket::kTcp);  // kept
    EXPECT_EQ(s.connected, 1);
    EXPECT_TRUE(is_open(d));
    close(d);

    d = s.open_udp();
    // close resets all three fields.
    s.close();
    EXPECT_FALSE(is_open(d));
    EXPECT_EQ(s.fd, -1);
    EXPECT_EQ(s.kind, cSocket::kNone);
    EXPECT_EQ(s.connected, 0);
}

// out is pre-filled with 'x', so a missing terminator would show. INADDR_NONE prints as the
// all-ones address because it is that value, and its 16-byte buffer fits the longest text with its
// terminator.
TEST(Socket, IpToText) {
    const char* cases[] = {"192.168.0.1", "0.0.0.0", "255.255.255.254", "10.0.0.5", "1.2.3.4"};
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        char out[24];
        std::memset(out, 'x', sizeof out);
        ip_to_text(inet_addr(c), out);
        EXPECT_STREQ(out, c);
    }
    char out[16];
    ip_to_text(INADDR_NONE, out);
    EXPECT_STREQ(out, "255.255.255.255");
}
