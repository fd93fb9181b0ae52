// Output client lists on socket pairs with a pinned clock: a client that
// cannot take bytes now gets them later and in order, and one that cannot
// keep up, or has gone, is dropped without the sender ever waiting on it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pipeline/basestation_clients.h"
#include "pipeline/client_list.h"
#include "pipeline/output_servers.h"

namespace {

int64_t g_now_ms = 0;
int64_t pinned_clock() { return g_now_ms; }

// A connected pair whose first end has a full send buffer; `queued` gets
// what it holds. The first end stays blocking, as accepted sockets are.
bool full_pair(int sv[2], std::string* queued) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string chunk(512, 'f');
    queued->clear();
    for (;;) {
        const ssize_t n = send(sv[0], chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        queued->append(chunk, 0, static_cast<size_t>(n));
    }
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

class ClientList : public ::testing::Test {
protected:
    void SetUp() override {
        g_now_ms = 1000;
        client_list_timing().clock_ms = pinned_clock;
    }
    void TearDown() override {
        if (capturing_) output();
        client_list_timing() = client_list_timing_t();
        for (int fd : peers_) close(fd);
    }
    // Lists one end of a new pair (full or not); the peer end is returned.
    int add(cClientList& list, bool full, std::string* queued = nullptr) {
        int sv[2];
        std::string q;
        if (full) {
            EXPECT_TRUE(full_pair(sv, &q));
        } else {
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        }
        if (queued) *queued = q;
        EXPECT_GT(list.add(sv[0]), 0);
        peers_.push_back(sv[1]);
        return sv[1];
    }
    void capture() {
        testing::internal::CaptureStdout();
        capturing_ = true;
    }
    std::string output() {
        capturing_ = false;
        return testing::internal::GetCapturedStdout();
    }
    // Serves the list as its server thread would, without waiting.
    static void serve(cClientList& list) {
        std::vector<struct pollfd> fds;
        std::vector<uint32_t> ids;
        list.watch(fds, ids);
        ASSERT_GE(poll(fds.data(), fds.size(), 0), 0);
        list.service(fds.data(), ids.data(), ids.size());
    }

    std::vector<int> peers_;
    bool capturing_ = false;
};

}  // namespace

// The sender finds a socket that takes nothing more: the packet waits in
// the client's buffer (the call returns at once, the client stays), and
// reaches it behind what was queued before, once it reads again.
TEST_F(ClientList, BytesASocketCannotTakeArriveLaterInOrder) {
    const std::string p1("\x10\x02\x07payload\x10\x03\x12\x34", 14);
    const std::string p2 = "second";
    struct Case {
        const char* legend;
        bool basestation;
    };
    for (const Case& c : {Case{"BaseStation clients", true}, Case{"generic output server", false}}) {
        SCOPED_TRACE(c.legend);
        cBaseStationClients bs;
        cClientList raw("raw", kOutputServerMaxClients, cClientList::report::output_server);
        output_server_t rec{"raw", 0, &raw};
        cClientList& list = c.basestation ? static_cast<cClientList&>(bs) : raw;
        auto send = [&](const std::string& p) {
            if (c.basestation) {
                bs.send_all(reinterpret_cast<const uint8_t*>(p.data()), static_cast<int>(p.size()));
            } else {
                output_server_broadcast(p.data(), p.size(), &rec);
            }
        };
        std::string queued;
        const int slow = add(list, true, &queued);
        const int quick = add(list, false);
        send(p1);
        send(p2);
        EXPECT_EQ(list.count(), 2) << "a full socket is no reason to drop";
        EXPECT_EQ(drain(quick), p1 + p2);
        // What the peer reads makes room; the list's server thread (or the
        // next send) moves the waiting bytes on.
        std::string got;
        for (int i = 0; i < 1000 && got.size() < queued.size() + p1.size() + p2.size(); ++i) {
            got += drain(slow);
            g_now_ms += 10;  // progress, never a stall
            list.flush();
        }
        EXPECT_EQ(got, queued + p1 + p2);
        EXPECT_EQ(list.count(), 2);
        list.close_all();
    }
}

// The two ways a client falls behind for good: its waiting bytes would
// pass the bound, or none of them were taken for the stall time. Only that
// client goes; the other one gets every byte.
TEST_F(ClientList, ClientThatCannotKeepUpIsDropped) {
    client_list_timing().stall_ms = 2000;
    struct Step {
        int64_t advance_ms;  // before the step
        size_t send;         // bytes broadcast (0: a flush only)
        bool peer_reads;     // the slow peer reads what it holds first
        bool still_listed;
    };
    struct Case {
        const char* legend;
        size_t buffer_max;
        std::vector<Step> steps;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"buffer would overflow",
         1000,
         {{0, 600, false, true}, {0, 400, false, true}, {0, 1, false, false}},
         "[raw][w]Client not keeping up, dropped with 1000 bytes waiting\n[raw][i]Client disconnected, 1 left\n"},
        {"no progress for the stall time",
         1000,
         {{0, 600, false, true}, {1999, 0, false, true}, {1, 0, false, false}},
         "[raw][w]Client not keeping up, dropped with 600 bytes waiting\n[raw][i]Client disconnected, 1 left\n"},
        {"a stall noticed by the next broadcast",
         1000,
         {{0, 600, false, true}, {2000, 10, false, false}},
         "[raw][w]Client not keeping up, dropped with 600 bytes waiting\n"},
        {"progress restarts the stall time",
         1 << 20,
         {{0, 65536, false, true}, {1999, 0, true, true}, {1999, 0, false, true}, {1, 0, false, false}},
         "[raw][w]Client not keeping up, dropped with "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        client_list_timing().buffer_max = c.buffer_max;
        cClientList list("raw", kOutputServerMaxClients, cClientList::report::output_server);
        const int slow = add(list, true);
        const int quick = add(list, false);
        std::string sent;
        capture();
        for (size_t k = 0; k < c.steps.size(); ++k) {
            SCOPED_TRACE(k);
            const Step& s = c.steps[k];
            g_now_ms += s.advance_ms;
            if (s.peer_reads) {
                EXPECT_FALSE(drain(slow).empty());
            }
            if (s.send > 0) {
                const std::string bytes(s.send, static_cast<char>('a' + k));
                list.broadcast(bytes.data(), bytes.size());
                sent += bytes;
            } else {
                list.flush();
            }
            EXPECT_EQ(list.count(), s.still_listed ? 2 : 1);
        }
        const std::string out = output();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(drain(quick), sent);
        list.close_all();
    }
}

// The server thread notices a peer that went while nothing is sent, and
// frees its slot at once; what a client sends is read and ignored.
TEST_F(ClientList, ServerThreadNoticesClientsThatWent) {
    struct Case {
        const char* legend;
        void (*peer)(int fd);
        bool peer_closed;  // by the case itself
        bool still_listed;
    };
    const Case cases[] = {
        {"peer closed", [](int fd) { close(fd); }, true, false},
        {"peer shut its sending side", [](int fd) { shutdown(fd, SHUT_WR); }, false, false},
        {"peer sent bytes", [](int fd) { (void)!write(fd, "hello\r\n", 7); }, false, true},
        {"peer quiet", [](int) {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        cBaseStationClients list;
        const int peer = add(list, false);
        c.peer(peer);
        if (c.peer_closed) peers_.pop_back();
        capture();
        serve(list);
        const std::string out = output();
        EXPECT_EQ(list.count(), c.still_listed ? 1 : 0);
        EXPECT_EQ(out.find("[basestation][i]Basestation connection terminated: ") != std::string::npos, !c.still_listed)
            << out;
        list.close_all();
    }
}

// Broadcasts made while the list is held reach a client in as few sends as
// the bound allows, every byte in order. A sequenced-packet pair keeps the
// sends apart, so the test sees each one.
TEST_F(ClientList, HeldBroadcastsGoOutInOneSend) {
    constexpr size_t kMax = cClientList::kGatherMax;
    struct Case {
        const char* legend;
        std::vector<size_t> pieces;          // broadcast while held
        std::vector<size_t> before_release;  // the sends that arrive meanwhile
        std::vector<size_t> after_release;
    };
    const Case cases[] = {
        {"small pieces", {90, 120, 2}, {}, {212}},
        {"the bound reached exactly", {kMax - 100, 100}, {}, {kMax}},
        {"a piece past the bound", {kMax - 100, 101, 5}, {kMax - 100}, {106}},
        {"a piece larger than the bound", {10, kMax + 1, 20}, {10, kMax + 1}, {20}},
        {"nothing broadcast", {}, {}, {}},
    };
    auto sends = [](int fd, std::string* all) {
        std::vector<size_t> sizes;
        std::vector<char> buf(2 * kMax);
        ssize_t n;
        while ((n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) {
            sizes.push_back(static_cast<size_t>(n));
            all->append(buf.data(), static_cast<size_t>(n));
        }
        return sizes;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        cClientList list("bs", kOutputServerMaxClients, cClientList::report::output_server);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        list.add(sv[0]);
        peers_.push_back(sv[1]);
        std::string sent, got;
        list.hold();
        for (size_t k = 0; k < c.pieces.size(); ++k) {
            const std::string bytes(c.pieces[k], static_cast<char>('a' + k));
            list.broadcast(bytes.data(), bytes.size());
            sent += bytes;
        }
        EXPECT_EQ(sends(sv[1], &got), c.before_release);
        list.release();
        EXPECT_EQ(sends(sv[1], &got), c.after_release);
        EXPECT_EQ(got, sent);
        // Released: each broadcast is its own send again.
        list.broadcast("x", 1);
        list.broadcast("y", 1);
        EXPECT_EQ(sends(sv[1], &got), (std::vector<size_t>{1, 1}));
        list.close_all();
    }

    // Held while nobody is listed: a client listed before the release gets
    // only what is broadcast after it came.
    cClientList list("bs", kOutputServerMaxClients, cClientList::report::output_server);
    list.hold();
    list.broadcast("early", 5);
    const int peer = add(list, false);
    list.broadcast("late", 4);
    list.release();
    EXPECT_EQ(drain(peer), "late");
    list.close_all();
}
