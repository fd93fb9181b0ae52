// Sends on a TCP MLAT link whose peer stops reading: a send never waits,
// and what the socket took only in part goes out ahead of the next message,
// so that the peer, once it reads again, gets every message it was told
// was sent, whole and in order.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fakes/stalled_mlat_server.h"
#include "pipeline/settings.h"
#include "service/mlat_fixture.h"
#include "support/test_support.h"

using namespace mlat_test;

namespace {

constexpr uint16_t kLength = 1000;

// A data-packet-sized message carrying its sequence number.
svc::service_msg_t numbered(uint32_t n) {
    svc::service_msg_t m;
    svc::msg_init(m, 0x47, 0, kLength);
    std::memset(m.payload(), static_cast<int>(n & 0xFF), kLength);
    for (int i = 0; i < 4; ++i) m.payload()[i] = static_cast<uint8_t>(n >> (8 * i));
    return m;
}

class MlatTcpSend : public MlatFixture {
protected:
    void SetUp() override {
        MlatFixture::SetUp();
        listen_ = stalling_listener(&port_, StallingPeer::options_t{1024, 128});
        ASSERT_GE(listen_, 0);
        ASSERT_EQ(mlat_open("127.0.0.1", port_, true), 0);
        peer_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(peer_, 0);
    }
    void TearDown() override {
        MlatFixture::TearDown();
        if (peer_ >= 0) ::close(peer_);
        if (listen_ >= 0) ::close(listen_);
    }
    // Reads until `total` bytes have come, or the deadline.
    bool read_all(size_t total) {
        return testing_support::wait_until([&] {
            uint8_t buf[65536];
            for (;;) {
                const ssize_t r = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
                if (r <= 0) break;
                in_.insert(in_.end(), buf, buf + r);
            }
            return in_.size() >= total;
        });
    }

    uint16_t port_ = 0;
    int listen_ = -1, peer_ = -1;
    std::vector<uint8_t> in_;
};

}  // namespace

TEST_F(MlatTcpSend, ASendThatFindsNoRoomReturnsAtOnceAndTheStreamStaysWhole) {
    const size_t size = svc::kHeaderSize + kLength;
    uint32_t taken = 0;
    int r = 0;
    // Generous: the peer's window and the station's send buffer hold a few
    // hundred messages.
    while (taken < 100000 && (r = [&] {
                                 svc::service_msg_t m = numbered(taken);
                                 return mlat_send(m);
                             }()) > 0)
        ++taken;
    ASSERT_EQ(r, 0) << "the link never ran out of room";
    EXPECT_GT(taken, 0u);
    ASSERT_TRUE(read_all(size * (taken - 1)));
    // The message that found no room was dropped: the next one takes its
    // number, and nothing of the dropped one may reach the peer.
    svc::service_msg_t last = numbered(taken);
    EXPECT_EQ(mlat_send(last), static_cast<int>(size)) << "room again once the peer read";
    ASSERT_TRUE(read_all(size * (taken + 1)));
    EXPECT_EQ(in_.size(), size * (taken + 1));

    for (uint32_t n = 0; n <= taken && n * size + size <= in_.size(); ++n) {
        SCOPED_TRACE(n);
        const uint8_t* p = in_.data() + n * size;
        ASSERT_EQ(p[0], 0x0A);
        ASSERT_EQ(p[1], 0x0B);
        ASSERT_EQ(p[8], 0x47);
        ASSERT_EQ(p[10] | p[11] << 8, kLength);
        ASSERT_EQ(le32(p + 12), n);
        ASSERT_EQ(p[size - 1], static_cast<uint8_t>(n & 0xFF));
    }
}

// A server whose queue of connections is full drops the station's SYN: the
// connect would wait the system's minutes. A stop ends it.
TEST_F(MlatFixture, AConnectThatGetsNoAnswerEndsAtTheStop) {
    uint16_t port = 0;
    const int listener = testing_support::bind_loopback_tcp(&port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // One connection fills a queue of backlog 0; it is never accepted.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    std::atomic<bool> done{false};
    int result = 0;
    std::thread opener([&] {
        result = mlat_open("127.0.0.1", port, true);
        done = true;
    });
    // Still waiting for an answer that does not come...
    EXPECT_FALSE(testing_support::wait_until([&] { return done.load(); }, std::chrono::milliseconds(300)));
    g_settings.running = 0;
    // ...until the stop.
    const bool ended = testing_support::wait_until([&] { return done.load(); }, std::chrono::milliseconds(2000));
    ::close(listener);  // frees a connect the stop did not end
    opener.join();
    g_settings.running = 1;
    ::close(filler);
    EXPECT_TRUE(ended) << "the connect outlasted the stop";
    EXPECT_NE(result, 0);
}
