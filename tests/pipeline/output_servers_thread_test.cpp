// The generic output servers and the BaseStation listener, with loopback
// clients on ports chosen by the system.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "pipeline/basestation_clients.h"
#include "pipeline/output_servers.h"
#include "pipeline/settings.h"
#include "support/http_client.h"
#include "support/test_support.h"

using testing_support::wait_until;

namespace {

// Loopback connection to the port the server reported. Returns a negative value on failure.
int connect_to(int port) { return testing_support::http_connect(static_cast<uint16_t>(port)); }

// Reads until `n` bytes arrived or the deadline passed.
std::string read_n(int fd, size_t n) {
    // Each attempt drains whatever is readable without blocking, so one read may return more than
    // n bytes. End of stream or a read error stops the waiting early, and the bytes gathered so
    // far are returned.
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
    // A readable socket whose read returns 0 has reached end of stream. A byte of data is consumed
    // instead, and the wait goes on until the deadline.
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
        // Short pauses and poll periods let the server thread notice new clients and the cleared
        // running flag within a few tens of milliseconds.
        output_server_timing().accept_pause_ms = 1;
        output_server_timing().rebind_pause_ms = 10;
        output_server_timing().poll_ms = 50;
        output_server_timing().basestation_poll_ms = 50;
        name("raw");
        rec_.port = 0;
        // args_ owns the argv array that ArgsData points at, so it must outlive every server call.
        // InvalidBindInterfaceIsRefused swaps args_[1] in place.
        args_ = {const_cast<char*>("prog"), const_cast<char*>("--bind-interface=127.0.0.1"), nullptr};
        libcommon_impl::ArgsData::instance()->argv = args_.data();
        libcommon_impl::ArgsData::instance()->argc = 2;
    }
    void TearDown() override {
        g_settings.running = 0;
        // The server thread must see running cleared before it can be joined.
        if (started_) pthread_join(thread_, nullptr);
        // A test that did not look at the server's output still ends the
        // capture: the next test's capture could not start otherwise.
        if (capturing_) server_output();
        clients_->close_all();
        for (int fd : open_) close(fd);
        libcommon_impl::ArgsData::instance()->reset();
        client_list_timing() = client_list_timing_t();
        output_server_timing() = output_server_timing_t();
        g_settings.running = 1;
    }
    // The record's name, and a fresh client list of that name.
    void name(const char* n) {
        rec_.name = n;
        // Replaces the client list, so rec_.clients is repointed at once. Otherwise it would name
        // the freed list.
        clients_.reset(new cClientList(n, kOutputServerMaxClients, cClientList::report::output_server));
        rec_.clients = clients_.get();
    }
    int count() const { return clients_->count(); }
    int start_server() {
        // Capture starts before the thread so that its first log lines are caught.
        testing::internal::CaptureStdout();
        capturing_ = true;
        pthread_create(&thread_, nullptr, th_socket_server, &rec_);
        started_ = true;
        // bound_port stays 0 until the listening socket is bound. If it never binds, the
        // expectation fails and 0 is returned.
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

    output_server_t rec_{nullptr, 0, nullptr};
    std::unique_ptr<cClientList> clients_;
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
    ASSERT_TRUE(wait_until([&] { return count() == 1; }));
    int b = client(port);
    ASSERT_TRUE(wait_until([&] { return count() == 2; }));
    // Six arbitrary bytes, sent unchanged to each client.
    const std::string frame("\x1a\x32\x01\x1a\x1a\x02", 6);
    output_server_broadcast(frame.data(), frame.size(), &rec_);
    EXPECT_EQ(read_n(a, frame.size()), frame);
    EXPECT_EQ(read_n(b, frame.size()), frame);

    // The first client goes away; the peer reset makes the next send fail.
    struct linger lg = {1, 0};
    // A zero linger makes close send a reset, so the server's next send to that socket fails and
    // the client is dropped.
    setsockopt(a, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(a);
    open_.erase(open_.begin());
    // Broadcast is repeated because the failure may show only on a later send after the reset
    // arrives.
    ASSERT_TRUE(wait_until([&] {
        output_server_broadcast(frame.data(), frame.size(), &rec_);
        return count() == 1;
    }));
    // The call that dropped the first client still served the second.
    std::string got = read_n(b, frame.size());
    // The repeated broadcasts may have queued several frames for b, so only the first frame's
    // worth is compared.
    EXPECT_EQ(got.substr(0, frame.size()), frame);
    // The thread is stopped here so that its termination line is in the captured output. started_
    // is cleared so that TearDown does not join it twice.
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

// With the list full at kOutputServerMaxClients, the next connection is accepted and closed, and
// the count does not grow.
TEST_F(OutputServers, SeventhClientClosedAtOnce) {
    name("bs");
    int port = start_server();
    for (int i = 0; i < kOutputServerMaxClients; ++i) {
        client(port);
        ASSERT_TRUE(wait_until([&] { return count() == i + 1; }));
    }
    int extra = client(port);
    EXPECT_TRUE(closed_by_peer(extra));
    EXPECT_EQ(count(), kOutputServerMaxClients);
    g_settings.running = 0;
    pthread_join(thread_, nullptr);
    started_ = false;
    EXPECT_NE(server_output().find("[bs][w]Too many connections!\n"), std::string::npos);
}

TEST_F(OutputServers, NoClientNoSendAndRawSinkNeedsClients) {
    // With an empty list, the broadcast returns 0.
    EXPECT_EQ(output_server_broadcast("x", 1, &rec_), 0);  // nothing to send to
    // raw_output_sink writes to g_settings.raw_server, so that record is pointed at this fixture's
    // list.
    g_settings.raw_server.clients = clients_.get();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    open_.push_back(sv[1]);
    // No client is listed yet, so these bytes go nowhere and only the second call's "abc" reaches
    // sv[1].
    raw_output_sink(reinterpret_cast<const uint8_t*>("abc"), 3);  // no client yet
    // sv[0] now belongs to the list, which closes it in close_all. The test keeps and closes
    // sv[1].
    output_server_add_client(&g_settings.raw_server, sv[0]);
    raw_output_sink(reinterpret_cast<const uint8_t*>("abc"), 3);
    EXPECT_EQ(read_n(sv[1], 3), "abc");
    // Clears g_settings so that it no longer points at the list that TearDown destroys.
    reset_settings();
}

// The sender never waits on the client that stopped reading: what its
// socket does not take waits in its buffer until that would pass the
// bound, and it is dropped; the other client gets every byte, in order,
// including what its own socket could not take at once and the server
// thread sent later.
TEST_F(OutputServers, ClientThatStopsReadingIsDroppedOthersGetEveryByte) {
    // Only the bound can drop it here: the clock stands still.
    client_list_timing().clock_ms = [] { return int64_t{0}; };
    // The first client never reads, so its socket and then the server-side buffer fill up. The
    // second client reads each round.
    int port = start_server();
    client(port);
    ASSERT_TRUE(wait_until([&] { return count() == 1; }));
    int reader = client(port);
    ASSERT_TRUE(wait_until([&] { return count() == 2; }));
    std::string sent;
    std::string got;
    int round = 0;
    const bool dropped = wait_until(
        [&] {
            // A 200 KiB chunk whose letter changes each round, so lost, repeated or reordered
            // chunks make got differ from sent.
            const std::string chunk(200 * 1024, static_cast<char>('a' + round++ % 26));
            output_server_broadcast(chunk.data(), chunk.size(), &rec_);
            sent += chunk;
            got += read_n(reader, chunk.size());
            return count() == 1;
        },
        std::chrono::milliseconds(60000));
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
    g_settings.running = 0;
    pthread_join(thread_, nullptr);
    started_ = false;
    const std::string out = server_output();
    EXPECT_NE(out.find("[raw][w]Client not keeping up, dropped with "), std::string::npos) << out;
    EXPECT_NE(out.find("[raw][i]Client disconnected, 1 left\n"), std::string::npos) << out;
}

// A client that closes while nothing is sent gives its slot back at once,
// so a full list takes the next client instead of closing it.
TEST_F(OutputServers, SlotFreeAgainRightAfterAClientCloses) {
    // Port 0 lets the system choose the BaseStation port.
    g_settings.basestation_port = 0;
    struct Case {
        const char* legend;
        bool basestation;
    };
    // Both listeners go through the same steps. running is set again each round because the
    // previous round cleared it to stop its thread.
    for (const Case& c : {Case{"raw server", false}, Case{"BaseStation listener", true}}) {
        SCOPED_TRACE(c.legend);
        g_settings.running = 1;
        pthread_t t;
        int port;
        int max;
        std::function<int()> listed;
        testing::internal::CaptureStdout();
        if (c.basestation) {
            pthread_create(&t, nullptr, th_basestation, nullptr);
            ASSERT_TRUE(wait_until([] { return basestation_bound_port() != 0; }));
            port = basestation_bound_port();
            max = cBaseStationClients::kMaxClients;
            listed = [] { return g_basestation_clients.count(); };
        } else {
            pthread_create(&t, nullptr, th_socket_server, &rec_);
            ASSERT_TRUE(wait_until([&] { return rec_.bound_port.load() != 0; }));
            port = rec_.bound_port.load();
            max = kOutputServerMaxClients;
            listed = [&] { return count(); };
        }
        std::vector<int> fds;
        for (int i = 0; i < max; ++i) {
            fds.push_back(connect_to(port));
            ASSERT_TRUE(wait_until([&] { return listed() == i + 1; }));
        }
        // The count must fall by one without any send, before the replacement connects.
        close(fds.front());
        fds.erase(fds.begin());
        EXPECT_TRUE(wait_until([&] { return listed() == max - 1; }));
        fds.push_back(connect_to(port));
        EXPECT_TRUE(wait_until([&] { return listed() == max; })) << "closed for want of a slot";
        g_settings.running = 0;
        pthread_join(t, nullptr);
        const std::string out = testing::internal::GetCapturedStdout();
        // The replacement took the freed slot, so no connection was refused.
        EXPECT_EQ(out.find("Too many connections"), std::string::npos) << out;
        // After closing one of the full list, the raw server logs max − 1 clients left, which is
        // 5.
        EXPECT_NE(out.find(c.basestation ? "[basestation][i]Basestation connection terminated: "
                                         : "[raw][i]Client disconnected, 5 left\n"),
                  std::string::npos)
            << out;
        // Both lists are emptied so that the next round, and later tests, start with no clients.
        g_basestation_clients.close_all();
        clients_->close_all();
        for (int fd : fds) close(fd);
    }
}

TEST_F(OutputServers, BindFailureEndsTheThread) {
    int port = start_server();
    // A second record on the port the running server holds, so binding it fails. The "bs" name
    // tells its lines apart.
    output_server_t other{"bs", uint16_t(port), clients_.get()};
    // Ends the capture started by start_server before a new one begins.
    server_output();
    testing::internal::CaptureStdout();
    // Called on the test thread: a failed bind returns instead of retrying.
    th_socket_server(&other);  // returns at once
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[bs][e]Could not bind socket to *:" + std::to_string(port) + ", errno="),
              std::string::npos)
        << out;
}

// inet_addr turns the malformed ones into the broadcast address, where
// nobody can connect; the broadcast and multicast addresses are no
// interface's either. The listeners refuse them all, naming key and value.
TEST_F(OutputServers, InvalidBindInterfaceIsRefused) {
    // Host names, an empty value, out-of-range or short dotted forms, trailing space, broadcast
    // and multicast addresses.
    for (const char* value : {"localhost", "", "999.1.1.1", "10.1.1", "1.2.3.4 ", "255.255.255.255", "224.0.0.1",
                              "239.255.255.250"}) {
        SCOPED_TRACE(value);
        const std::string arg = std::string("--bind-interface=") + value;
        // arg lives until the end of the iteration, as long as args_[1] points into it.
        args_[1] = const_cast<char*>(arg.c_str());
        const std::string why = std::string("bind-interface \"") + value + "\" is not an IPv4 address";
        testing::internal::CaptureStdout();
        th_socket_server(&rec_);  // returns at once
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[raw][e]" + why), std::string::npos) << out;
        EXPECT_EQ(out.find("Starting server"), std::string::npos) << out;
        // Refused before binding, so no port is published.
        EXPECT_EQ(rec_.bound_port.load(), 0);

        testing::internal::CaptureStdout();
        th_basestation(nullptr);  // no retries: the text stays what it is
        out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[basestation][e]" + why), std::string::npos) << out;
        EXPECT_EQ(out.find("Starting server"), std::string::npos) << out;
        EXPECT_EQ(basestation_bound_port(), 0);
    }
}

// The BaseStation listener fills cBaseStationClients::kMaxClients slots and closes one extra
// connection. Its start-up lines must appear in this order.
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
    // One past the limit: accepted, then closed by the listener.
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
    // The listener's client list is global, so it is emptied before the next test.
    g_basestation_clients.close_all();
    for (int fd : fds) close(fd);
}
