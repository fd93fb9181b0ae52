// The service link against stand-in servers on loopback: login over UDP and
// TCP with their refusals, the UDP upgrade, the counters query, the time
// ping and the data-sink post.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http_server.h"
#include "fakes/fake_service_server.h"
#include "service/service_link.h"
#include "service/wire_hex.h"
#include "support/test_support.h"

using namespace svc;
using wire_hex::frame;
using wire_hex::hex;
using wire_hex::le32;
using wire_hex::status_payload;
using wire_hex::to_hex;

namespace {

// The session id the script hands out. Tests expect it in the header of every later message.
const uint32_t kSessionId = 0x00C0FFEE;

// Bytes waiting to be read on fd.
bool ioctl_pending(int fd, int* q) { return ioctl(fd, FIONREAD, q) == 0; }

// A plain reply with neither flag set.
fake_svc_out_t out(const std::vector<uint8_t>& bytes) { return fake_svc_out_t{bytes, false, false}; }

// A server that logs everyone in: UDP ack, status and session; TCP greeting
// (sub-type `greeting_sub`), status and session.
struct LoginScript {
    // Each field changes one reply; the defaults log every client in.
    std::vector<uint8_t> status = status_payload(0);
    std::vector<uint8_t> session = le32(kSessionId);
    uint8_t greeting_sub = 1;
    bool udp_answers = true;
    bool udp_ack_from_stranger = false;

    // A UDP login gets an ack, a status and a session, all over UDP. When the ack is to come from
    // a stranger, only the ack is sent, and udp_answers false silences UDP entirely. Either TCP
    // login gets a status and a session; anything else gets no reply.
    fake_svc_replies_t on_message(const fake_svc_msg_t& m) const {
        if (m.udp && m.type == PT_LOGIN_UDP) {
            if (!udp_answers) return {};
            fake_svc_out_t ack = out(frame(PT_UDP_ACK, 0, {}));
            ack.foreign = udp_ack_from_stranger;
            if (udp_ack_from_stranger) return {ack};
            return {ack, out(frame(PT_STATUS, 0, status)), out(frame(PT_SESSION, 0, session))};
        }
        if (!m.udp && (m.type == PT_LOGIN || m.type == PT_LOGIN_GREETED))
            return {out(frame(PT_STATUS, 0, status)), out(frame(PT_SESSION, 0, session))};
        return {};
    }
    // Sent on each new TCP connection. greeting_sub becomes the greeting's sub-type, which decides
    // the login type the link sends.
    fake_svc_replies_t greeting() const { return {out(frame(PT_GREETING, greeting_sub, le32(1700000000)))}; }
};

struct ScriptedServer {
    // The handlers capture this to reach script. script must therefore be declared before server
    // so it is built first, and a copy or move of this object would leave the handlers pointing at
    // the original.
    explicit ScriptedServer(LoginScript s)
        : script(std::move(s)),
          server([this](const fake_svc_msg_t& m) { return script.on_message(m); },
                 [this] { return script.greeting(); }) {}
    LoginScript script;
    FakeServiceServer server;
};

}  // namespace

