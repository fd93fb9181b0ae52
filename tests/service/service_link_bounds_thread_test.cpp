// The service link against peers that stall: a TCP send to a server that
// stops reading, a message whose bytes trickle in, a data sink that answers
// without end or stops reading the post; and the link's stop, which ends
// each of those waits soon after it is asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/stalling_peer.h"
#include "service/service_link.h"
#include "service/wire_hex.h"
#include "support/test_support.h"

using namespace svc;

namespace {

using conn_t = StallingPeer::conn_t;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs `call` on a thread of its own. ended() waits for it at most `limit`
// (scaled for the emulator); a call that is still running then is freed by
// `unblock` before the join, so a missing bound fails the test instead of
// hanging it.
class Timed {
public:
    Timed(std::function<int()> call, std::function<void()> unblock) : unblock_(std::move(unblock)) {
        t0_ = std::chrono::steady_clock::now();
        thread_ = std::thread([this, call] {
            result_ = call();
            seconds_ = seconds_since(t0_);
            done_ = true;
        });
    }
    ~Timed() { finish(std::chrono::milliseconds(0)); }
    bool ended(std::chrono::milliseconds limit) { return finish(limit); }
    int result() const { return result_; }
    double seconds() const { return seconds_; }

private:
    bool finish(std::chrono::milliseconds limit) {
        if (!thread_.joinable()) return done_;
        const bool in_time = testing_support::wait_until([this] { return done_.load(); }, limit);
        if (!in_time) unblock_();
        thread_.join();
        return in_time;
    }

    std::function<void()> unblock_;
    std::chrono::steady_clock::time_point t0_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    int result_ = -99;
    double seconds_ = -1;
};

// A link's stop that counts how often the link asks it.
struct CountedStop {
    std::atomic<bool> on{false};
    std::atomic<int> asked{0};

    void attach(cServiceLink& link) {
        link.set_stop([this] {
            ++asked;
            return on.load();
        });
    }
    // Says stop: `call` is to end within a second or so.
    void stop_and_expect_end(Timed& call) {
        const auto t0 = std::chrono::steady_clock::now();
        on = true;
        EXPECT_TRUE(call.ended(std::chrono::milliseconds(2000))) << "the stop did not end the wait";
        EXPECT_LT(seconds_since(t0), 2.0 * testing_support::slow_factor());
    }
};

std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A header that announces a full payload, which then trickles.
const std::string kLongHeader = bytes_of(wire_hex::frame(PT_COUNTERS, 0, std::vector<uint8_t>(1400, 0))).substr(0, 12);

// A message of 1412 bytes.
service_msg_t full_message() {
    service_msg_t m;
    msg_init(m, PT_OVERLAP, 0, static_cast<uint16_t>(kMaxPayload));
    return m;
}

// Reads a request head and its Content-Length body.
bool read_post(conn_t& c) {
    if (!c.read_until("\r\n\r\n")) return false;
    const size_t head = c.in.find("\r\n\r\n") + 4;
    const size_t at = c.in.find("Content-Length: ");
    const size_t length = at < head ? std::strtoul(c.in.c_str() + at + 16, nullptr, 10) : 0;
    return c.read_at_least(head + length);
}

class LinkBounds : public testing::Test {
protected:
    void SetUp() override { reset_service_link_limits(); }
    void TearDown() override { reset_service_link_limits(); }

    // A link connected to `peer` over TCP, without a login.
    static void connect(cServiceLink& link, const StallingPeer& peer) {
        ASSERT_TRUE(peer.ok());
        ASSERT_EQ(link.open_tcp("127.0.0.1", peer.port()), 0);
    }
};

}  // namespace

// Once the server's window is shut, a send waits for room only so long and
// then fails; the session built on it ends, instead of the thread waiting
// in send for ever.
TEST_F(LinkBounds, SendToAServerThatStopsReadingFailsAfterItsWait) {
    service_link_limits().send_wait_ms = 300;
    auto peer = std::make_unique<StallingPeer>([](conn_t& c) { c.hold(); }, StallingPeer::tight());
    cServiceLink link;
    connect(link, *peer);
    std::atomic<double> last{0};
    std::atomic<int> sends{0};
    Timed sender(
        [&] {
            service_msg_t m = full_message();
            for (;;) {
                const auto t0 = std::chrono::steady_clock::now();
                const int r = link.send_msg(m);
                last = seconds_since(t0);
                ++sends;
                if (r <= 0) return r;
            }
        },
        [&] { peer.reset(); });
    ASSERT_TRUE(sender.ended(std::chrono::milliseconds(20000))) << "a send waited without bound";
    EXPECT_LE(sender.result(), 0);
    EXPECT_GT(sends.load(), 1);
    EXPECT_GE(last.load(), 0.25);
    EXPECT_LT(last.load(), 3.0 * testing_support::slow_factor());
}

// A stop ends a send that waits for room, however long its bound.
TEST_F(LinkBounds, StopEndsASendThatWaitsForRoom) {
    service_link_limits().send_wait_ms = 600000;
    auto peer = std::make_unique<StallingPeer>([](conn_t& c) { c.hold(); }, StallingPeer::tight());
    cServiceLink link;
    connect(link, *peer);
    CountedStop stop;
    stop.attach(link);
    std::atomic<int> asked_at_send{0};
    Timed sender(
        [&] {
            service_msg_t m = full_message();
            int r;
            while ((r = link.send_msg(m)) > 0) asked_at_send = stop.asked.load();
            return r;
        },
        [&] { peer.reset(); });
    // Asked again and again since the last send went through: the sender
    // waits for room.
    ASSERT_TRUE(testing_support::wait_until([&] { return stop.asked.load() - asked_at_send.load() >= 4; },
                                            std::chrono::milliseconds(20000)));
    stop.stop_and_expect_end(sender);
    EXPECT_LE(sender.result(), 0);
}

