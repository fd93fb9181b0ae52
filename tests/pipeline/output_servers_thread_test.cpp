// The generic output servers and the BaseStation listener, with loopback
// clients on ports chosen by the system.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config.h"
#include "pipeline/basestation_clients.h"
#include "pipeline/output_servers.h"
#include "pipeline/settings.h"
#include "support/http_client.h"
#include "support/test_support.h"

using testing_support::wait_until;

namespace {

int connect_to(int port) { return testing_support::http_connect(static_cast<uint16_t>(port)); }

// Reads until `n` bytes arrived or the deadline passed.
std::string read_n(int fd, size_t n) {
    std::string out;
    wait_until([&] {
        struct pollfd p = {fd, POLLIN, 0};
        while (out.size() < n && poll(&p, 1, 0) > 0) {
            char buf[4096];
            ssize_t r = read(fd, buf, sizeof buf);
            if (r <= 0) return true;
            out.append(buf, size_t(r));
        }
        return out.size() >= n;
    });
    return out;
}

// True when the peer closed the connection.
bool closed_by_peer(int fd) {
    return wait_until([&] {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        char c;
        return read(fd, &c, 1) == 0;
    });
}

class OutputServers : public ::testing::Test {
protected:
    void SetUp() override {
        reset_settings();
        g_settings.running = 1;
        output_server_timing().accept_pause_ms = 1;
        output_server_timing().rebind_pause_ms = 10;
        rec_.name = "raw";
        rec_.port = 0;
        rec_.clients = clients_;
        rec_.client_count = &count_;
        args_ = {const_cast<char*>("prog"), const_cast<char*>("--bind-interface=127.0.0.1"), nullptr};
        libcommon_impl::ArgsData::instance()->argv = args_.data();
        libcommon_impl::ArgsData::instance()->argc = 2;
    }
    void TearDown() override {
        g_settings.running = 0;
        if (started_) pthread_join(thread_, nullptr);
        // A test that did not look at the server's output still ends the
        // capture: the next test's capture could not start otherwise.
        if (capturing_) server_output();
        for (int fd : open_) close(fd);
        libcommon_impl::ArgsData::instance()->reset();
        g_settings.running = 1;
    }
    int start_server() {
        testing::internal::CaptureStdout();
        capturing_ = true;
        pthread_create(&thread_, nullptr, th_socket_server, &rec_);
        started_ = true;
        EXPECT_TRUE(wait_until([&] { return rec_.bound_port.load() != 0; }));
        return rec_.bound_port.load();
    }
    int client(int port) {
        int fd = connect_to(port);
        if (fd >= 0) open_.push_back(fd);
        return fd;
    }
    std::string server_output() {
        capturing_ = false;
        return testing::internal::GetCapturedStdout();
    }

    output_server_t rec_{nullptr, 0, nullptr, nullptr};
    int clients_[kOutputServerMaxClients] = {};
    std::atomic<int> count_{0};
    pthread_t thread_{};
    bool started_ = false;
    bool capturing_ = false;
    std::vector<int> open_;
    std::vector<char*> args_;
};

}  // namespace