TEST(ServiceLogin, OverUdpThenBatchesAndPingCarryTheSession) {
    ScriptedServer s{LoginScript{}};
    ASSERT_TRUE(s.server.ok());
    cServiceLink link;
    char refusal[64] = "";
    // kLoginEither tries UDP first. Because the script answers over UDP, the link stays on UDP and
    // the server never accepts a TCP connection.
    ASSERT_EQ(link.connect("127.0.0.1", s.server.port(), "alias", "token", refusal, sizeof refusal,
                           cServiceLink::kLoginEither),
              0);
    EXPECT_EQ(link.is_udp(), 1);
    EXPECT_EQ(link.session_id(), kSessionId);
    // 16 bytes is the 12-byte header plus the 4-byte session id; the ack and the status are not
    // counted.
    EXPECT_EQ(link.bytes_received(), 16u) << "only the session message of a UDP login counts";
    // The 12-byte header plus the 11 bytes of "alias:token".
    EXPECT_EQ(link.bytes_sent(), 12 + 11u);
    EXPECT_EQ(s.server.accepted(), 0);

    std::vector<uint8_t> recs(64, 0x11);
    EXPECT_EQ(link.send_aircraft(recs.data(), cDayTime(100, 0, 2)), 1);
    EXPECT_EQ(link.send_aircraft(recs.data(), cDayTime(101, 0, 2)), 1);
    EXPECT_EQ(link.send_ping(0, 3), 1);
    // The server thread records messages as they arrive, so the test waits for the login, two
    // batches and the ping before taking a snapshot.
    ASSERT_TRUE(testing_support::wait_until([&] { return s.server.count() == 4; }));

    auto got = s.server.received();
    EXPECT_TRUE(got[0].udp);
    EXPECT_EQ(got[0].type, PT_LOGIN_UDP);
    // The UDP login carries sub-type 0x80, the two credentials joined by a colon, and session 0,
    // since no session exists yet.
    EXPECT_EQ(got[0].subtype, 0x80);
    EXPECT_EQ(std::string(got[0].payload.begin(), got[0].payload.end()), "alias:token");
    EXPECT_EQ(got[0].session, 0u);
    EXPECT_EQ(got[1].type, PT_AIRCRAFT);
    EXPECT_EQ(got[1].subtype, 1);
    EXPECT_EQ(got[2].subtype, 2);
    EXPECT_EQ(got[3].type, PT_PING);
    // The ping reports batch sequence 2, two batches sent, and the 3 passed in.
    EXPECT_EQ(to_hex(got[3].payload), "02 00 00 00 02 00 00 00 03 00 00 00");
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(got[i].session, kSessionId);
}

TEST(ServiceLogin, OverTcpChoosesTheLoginTypeByTheGreeting) {
    struct row_t {
        const char* legend;
        int mode;
        bool udp_answers;
        bool ack_from_stranger;
        uint8_t greeting_sub;
        uint8_t login_type;
    };
    for (const row_t& r : std::vector<row_t>{
             {"TCP asked, greeting 1", cServiceLink::kLoginTcp, true, false, 1, PT_LOGIN_GREETED},
             {"TCP asked, greeting 0", cServiceLink::kLoginTcp, true, false, 0, PT_LOGIN},
             {"TCP asked, greeting 9", cServiceLink::kLoginTcp, true, false, 9, PT_LOGIN},
             {"UDP acknowledged by a stranger: on over TCP", cServiceLink::kLoginUdp, true, true, 1, PT_LOGIN_GREETED},
         }) {
        SCOPED_TRACE(r.legend);
        LoginScript script;
        script.udp_answers = r.udp_answers;
        script.udp_ack_from_stranger = r.ack_from_stranger;
        script.greeting_sub = r.greeting_sub;
        ScriptedServer s{script};
        cServiceLink link;
        // A null refusal buffer with size 0 is accepted when the login succeeds.
        ASSERT_EQ(link.connect("127.0.0.1", s.server.port(), "a", "b", nullptr, 0, r.mode), 0);
        // Every row ends on TCP, including kLoginUdp when the UDP ack comes from a stranger.
        EXPECT_EQ(link.is_udp(), 0);
        EXPECT_EQ(link.mode(), cServiceLink::kModeTcp);
        EXPECT_EQ(link.session_id(), kSessionId);
        auto got = s.server.received();
        ASSERT_FALSE(got.empty());
        EXPECT_FALSE(got.back().udp);
        EXPECT_EQ(got.back().type, r.login_type);
        EXPECT_EQ(std::string(got.back().payload.begin(), got.back().payload.end()), "a:b");
        // 3 × 16 bytes: the greeting's 4-byte payload, the status and the session id each follow a
        // 12-byte header.
        EXPECT_EQ(link.bytes_received(), 3 * 16u) << "greeting, status and session over TCP";
        // Logging in does not advance the batch sequence.
        EXPECT_EQ(link.batch_sequence(), 0u);
    }
}

