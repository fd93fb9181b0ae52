/*
 * Exercises the network layer's connection handling: how the receiver and sender sides report a
 * lost connection and hand sockets over, how connecting walks a list of addresses, and how the
 * main loop connects, reconnects and stops. Tests seed the shared state with NET_testSet, act
 * through the public calls, then read it back with NET_view and compare captured log lines. Socket
 * pairs stand in for sockets so a test can tell a shut-down descriptor from a closed one. Every
 * test resets the shared state to disconnected with no sockets when it ends, so the next one
 * starts from the same place.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/net.h"
#include "fakes/fake_collector.h"
#include "log_capture.h"
#include "support/test_support.h"
#include "util/cfg.h"
#include "util/comp.h"

namespace {

// F_GETFD fails with EBADF only when the descriptor number is not open, so this tells a closed
// descriptor from one that was merely shut down.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// True when the peer of `fd` sees end of stream, i.e. `fd` was shut down.
bool peer_sees_eof(int peer) {
    char c;
    // MSG_DONTWAIT makes an open, idle peer return -1 with EAGAIN instead of blocking, so only a
    // real end of stream gives 0.
    return recv(peer, &c, 1, MSG_DONTWAIT) == 0;
}

// Both ends of a Unix stream socket pair: `mine` is handed to the code under test, `peer` lets the
// test observe what happened to it.
struct Pair {
    int mine = -1, peer = -1;
    Pair() {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        mine = sv[0];
        peer = sv[1];
    }
    ~Pair() {
        // The code under test may already have closed `mine`; closing it only while still open
        // avoids a second close. `peer` is never handed out, so it is always closed here.
        if (is_open(mine)) close(mine);
        close(peer);
    }
};

// Each row gives the connection and transit state before the call, the calling side, which slots
// hold a socket, and the expected return value, states, effect on the caller's socket and log
// line. For example, row one starts connected with no transit on the receiver side: emitDisconnect
// returns 0, the state becomes disconnected with receiver transit, the receiver's socket is shut
// but left open, and "Connection lost" is logged once.
TEST(NetEmitDisconnect, StateTable) {
    enum Effect { KEEP, SHUT, CLOSED };
    struct Case {
        const char* legend;
        int conn, trans, side;
        bool mineSet, otherSet;
        int result;
        int connAfter, transAfter;
        Effect mineEffect;
        // The caller's own socket ends in one of three ways: untouched (KEEP), shut down with its
        // slot cleared but still open (SHUT), or closed (CLOSED).
        bool mineTakesOther;  // my slot ends with the other's socket
        bool logs;
    };
    const int C = CONN_STATE_CONNECTED, D = CONN_STATE_DISCONNECTED, S = CONN_STATE_STOPPING;
    const int N = TRANSIT_NONE, R = TRANSIT_RECEIVER, T = TRANSIT_SENDER;
    const int RX = NET_SIDE_RECEIVER, TX = NET_SIDE_SENDER;
    const Case cases[] = {
        {"connected, first to notice (receiver)", C, N, RX, true, true, 0, D, R, SHUT, false, true},
        {"connected, first to notice (sender)", C, N, TX, true, true, 0, D, T, SHUT, false, true},
        {"connected, lost the replacement too", C, R, RX, true, true, 0, D, R, CLOSED, false, true},
        {"connected, other side gave up: take new", C, T, RX, true, true, 1, C, N, CLOSED, true, false},
        {"sender takes the new socket", C, R, TX, true, true, 1, C, N, CLOSED, true, false},
        {"disconnected, other side gave up", D, T, RX, true, false, 0, D, N, CLOSED, false, false},
        {"disconnected, already reported", D, R, RX, false, true, 0, D, R, KEEP, false, false},
        {"disconnected, none", D, N, TX, true, true, 0, D, N, KEEP, false, false},
        {"stopping", S, N, TX, true, true, 0, S, N, KEEP, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        Pair mine, other;
        bool rx = c.side == RX;
        // Generations 1 for the caller's side and 2 for the other side let a takeover show up as
        // the caller's generation becoming 2.
        net_view_t v{c.conn, c.trans, -1, -1, 0, 0};
        int& mySlot = rx ? v.rxSock : v.txSock;
        int& otherSlot = rx ? v.txSock : v.rxSock;
        (rx ? v.rxGen : v.txGen) = 1;
        (rx ? v.txGen : v.rxGen) = 2;
        if (c.mineSet) mySlot = mine.mine;
        if (c.otherSet) otherSlot = other.mine;
        NET_testSet(v);
        LogCapture cap;
        EXPECT_EQ(emitDisconnect(c.side), c.result);
        net_view_t after = NET_view();
        EXPECT_EQ(after.connState, c.connAfter);
        EXPECT_EQ(after.transState, c.transAfter);
        int myAfter = rx ? after.rxSock : after.txSock;
        if (c.mineSet) {
            switch (c.mineEffect) {
            case KEEP:
                EXPECT_EQ(myAfter, mine.mine);
                EXPECT_TRUE(is_open(mine.mine));
                EXPECT_FALSE(peer_sees_eof(mine.peer));
                break;
            case SHUT:
                EXPECT_EQ(myAfter, -1);
                // The other side may still be reading or writing this descriptor, so a shutdown
                // wakes it without freeing the number.
                EXPECT_TRUE(is_open(mine.mine));  // the other side still uses it
                EXPECT_TRUE(peer_sees_eof(mine.peer));
                break;
            case CLOSED:
                EXPECT_FALSE(is_open(mine.mine));
                // On a takeover, as in the row where the other side already gave up, the caller's
                // slot receives the other side's socket; otherwise the slot is cleared.
                EXPECT_EQ(myAfter, c.mineTakesOther ? other.mine : -1);
                break;
            }
        }
        if (c.mineTakesOther) {
            EXPECT_EQ(rx ? after.rxGen : after.txGen, 2u);
        }
        EXPECT_EQ(cap.out(), c.logs ? "[INFO] [NET] Connection lost\n" : "");
        // Resetting before the loop body ends means the pairs are closed only after the library no
        // longer refers to them.
        NET_testSet(net_view_t{D, N, -1, -1, 0, 0});
    }
}

// Builds an IPv4 TCP address; `a{}` leaves the port at zero, and the port reaches
// NET_connectByName as a separate argument.
net_addr_t v4(const char* ip) {
    net_addr_t a{};
    a.family = AF_INET;
    a.socktype = SOCK_STREAM;
    a.protocol = IPPROTO_TCP;
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.sa);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sin->sin_addr);
    a.len = sizeof(sockaddr_in);
    return a;
}

TEST(NetConnect, TriesAddressesInRandomOrderUpToTheAcceptingOne) {
    fakes::FakeCollector collector("127.0.0.3");
    const net_addr_t addrs[] = {v4("127.0.0.2"), v4("127.0.0.3"), v4("127.0.0.4")};
    NET_setAddresses(addrs, 3);
    int firstTried[3] = {0, 0, 0};
    const int runs = 60;
    for (int run = 0; run < runs; ++run) {
        LogCapture cap;
        int fd = NET_connectByName("NET", "collector", collector.port());
        ASSERT_GE(fd, 0) << cap.all();
        close(fd);
        std::string log = cap.out();
        EXPECT_EQ(cap.count("] connected to 'collector'"), 1u);
        size_t refused = cap.count("[WARN] [NET] Could not connect: ");
        // Every attempt logs a "Trying" line, and each refused one also logs a warning, so the
        // attempts number exactly the refusals plus the one that succeeded.
        EXPECT_EQ(cap.count("[INFO] [NET] Trying to connect to 'collector': "), refused + 1);
        for (int i = 0; i < 3; ++i) {
            std::string first = "Trying to connect to 'collector': [127.0.0." + std::to_string(i + 2) + "]:" +
                                std::to_string(collector.port());
            // An address came first when its "Trying" line begins where the earliest "Trying" line
            // does; an address never tried gives npos, which never matches, because the earliest
            // line always exists.
            if (log.find(first) == log.find("Trying to connect")) ++firstTried[i];
        }
    }
    NET_setAddresses(nullptr, 0);
    // Each address comes first about a third of the time.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // With three addresses and 60 runs, each comes first about 20 times; requiring more than 6
        // (runs / 10) catches a fixed order without failing on ordinary chance.
        EXPECT_GT(firstTried[i], runs / 10);
    }
}

TEST(NetConnect, UnresolvableHost) {
    LogCapture cap;
    // An empty host name cannot be resolved, so both the resolve warning and the final "tried all"
    // warning are expected.
    EXPECT_EQ(NET_connectByName("NET", "", 10004), -1);
    EXPECT_NE(cap.out().find("[WARN] [NET] Could not resolve host '': "), std::string::npos) << cap.out();
    EXPECT_NE(cap.out().find("[WARN] [NET] Tried all addresses of '': could not connect\n"), std::string::npos);
}

TEST(NetConnect, AFailedSendTimeOutIsLogged) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    LogCapture cap;
    // Not a socket: the option cannot be set.
    EXPECT_EQ(NET_setSendTimeoutOn(p[0]), 0);
    EXPECT_EQ(cap.all(), "[WARN] [NET] Could not set the send time-out: " + std::string(strerror(ENOTSOCK)) + " (" +
                             std::to_string(ENOTSOCK) + ")\n");
    close(p[0]);
    close(p[1]);
    Pair s;
    LogCapture quiet;
    EXPECT_EQ(NET_setSendTimeoutOn(s.mine), 1);
    EXPECT_EQ(quiet.all(), "");
}

// Runs the real main loop on its own thread against a fake collector that the configuration points
// at.
class NetLoop : public ::testing::Test {
protected:
    void SetUp() override {
        COMP_register(&NET_comp);
        CFG_applyDefaults();
        CFG_setString("NETWORK", "Host", "127.0.0.1");
        CFG_setPort("NETWORK", "Port", collector_.port());
        // A short retry delay keeps reconnection tests fast; TearDown restores 10000.
        NET_setRetryDelay(20);
        NET_comp.resetStats();
    }
    void TearDown() override {
        stop();
        NET_setRetryDelay(10000);
        NET_setAddresses(nullptr, 0);
        COMP_unregisterAll();
        CFG_unregisterAll();
        NET_testSet(net_view_t{CONN_STATE_DISCONNECTED, TRANSIT_NONE, -1, -1, 0, 0});
    }
    void start() {
        ASSERT_EQ(pthread_create(&thread_, nullptr, mainloop, nullptr), 0);
        running_ = true;
    }
    // `running_` lets a test stop early while TearDown calls stop again. Sockets are closed only
    // after the join, so the loop thread can never use a descriptor that was just closed.
    void stop() {
        if (!running_) return;
        pthread_cancel(thread_);
        pthread_join(thread_, nullptr);
        NET_closeSockets();  // as the library's disable does after the joins
        running_ = false;
    }
    bool connected() { return NET_view().connState == CONN_STATE_CONNECTED; }
    fakes::FakeCollector collector_;
    pthread_t thread_{};
    bool running_ = false;
};

TEST_F(NetLoop, ConnectsReconnectsAndStopsCleanly) {
    LogCapture cap;
    start();
    ASSERT_TRUE(testing_support::wait_until([&] { return connected() && collector_.connected(); }));
    // The sender's generation at the first connection; once the receiver has taken a new
    // connection, the sender still holds this one.
    unsigned firstGen = NET_view().txGen;
    // The receiver notices the loss first.
    collector_.drop();
    char buf[8];
    unsigned gen = 0;
    EXPECT_EQ(NET_recv(buf, sizeof buf, &gen), 0u + 0);  // hands over or gives up
    ASSERT_TRUE(testing_support::wait_until([&] { return collector_.connections() == 2 && connected(); }));
    net_view_t v = NET_view();
    EXPECT_NE(v.rxGen, firstGen);
    // The sender still holds the old socket until its next send fails.
    EXPECT_EQ(NET_sendGen(firstGen, "x", 1) + NET_sendGen(firstGen, "x", 1), 0);
    v = NET_view();
    EXPECT_EQ(v.transState, TRANSIT_NONE);
    EXPECT_EQ(v.rxSock, v.txSock);
    EXPECT_EQ(v.rxGen, v.txGen);
    EXPECT_EQ(cap.count("[INFO] [NET] Connection lost\n"), 1u);

    stop();
    v = NET_view();
    EXPECT_EQ(v.connState, CONN_STATE_STOPPING);
    EXPECT_EQ(v.rxSock, -1);
    EXPECT_EQ(v.txSock, -1);
    EXPECT_FALSE(is_open(v.rxSock));
    // A descriptor reopened by the host with the old number is not touched.
    Pair host;
    EXPECT_EQ(NET_send("x", 1), 0);
    EXPECT_EQ(NET_recv(buf, sizeof buf, nullptr), 0u);
    EXPECT_EQ(emitDisconnect(NET_SIDE_SENDER), 0);
    EXPECT_FALSE(peer_sees_eof(host.peer));
    char c;
    EXPECT_EQ(recv(host.peer, &c, 1, MSG_DONTWAIT), -1);
}

TEST_F(NetLoop, RetriesWhileNoAddressAccepts) {
    LogCapture cap;
    const net_addr_t none[] = {v4("127.0.0.2")};
    // The only address refuses, so every round of attempts fails and the loop keeps retrying.
    NET_setAddresses(none, 1);
    start();
    ASSERT_TRUE(testing_support::wait_until([&] {
        net_stats_t s;
        NET_getStats(&s);
        return s.attempts >= 3;
    }));
    stop();
    EXPECT_GE(cap.count("Tried all addresses of '127.0.0.1': could not connect"), 2u);
    net_stats_t s;
    NET_getStats(&s);
    EXPECT_GE(s.disconnections, 2u);
    EXPECT_EQ(s.online, 0u);
}

TEST_F(NetLoop, CollectorThatStopsReadingCountsAsLost) {
    // A 200 ms send time-out turns a collector that has stopped reading into a failed send once
    // the socket buffers fill.
    NET_setSendTimeout(200);
    start();
    ASSERT_TRUE(testing_support::wait_until([&] { return connected() && collector_.connected(); }));
    unsigned gen = NET_view().txGen;
    collector_.stop_reading(true);
    std::vector<char> chunk(64 * 1024, 'z');
    LogCapture cap;
    bool lost = false;
    // Each 64 KiB send fills the buffers further; the loop stops at the first send that returns 0,
    // with 2000 sends as a bound.
    for (int i = 0; i < 2000 && !lost; ++i) lost = NET_sendGen(gen, chunk.data(), chunk.size()) == 0;
    NET_setSendTimeout(30000);
    EXPECT_TRUE(lost);
    EXPECT_EQ(cap.count("[INFO] [NET] Connection lost\n"), 1u);
    collector_.stop_reading(false);
}

}  // namespace