// A message has one deadline from its first byte, however its bytes come:
// a wait per piece let a server that sends a byte every few seconds hold
// the link for hours.
TEST_F(LinkBounds, TrickledMessageEndsAtItsDeadline) {
    struct row_t {
        const char* legend;
        std::string whole;    // sent at once
        std::string trickle;  // then one byte every 100 ms
    };
    service_link_limits().message_ms = 400;
    for (const row_t& row : std::vector<row_t>{
             {"payload trickled after the header", kLongHeader, std::string(60, 'p')},
             {"header trickled", "", kLongHeader + std::string(50, 'p')},
         }) {
        SCOPED_TRACE(row.legend);
        StallingPeer peer([&row](conn_t& c) {
            if (c.send(row.whole) && c.trickle(row.trickle, 100)) c.hold();
        });
        cServiceLink link;
        connect(link, peer);
        service_msg_t m;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(link.recv_msg(m, 5), 0);
        const double took = seconds_since(t0);
        EXPECT_GE(took, 0.35);
        EXPECT_LT(took, 3.0 * testing_support::slow_factor()) << "the trickle outlasted the deadline";
        EXPECT_EQ(link.bytes_received(), 0u);
    }
}

// A stop ends a receive wherever it waits: for the first byte, or inside a
// message that trickles in.
TEST_F(LinkBounds, StopEndsAWaitForAMessage) {
    struct row_t {
        const char* legend;
        std::string trickle;
        uint64_t sent_before_stop;
    };
    for (const row_t& row : std::vector<row_t>{
             {"no byte yet", "", 0},
             {"inside a trickled message", kLongHeader + std::string(1400, 'p'), 14},
         }) {
        SCOPED_TRACE(row.legend);
        auto peer = std::make_unique<StallingPeer>([&row](conn_t& c) {
            if (c.trickle(row.trickle, 50)) c.hold();
        });
        cServiceLink link;
        connect(link, *peer);
        CountedStop stop;
        stop.attach(link);
        Timed receiver(
            [&] {
                service_msg_t m;
                return link.recv_msg(m, 600);
            },
            [&] { peer.reset(); });
        ASSERT_TRUE(testing_support::wait_until(
            [&] { return stop.asked.load() >= 3 && peer->sent() >= row.sent_before_stop; },
            std::chrono::milliseconds(10000)));
        stop.stop_and_expect_end(receiver);
        EXPECT_EQ(receiver.result(), 0);
    }
}

// The data sink's post has an overall deadline, and its reply is read only
// so far and so long: a sink that answers without end, trickles, or stops
// reading the post no longer keeps the session in flush_http.
TEST_F(LinkBounds, DataSinkPostAndReplyAreBounded) {
    struct row_t {
        const char* legend;
        std::function<void(conn_t&)> script;
        size_t messages;  // of 1412 bytes in the post
        int reply_ms;     // how long the reply is read
        bool posted;      // the result is the bytes posted, else -1
    };
    const std::string ok_head = "HTTP/1.1 200 OK\r\n\r\n";
    service_link_limits().sink_post_ms = 600;
    for (const row_t& row : std::vector<row_t>{
             {"reply without end",
              [&](conn_t& c) {
                  if (read_post(c) && c.send(ok_head)) c.stream('x');
              },
              3, 600000, true},
             {"reply trickled",
              [&](conn_t& c) {
                  if (read_post(c) && c.send(ok_head)) c.trickle(std::string(600, 'x'), 100);
              },
              3, 400, true},
             {"reply head trickled",
              [&](conn_t& c) {
                  if (read_post(c)) c.trickle("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(600, 'p'), 100);
              },
              3, 400, false},
             {"the post no longer read",
              [&](conn_t& c) {
                  if (c.read_until("\r\n\r\n")) c.hold();
              },
              3000, 400, false},
         }) {
        SCOPED_TRACE(row.legend);
        service_link_limits().sink_reply_ms = row.reply_ms;
        auto peer = std::make_unique<StallingPeer>(row.script, StallingPeer::tight());
        ASSERT_TRUE(peer->ok());
        cServiceLink link;
        link.set_http_mode("k", 65536);
        link.set_http_sink("127.0.0.1", peer->port());
        service_msg_t m = full_message();
        for (size_t i = 0; i < row.messages; ++i) ASSERT_EQ(link.send_msg(m), 1412);
        testing::internal::CaptureStderr();
        Timed post([&] { return link.flush_http(); }, [&] { peer.reset(); });
        const bool in_time = post.ended(std::chrono::milliseconds(10000));
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(in_time) << "the post was not bounded";
        EXPECT_EQ(post.result(), row.posted ? static_cast<int>(row.messages * 1412) : -1);
        EXPECT_LT(post.seconds(), 3.0 * testing_support::slow_factor());
        EXPECT_TRUE(link.http_buffer().empty());
    }
}