TEST(ServiceLogin, RefusalsAndBrokenExchangesResetTheLink) {
    auto text_status = [](int32_t st, const char* text) { return status_payload(st, text); };
    struct row_t {
        const char* legend;
        int mode;
        std::vector<uint8_t> status;
        std::vector<uint8_t> session;
        int result;
        const char* refusal;  // expected text, or nullptr for untouched
        int tcp_connections;
    };
    // Statuses -3 and -4 give -100, while -7 comes back as it is. Refusal text is copied only when
    // the status carries some. A status of 3 bytes or a session of any size but 4 gives -1.
    const std::vector<row_t> rows = {
        {"status -3 with a text", cServiceLink::kLoginTcp, text_status(-3, "refused"), le32(1), -100, "refused", 1},
        {"status -4", cServiceLink::kLoginTcp, text_status(-4, nullptr), le32(1), -100, nullptr, 1},
        {"status -7 with a text", cServiceLink::kLoginTcp, text_status(-7, "bad key"), le32(1), -7, "bad key", 1},
        {"status of 3 bytes", cServiceLink::kLoginTcp, {0, 0, 0}, le32(1), -1, nullptr, 1},
        {"session of 3 bytes", cServiceLink::kLoginTcp, status_payload(0), {1, 2, 3}, -1, nullptr, 1},
        {"session of 5 bytes", cServiceLink::kLoginTcp, status_payload(0), {1, 2, 3, 4, 5}, -1, nullptr, 1},
        {"UDP refusal: no TCP attempt", cServiceLink::kLoginEither, text_status(-3, "full"), le32(1), -100, "full", 0},
        {"UDP session broken: no TCP attempt", cServiceLink::kLoginEither, status_payload(0), {9}, -1, nullptr, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        LoginScript script;
        script.status = r.status;
        script.session = r.session;
        ScriptedServer s{script};
        cServiceLink link;
        char refusal[512] = "untouched";
        EXPECT_EQ(link.connect("127.0.0.1", s.server.port(), "a", "b", refusal, sizeof refusal, r.mode), r.result);
        EXPECT_STREQ(refusal, r.refusal ? r.refusal : "untouched");
        // Every failure resets the link: no fd, TCP mode, and destination port 0.
        EXPECT_EQ(link.fd(), -1);
        EXPECT_EQ(link.mode(), cServiceLink::kModeTcp);
        EXPECT_EQ(link.dest_port(), 0);
        // A refusal or a broken session during the UDP attempt of kLoginEither ends the login
        // without opening any TCP connection.
        EXPECT_EQ(s.server.accepted(), r.tcp_connections);
    }
}

TEST(ServiceLogin, LongRefusalTextStaysInTheCallersBuffer) {
    LoginScript script;
    // The 1300-byte text is far longer than the 512-byte buffer. The text is cut to 511 characters
    // plus the terminating nul, and the result is the status, -9.
    std::string text(1300, 'r');
    script.status = status_payload(-9, text.c_str());
    ScriptedServer s{script};
    cServiceLink link;
    char refusal[512];
    EXPECT_EQ(link.connect("127.0.0.1", s.server.port(), "a", "b", refusal, sizeof refusal, cServiceLink::kLoginTcp),
              -9);
    EXPECT_EQ(std::string(refusal), text.substr(0, 511));
}

TEST(ServiceLogin, ServerThatClosesOrGreetsWronglyGivesMinusOne) {
    struct row_t {
        const char* legend;
        fake_svc_replies_t greeting;
    };
    for (const row_t& r : std::vector<row_t>{
             {"closes before its greeting", {fake_svc_out_t{{}, false, true}}},
             {"greets with a status", {out(frame(PT_STATUS, 0, status_payload(0)))}},
             {"greets with a wrong magic", {out(hex("0B 0A 00 00 00 00 00 00 01 00 00 00"))}},
         }) {
        SCOPED_TRACE(r.legend);
        // The handler ignores every message, and the greeting is the row's reply. The server is
        // destroyed at the end of each pass, before r changes.
        FakeServiceServer server([](const fake_svc_msg_t&) { return fake_svc_replies_t(); },
                                 [&] { return r.greeting; });
        cServiceLink link;
        // A server that closes, greets with a status, or greets with a wrong magic gives -1 and
        // leaves no fd.
        EXPECT_EQ(link.connect("127.0.0.1", server.port(), "a", "b", nullptr, 0, cServiceLink::kLoginTcp), -1);
        EXPECT_EQ(link.fd(), -1);
    }
    // Nobody listening: the connect itself fails.
    const testing_support::ReservedPort reserved;
    // A port reserved by the test that nothing listens on, so both connect and open_tcp fail with
    // -1.
    const uint16_t port = reserved.port();
    ASSERT_NE(port, 0);
    cServiceLink link;
    EXPECT_EQ(link.connect("127.0.0.1", port, "a", "b", nullptr, 0, cServiceLink::kLoginTcp), -1);
    EXPECT_EQ(link.open_tcp("127.0.0.1", port), -1);
}

TEST(ServiceUpgrade, TheServersAnswerDecidesModeAndPort) {
    struct row_t {
        const char* legend;
        std::vector<uint8_t> reply;  // empty: the server's own port as a status
        int result;
        bool udp;
        int port;  // 0: the server's port
    };
    // A status of 30005 switches to UDP on that port. Statuses 1 and 65536 switch to UDP on the
    // server's own port. -1 stays on TCP and still returns 0. A full counters reply's first word
    // is the port. Short replies and other types give -1.
    const std::vector<row_t> rows = {
        {"status 30005", frame(PT_STATUS, 0, status_payload(30005)), 0, true, 30005},
        {"status 1: the TCP port", frame(PT_STATUS, 0, status_payload(1)), 0, true, 0},
        {"status 65536: the TCP port", frame(PT_STATUS, 0, status_payload(65536)), 0, true, 0},
        {"status -1: refused, stays TCP", frame(PT_STATUS, 0, status_payload(-1)), 0, false, 0},
        {"status of 3 bytes", frame(PT_STATUS, 0, {1, 0, 0}), -1, false, 0},
        {"counters reply 30006", frame(PT_COUNTERS, 0, hex("36 75 00 00 02 00 00 00")), 0, true, 30006},
        {"counters reply of 4 bytes", frame(PT_COUNTERS, 0, hex("36 75 00 00")), -1, false, 0},
        {"another type", frame(PT_TIME, 0, hex("00 00 00 00 00 00 00 00")), -1, false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        LoginScript script;
        FakeServiceServer server(
            [&](const fake_svc_msg_t& m) {
                if (m.type == PT_UDP_UPGRADE) return fake_svc_replies_t{out(r.reply)};
                return script.on_message(m);
            },
            [&] { return script.greeting(); });
        cServiceLink link;
        ASSERT_EQ(link.connect("127.0.0.1", server.port(), "a", "b", nullptr, 0, cServiceLink::kLoginTcp), 0);
        // The upgrade request is 13 bytes, a header and a one-byte payload, and it is counted
        // whatever the reply.
        uint32_t sent_before = link.bytes_sent();
        EXPECT_EQ(link.upgrade_udp(), r.result);
        EXPECT_EQ(link.bytes_sent(), sent_before + 13u);
        EXPECT_EQ(link.is_udp(), r.udp ? 1 : 0);
        EXPECT_EQ(link.dest_port(), r.port ? r.port : server.port());
        EXPECT_EQ(link.session_id(), kSessionId) << "kept across the switch";
        auto got = server.received();
        // The request is PT_UDP_UPGRADE with sub-type 2 and payload 1, and it carries the session
        // id.
        EXPECT_EQ(to_hex(got.back().raw), to_hex(frame(PT_UDP_UPGRADE, 2, {1}, kSessionId)));
    }
    cServiceLink unconnected;
    // A link that never connected refuses with -1.
    EXPECT_EQ(unconnected.upgrade_udp(), -1);
}

TEST(ServiceUpgrade, DatagramsAfterTheSwitchReachTheServerAndItsRepliesArePinned) {
    LoginScript script;
    FakeServiceServer server(
        [&](const fake_svc_msg_t& m) {
            if (m.type == PT_UDP_UPGRADE) return fake_svc_replies_t{out(frame(PT_STATUS, 0, status_payload(1)))};
            // Pings arriving over UDP are answered with counters 5 and 6. This reply is what
            // teaches the link its address.
            if (m.udp && m.type == PT_PING) return fake_svc_replies_t{out(frame(PT_COUNTERS, 0, hex("05 00 00 00 06 00 00 00")))};
            return script.on_message(m);
        },
        [&] { return script.greeting(); });
    cServiceLink link;
    ASSERT_EQ(link.connect("127.0.0.1", server.port(), "a", "b", nullptr, 0, cServiceLink::kLoginTcp), 0);
    ASSERT_EQ(link.upgrade_udp(), 0);
    ASSERT_EQ(link.is_udp(), 1);

    // The counters query goes over UDP; the reply arrives with IP_PKTINFO.
    EXPECT_EQ(link.send_counters(), 1);
    EXPECT_TRUE(link.learned());
    EXPECT_EQ(link.learned_local(), inet_addr("127.0.0.1"));
    EXPECT_EQ(link.first_reply_count(), 5u);
    EXPECT_EQ(link.second_reply_count(), 6u);
    // The next send leaves through sendmsg with the learned source.
    EXPECT_EQ(link.send_ping(0, 11), 1);
    ASSERT_TRUE(testing_support::wait_until([&] {
        auto got = server.received();
        // payload[8] is the low byte of the ping's third field, set to 11 above.
        return !got.empty() && got.back().udp && got.back().type == PT_PING && got.back().payload[8] == 11;
    }));
    EXPECT_EQ(server.received().back().session, kSessionId);
}

TEST(ServiceCounters, Replies) {
    struct row_t {
        const char* legend;
        std::vector<uint8_t> reply;
        int result;
        bool counts;
    };
    // A full counters reply gives 1 and stores both counts. An accepting status gives 1 without
    // counts. A refusal, a short reply or another type gives -1000, and a wrong magic gives -2.
    for (const row_t& r : std::vector<row_t>{
             {"counters 7 and 9", frame(PT_COUNTERS, 0, hex("07 00 00 00 09 00 00 00")), 1, true},
             {"accepting status", frame(PT_STATUS, 0, status_payload(0)), 1, false},
             {"refusing status", frame(PT_STATUS, 0, status_payload(-1)), -1000, false},
             {"status of 2 bytes", frame(PT_STATUS, 0, {0, 0}), -1000, false},
             {"counters of 7 bytes", frame(PT_COUNTERS, 0, hex("07 00 00 00 09 00 00")), -1000, false},
             {"a time ping", frame(PT_TIME, 0, hex("00 00 00 00 00 00 00 00")), -1000, false},
             {"wrong magic", hex("0B 0A 00 00 00 00 00 00 21 00 00 00"), -2, false},
         }) {
        SCOPED_TRACE(r.legend);
        LoginScript script;
        FakeServiceServer server(
            [&](const fake_svc_msg_t& m) {
                if (m.type == PT_PING) return fake_svc_replies_t{out(r.reply)};
                return script.on_message(m);
            },
            [&] { return script.greeting(); });
        cServiceLink link;
        ASSERT_EQ(link.connect("127.0.0.1", server.port(), "a", "b", nullptr, 0, cServiceLink::kLoginTcp), 0);
        std::vector<uint8_t> recs(32, 1);
        // A batch is sent first, so the counters ping reports sequence 1, one batch sent and a
        // final field of 0.
        ASSERT_EQ(link.send_aircraft(recs.data(), cDayTime(1, 0, 1)), 1);
        uint32_t before = link.bytes_sent();
        EXPECT_EQ(link.send_counters(), r.result);
        // The 24-byte ping is counted whatever the reply.
        EXPECT_EQ(link.bytes_sent(), before + 24u);
        EXPECT_EQ(link.reply_counts_valid(), r.counts);
        if (r.counts) {
            EXPECT_EQ(link.first_reply_count(), 7u);
            EXPECT_EQ(link.second_reply_count(), 9u);
        }
        auto got = server.received();
        EXPECT_EQ(to_hex(got.back().payload), "01 00 00 00 01 00 00 00 00 00 00 00");
    }
}

namespace {

// A pinned system clock for the time ping: t1, the sent time, then t2.
struct timeval g_clock_seq[3];
// Global state shared by pinned_clock; each test that uses the clock resets it.
int g_clock_next = 0;
// Hands out the pinned readings in order. From the fourth read on it keeps returning the last one
// instead of reading past the array.
void pinned_clock(struct timeval* tv) {
    *tv = g_clock_seq[g_clock_next < 3 ? g_clock_next : 2];
    ++g_clock_next;
}

// Answers a time ping with the request's time plus `ahead_us`.
FakeServiceServer::handler_t time_server(int64_t ahead_us, uint8_t reply_type = PT_TIME, bool stranger = false,
                                         size_t reply_length = 8) {
    return [=](const fake_svc_msg_t& m) {
        // Ignores anything but a time request with at least 8 payload bytes, so other messages get
        // no reply.
        if (m.type != PT_TIME || m.payload.size() < 8) return fake_svc_replies_t();
        // Rebuilds seconds and microseconds from little-endian bytes. Casting the top byte to
        // uint32_t before shifting by 24 keeps a high byte from overflowing a signed int.
        int64_t us = static_cast<int64_t>(m.payload[0] | m.payload[1] << 8 | m.payload[2] << 16 |
                                          static_cast<uint32_t>(m.payload[3]) << 24) *
                         1000000 +
                     static_cast<int64_t>(m.payload[4] | m.payload[5] << 8 | m.payload[6] << 16 |
                                          static_cast<uint32_t>(m.payload[7]) << 24) + ahead_us;
        // Splits the shifted time back into seconds and microseconds. resize then cuts or
        // zero-pads the payload to reply_length, which gives the 7-byte row.
        std::vector<uint8_t> p = le32(static_cast<uint32_t>(us / 1000000));
        std::vector<uint8_t> f = le32(static_cast<uint32_t>(us % 1000000));
        p.insert(p.end(), f.begin(), f.end());
        p.resize(reply_length);
        fake_svc_out_t o = out(frame(reply_type, 0, p));
        o.foreign = stranger;
        return fake_svc_replies_t{o};
    };
}

}  // namespace

TEST(ServiceTimePing, OffsetFromAPinnedClock) {
    // Round trip 0.18 s; the server's answer is 5.00 s ahead of t1 + 0.09 s.
    FakeServiceServer server(time_server(5090000));
    g_clock_seq[0] = {1000000, 0};
    g_clock_seq[1] = {1000000, 0};
    g_clock_seq[2] = {1000000, 180000};
    // The global index must go back to 0 so the first read returns t1.
    g_clock_next = 0;
    cServiceLink link;
    link.set_clock(pinned_clock);
    ASSERT_EQ(link.open_udp("127.0.0.1", server.port()), 0);
    struct timeval off = {0, 0};
    ASSERT_EQ(link.time_ping(&off), 0);
    EXPECT_EQ(off.tv_sec, 5);
    EXPECT_EQ(off.tv_usec, 0);
    // The request is 12 header bytes plus 8 bytes of time.
    EXPECT_EQ(link.bytes_sent(), 20u);
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    // The request carries the second reading as seconds and microseconds.
    EXPECT_EQ(to_hex(got[0].raw), "0A 0B 00 00 00 00 00 00 0C 00 08 00 40 42 0F 00 00 00 00 00");
}

TEST(ServiceTimePing, RealClockAndBadReplies) {
    {
        FakeServiceServer server(time_server(-3250000));
        cServiceLink link;
        ASSERT_EQ(link.open_udp("127.0.0.1", server.port()), 0);
        struct timeval off = {0, 0};
        ASSERT_EQ(link.time_ping(&off), 0);
        // With the real clock, the loopback round trip is small, and the tolerance grows with
        // slow_factor.
        EXPECT_NEAR(off.tv_sec + off.tv_usec / 1e6, -3.25, 0.1 * testing_support::slow_factor());
    }
    struct row_t {
        const char* legend;
        FakeServiceServer::handler_t handler;
        int result;
    };
    // A status reply or a 7-byte reply gives -1, and a reply from another address gives -4. In
    // each case off is left untouched.
    for (const row_t& r : std::vector<row_t>{
             {"a status instead", time_server(0, PT_STATUS), -1},
             {"a reply of 7 bytes", time_server(0, PT_TIME, false, 7), -1},
             {"a reply from a stranger", time_server(0, PT_TIME, true), -4},
         }) {
        SCOPED_TRACE(r.legend);
        FakeServiceServer server(r.handler);
        cServiceLink link;
        ASSERT_EQ(link.open_udp("127.0.0.1", server.port()), 0);
        struct timeval off = {123, 4};
        EXPECT_EQ(link.time_ping(&off), r.result);
        EXPECT_EQ(off.tv_sec, 123);
    }
    cServiceLink closed;
    struct timeval off;
    // Without a socket, time_ping fails with a negative result.
    EXPECT_LT(closed.time_ping(&off), 0) << "no socket";
}

TEST(ServiceTimePing, NoAnswerWithinTwoSeconds) {
    FakeServiceServer server([](const fake_svc_msg_t&) { return fake_svc_replies_t(); });
    cServiceLink link;
    ASSERT_EQ(link.open_udp("127.0.0.1", server.port()), 0);
    struct timeval off;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(link.time_ping(&off), -1);
    // time_ping waits about two seconds before giving up; 1900 ms allows for timer slack.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
}

TEST(ServiceCounters, SilentServerEndsThePingAfterTheGivenWait) {
    FakeServiceServer server([](const fake_svc_msg_t&) { return fake_svc_replies_t(); });
    cServiceLink link;
    ASSERT_EQ(link.open_udp("127.0.0.1", server.port()), 0);
    auto t0 = std::chrono::steady_clock::now();
    // With a wait of 1, silence makes send_counters return 0 well within the 15-second bound. The
    // server sees exactly one request.
    EXPECT_EQ(link.send_counters(1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_EQ(server.count(), 1u);
}

TEST(ServiceDataSink, PostsTheBufferAndEmptiesItWhateverTheOutcome) {
    struct row_t {
        const char* legend;
        std::string reply;
        int result;
    };
    for (const row_t& r : std::vector<row_t>{
             {"accepted", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 132},
             {"server error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", -1},
         }) {
        SCOPED_TRACE(r.legend);
        FakeHttpServer web(r.reply);
        cServiceLink link;
        // The key is passed on the query string of the POST.
        link.set_http_mode("s3cret", 65536);
        link.set_http_sink("127.0.0.1", web.port());
        for (int i = 0; i < 3; ++i) {
            service_msg_t m;
            // Three 32-byte payloads make three 44-byte messages, with sub-types 0 to 2 filled
            // with '0', '1' and '2'.
            msg_init(m, PT_OVERLAP, static_cast<uint8_t>(i), 32);
            std::memset(m.payload(), 0x30 + i, 32);
            ASSERT_EQ(link.send_msg(m), 44);
        }
        // A 200 answer returns the 132 bytes posted and a 500 answer returns -1. The buffer is
        // emptied in both cases.
        EXPECT_EQ(link.flush_http(), r.result);
        EXPECT_TRUE(link.http_buffer().empty());
        ASSERT_TRUE(testing_support::wait_until([&] { return web.requests().size() == 1; }));
        const std::string req = web.requests()[0];
        EXPECT_EQ(req.rfind("POST /http-data-sink.php?key=s3cret HTTP/1.1\r\n", 0), 0u) << req;
        ASSERT_GE(req.size(), 132u);
        // The body is the last 132 bytes of the request. It starts with the first message's header
        // and ends with the third message's last byte, 0x32.
        std::string body = req.substr(req.size() - 132);
        EXPECT_EQ(to_hex(reinterpret_cast<const uint8_t*>(body.data()), 12),
                  "0A 0B 00 00 00 00 00 00 29 00 20 00");
        EXPECT_EQ(body[131], 0x32);
        // With the buffer empty, a second flush posts nothing and returns 0.
        EXPECT_EQ(link.flush_http(), 0) << "nothing waits now";
    }
    const testing_support::ReservedPort nobody;
    ASSERT_NE(nobody.port(), 0);
    cServiceLink link;
    link.set_http_mode("k", 0);
    link.set_http_sink("127.0.0.1", nobody.port());
    ASSERT_EQ(link.send_ping(0, 1), 1);
    // A refused connection gives -1, and the buffered ping is discarded all the same.
    EXPECT_EQ(link.flush_http(), -1) << "nobody listening";
    EXPECT_TRUE(link.http_buffer().empty());
}

TEST(ServiceLinkTcpPieces, HeaderInThreePiecesYieldsOneMessage) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    cServiceLink link;
    ASSERT_EQ(link.attach(sv[0], cServiceLink::kModeTcp), 0);
    // A 16-byte session message whose header carries session 9.
    const std::vector<uint8_t> msg = frame(PT_SESSION, 0, le32(42), 9);
    // Pieces of 5, 4 and 3 header bytes, then the payload, each once the
    // link has taken the previous one.
    std::thread writer([&] {
        // Cut points split the header into 5, 4 and 3 bytes, followed by the 4-byte payload.
        const size_t cuts[] = {0, 5, 9, 12, msg.size()};
        for (int i = 0; i < 4; ++i) {
            if (write(sv[1], msg.data() + cuts[i], cuts[i + 1] - cuts[i]) < 0) return;
            // Waits up to 500 ms until FIONREAD on the link's end shows 0, meaning the link has
            // read the piece, so recv_msg meets each piece in a separate read. A failed write ends
            // the writer early.
            testing_support::wait_until(
                [&] {
                    int q = 0;
                    return ioctl_pending(sv[0], &q) && q == 0;
                },
                std::chrono::milliseconds(500));
        }
    });
    service_msg_t m;
    // The 5-second time-out covers the writer's pauses. The thread is joined before the bytes are
    // compared.
    EXPECT_EQ(link.recv_msg(m, 5), 16);
    writer.join();
    EXPECT_EQ(to_hex(m.data, 16), to_hex(msg));
    close(sv[1]);
}