TEST_F(OutputServers, BroadcastDropsClosedClientAndServesTheMovedOne) {
    int port = start_server();
    int a = client(port);
    ASSERT_TRUE(wait_until([&] { return count_.load() == 1; }));
    int b = client(port);
    ASSERT_TRUE(wait_until([&] { return count_.load() == 2; }));
    const std::string frame("\x1a\x32\x01\x1a\x1a\x02", 6);
    output_server_broadcast(frame.data(), frame.size(), &rec_);
    EXPECT_EQ(read_n(a, frame.size()), frame);
    EXPECT_EQ(read_n(b, frame.size()), frame);

    // The first client goes away; the peer reset makes the next send fail.
    struct linger lg = {1, 0};
    setsockopt(a, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(a);
    open_.erase(open_.begin());
    ASSERT_TRUE(wait_until([&] {
        output_server_broadcast(frame.data(), frame.size(), &rec_);
        return count_.load() == 1;
    }));
    // The call that dropped the first client still served the second.
    std::string got = read_n(b, frame.size());
    EXPECT_EQ(got.substr(0, frame.size()), frame);
    g_settings.running = 0;
    pthread_join(thread_, nullptr);
    started_ = false;
    std::string out = server_output();
    EXPECT_NE(out.find("[raw][i]Initializing server\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[raw][i]Starting server on 127.0.0.1:0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[raw][i]New client connected 127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find("[raw][i]Client disconnected, 1 left\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[raw][i]Server terminated!\n"), std::string::npos) << out;
}

TEST_F(OutputServers, SeventhClientClosedAtOnce) {
    rec_.name = "bs";
    int port = start_server();
    for (int i = 0; i < kOutputServerMaxClients; ++i) {
        client(port);
        ASSERT_TRUE(wait_until([&] { return count_.load() == i + 1; }));
    }
    int extra = client(port);
    EXPECT_TRUE(closed_by_peer(extra));
    EXPECT_EQ(count_.load(), kOutputServerMaxClients);
    g_settings.running = 0;
    pthread_join(thread_, nullptr);
    started_ = false;
    EXPECT_NE(server_output().find("[bs][w]Too many connections!\n"), std::string::npos);
}

TEST_F(OutputServers, NoClientNoSendAndRawSinkNeedsClients) {
    rec_.client_count = &count_;
    EXPECT_EQ(output_server_broadcast("x", 1, &rec_), 0);  // nothing to send to
    g_settings.raw_server.clients = clients_;
    g_settings.raw_server.client_count = &count_;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    open_.push_back(sv[1]);
    raw_output_sink(reinterpret_cast<const uint8_t*>("abc"), 3);  // no client yet
    output_server_add_client(&g_settings.raw_server, sv[0]);
    raw_output_sink(reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(read_n(sv[1], 3), "abc");
    close(sv[0]);
}

TEST_F(OutputServers, StalledClientDroppedOthersKeepReceiving) {
    int port = start_server();
    int slow = client(port);
    ASSERT_TRUE(wait_until([&] { return count_.load() == 1; }));
    int fast = client(port);
    ASSERT_TRUE(wait_until([&] { return count_.load() == 2; }));
    int small = 4096;
    setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string chunk(64 * 1024, 'x');
    size_t delivered = 0;
    // The slow client never reads: its send times out after 2 s and it is
    // dropped, while the other one keeps reading everything.
    bool dropped = wait_until(
        [&] {
            output_server_broadcast(chunk.data(), chunk.size(), &rec_);
            delivered += read_n(fast, chunk.size()).size();
            return count_.load() == 1;
        },
        std::chrono::milliseconds(60000));
    EXPECT_TRUE(dropped);
    EXPECT_GT(delivered, 0u);
}

TEST_F(OutputServers, BindFailureEndsTheThread) {
    int port = start_server();
    output_server_t other{"bs", uint16_t(port), clients_, &count_};
    server_output();
    testing::internal::CaptureStdout();
    th_socket_server(&other);  // returns at once
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[bs][e]Could not bind socket to *:" + std::to_string(port) + ", errno="),
              std::string::npos)
        << out;
}

// inet_addr turns each of these into the broadcast address, where nobody
// can connect; the listeners refuse them instead, naming key and value.
TEST_F(OutputServers, InvalidBindInterfaceIsRefused) {
    for (const char* value : {"localhost", "", "999.1.1.1", "10.1.1", "1.2.3.4 "}) {
        SCOPED_TRACE(value);
        const std::string arg = std::string("--bind-interface=") + value;
        args_[1] = const_cast<char*>(arg.c_str());
        const std::string why = std::string("bind-interface \"") + value + "\" is not an IPv4 address";
        testing::internal::CaptureStdout();
        th_socket_server(&rec_);  // returns at once
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[raw][e]" + why), std::string::npos) << out;
        EXPECT_EQ(out.find("Starting server"), std::string::npos) << out;
        EXPECT_EQ(rec_.bound_port.load(), 0);

        testing::internal::CaptureStdout();
        th_basestation(nullptr);  // no retries: the text stays what it is
        out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[basestation][e]" + why), std::string::npos) << out;
        EXPECT_EQ(out.find("Starting server"), std::string::npos) << out;
        EXPECT_EQ(basestation_bound_port(), 0);
    }
}

TEST_F(OutputServers, BaseStationListenerAcceptsAndRebinds) {
    g_settings.basestation_port = 0;
    testing::internal::CaptureStdout();
    pthread_t t;
    pthread_create(&t, nullptr, th_basestation, nullptr);
    ASSERT_TRUE(wait_until([] { return basestation_bound_port() != 0; }));
    int port = basestation_bound_port();
    std::vector<int> fds;
    for (int i = 0; i < cBaseStationClients::kMaxClients; ++i) {
        fds.push_back(connect_to(port));
        ASSERT_TRUE(wait_until([&] { return g_basestation_clients.count() == i + 1; }));
    }
    int extra = connect_to(port);
    EXPECT_TRUE(closed_by_peer(extra));
    close(extra);
    g_settings.running = 0;
    pthread_join(t, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[basestation][i]Thread started\n[basestation][i]Creating server socket\n"
                       "[basestation][i]Starting server on port 0\n[basestation][i]Waiting for a connection\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[basestation][i]Terminating on request\n"), std::string::npos);
    g_basestation_clients.close_all();
    for (int fd : fds) close(fd);
}

namespace {

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

// A connected pair whose sending end has a full buffer: the next blocking
// send waits for the peer to read.
bool full_pair(int sv[2], size_t* queued) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    const int flags = fcntl(sv[0], F_GETFL);
    fcntl(sv[0], F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'f');
    *queued = 0;
    for (;;) {
        const ssize_t n = send(sv[0], chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        *queued += static_cast<size_t>(n);
    }
    fcntl(sv[0], F_SETFL, flags);
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

}  // namespace

// The process's handlers do not restart system calls, so a signal arriving
// while a send waits for a slow client fails that send with EINTR. That is
// no reason to drop the client: both senders retry and the record arrives.
TEST_F(OutputServers, SendsInterruptedBySignalsAreRetried) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART, as the program installs its handlers
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    const std::string packet("\x10\x02\x07payload\x10\x03\x12\x34", 14);
    struct Case {
        const char* legend;
        bool basestation;
    };
    for (const Case& c : {Case{"BaseStation clients", true}, Case{"generic output server", false}}) {
        SCOPED_TRACE(c.legend);
        int sv[2];
        size_t queued = 0;
        ASSERT_TRUE(full_pair(sv, &queued));
        open_.push_back(sv[1]);
        if (c.basestation) {
            ASSERT_EQ(g_basestation_clients.add(sv[0]), 1);
        } else {
            ASSERT_EQ(output_server_add_client(&rec_, sv[0]), 1);
        }
        auto clients = [&] { return c.basestation ? g_basestation_clients.count() : count_.load(); };
        testing::internal::CaptureStdout();
        std::thread sender([&] {
            if (c.basestation) {
                g_basestation_clients.send_all(reinterpret_cast<const uint8_t*>(packet.data()),
                                               static_cast<int>(packet.size()));
            } else {
                output_server_broadcast(packet.data(), packet.size(), &rec_);
            }
        });
        // Several signals, each once the last was handled: the sender spends
        // nearly all that time waiting in its send.
        g_signals = 0;
        for (int i = 1; i <= 5; ++i) {
            pthread_kill(sender.native_handle(), SIGUSR2);
            EXPECT_TRUE(wait_until([&] { return g_signals.load() >= i; }));
        }
        EXPECT_EQ(clients(), 1) << "dropped while waiting";
        const std::string got = read_n(sv[1], queued + packet.size());
        sender.join();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(clients(), 1);
        ASSERT_EQ(got.size(), queued + packet.size());
        EXPECT_EQ(got.substr(queued), packet);
        if (c.basestation) {
            g_basestation_clients.close_all();
        } else {
            close(sv[0]);
            count_ = 0;
        }
    }
    sigaction(SIGUSR2, &old, nullptr);
}
