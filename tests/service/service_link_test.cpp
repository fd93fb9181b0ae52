// The service link over sockets the test holds itself: a stream pair for
// the TCP paths, loopback datagram sockets for UDP, and the server-side
// operations. Nothing here starts a thread.
#include "service/service_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "fakes/fake_ping.h"
#include "foundation/resolver.h"
#include "service/wire_hex.h"
#include "support/test_support.h"

using namespace svc;
using wire_hex::frame;
using wire_hex::hex;
using wire_hex::le32;
using wire_hex::status_payload;
using wire_hex::to_hex;

namespace {

// A link in TCP mode on one end of a stream pair; the test holds the other.
struct StreamLink {
    // Builds a connected AF_UNIX stream pair and gives sv[0] to the link in TCP mode. The link
    // then reads and writes as it would over a TCP connection, while the test drives sv[1]
    // directly.
    StreamLink() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        EXPECT_EQ(link.attach(sv[0], cServiceLink::kModeTcp), 0);
        peer = sv[1];
    }
    // Only the test's end is closed here. A test that closes peer itself sets it to -1 so that it
    // is not closed a second time.
    ~StreamLink() {
        if (peer >= 0) close(peer);
    }
    // A fatal assertion inside this void helper returns only from the helper, so a short write is
    // reported but the calling test carries on.
    void put(const std::vector<uint8_t>& b) { ASSERT_EQ(write(peer, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Reads, without blocking, whatever the link has written so far, up to 4096 bytes. An error
    // and an empty socket both give an empty vector, which tests use to show that nothing was
    // sent.
    std::vector<uint8_t> take() {
        std::vector<uint8_t> b(4096);
        ssize_t n = recv(peer, b.data(), b.size(), MSG_DONTWAIT);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    cServiceLink link;
    int peer = -1;
};

int udp_socket(const char* ip) { return testing_support::bound_udp_socket(ip); }

// Returns the local port of fd in host byte order, the form open_udp and dest_port use.
uint16_t port_of(int fd) {
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Uses the steady clock, so the measured waits do not move when the system clock is changed.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(ServiceLinkTcp, ReceiveResults) {
    struct row_t {
        const char* legend;
        std::vector<uint8_t> bytes;
        bool close_after;
        int result;
    };
    // A 12-byte header plus a 4-byte payload makes this message 16 bytes, which is the result the
    // first row expects.
    const std::vector<uint8_t> good = frame(PT_SESSION, 1, le32(77), 5);
    const std::vector<row_t> rows = {
        {"a whole message", good, false, 16},
        {"no payload", frame(PT_UDP_ACK, 0, {}), false, 12},
        {"magic 0x0B 0x0A", hex("0B 0A 00 00 00 00 00 00 05 00 00 00"), false, -2},
        {"type 81", hex("0A 0B 00 00 00 00 00 00 51 00 00 00"), false, -1},
        {"length 1401", hex("0A 0B 00 00 00 00 00 00 05 00 79 05"), false, -1},
        {"nothing waiting, time-out 0", {}, false, 0},
        {"peer closed", {}, true, -1},
        {"peer closed inside the payload", hex("0A 0B 00 00 00 00 00 00 05 00 04 00 01"), true, -1},
    };
    // Each row gets a fresh stream pair, so bytes left over or a closed peer from one row cannot
    // reach the next.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        StreamLink s;
        if (!r.bytes.empty()) s.put(r.bytes);
        // Closing after the write lets the link see the bytes and then the end of the stream.
        // Setting peer to -1 keeps the destructor from closing it again.
        if (r.close_after) {
            close(s.peer);
            s.peer = -1;
        }
        service_msg_t m;
        auto t0 = std::chrono::steady_clock::now();
        // With a time-out of 0, the results are: the message size; 0 when nothing is waiting; -1
        // for a bad type, a bad length or a closed peer; -2 for a bad magic.
        EXPECT_EQ(s.link.recv_msg(m, 0), r.result);
        // Every row must return quickly, including the truncated payload. That row ends with -1
        // because the peer closed, not by waiting out a time-out.
        EXPECT_LT(seconds_since(t0), 2.0);
        // The received-byte counter grows only by the size of an accepted message. Rows that fail
        // or find nothing leave it at 0.
        EXPECT_EQ(s.link.bytes_received(), static_cast<uint32_t>(r.result > 0 ? r.result : 0));
        if (r.result > 0) {
            // The message is stored whole, header included, so it must match the bytes that were
            // written.
            EXPECT_EQ(to_hex(m.data, m.size()), to_hex(r.bytes));
        }
    }
}

TEST(ServiceLinkTcp, BackToBackMessagesAndCounters) {
    StreamLink s;
    // Both messages arrive in one write. recv_msg must stop at the first message's length to
    // return 16 and then 20; reading further would take in part of the second message.
    std::vector<uint8_t> two = frame(PT_STATUS, 0, status_payload(0));
    std::vector<uint8_t> b = frame(PT_COUNTERS, 0, hex("01 00 00 00 02 00 00 00"));
    two.insert(two.end(), b.begin(), b.end());
    s.put(two);
    service_msg_t m;
    ASSERT_EQ(s.link.recv_msg(m, 1), 16);
    // check_sync_reply accepts both the accepting status and the counters reply. The counters
    // reply also stores its two words, 1 and 2.
    EXPECT_EQ(s.link.check_sync_reply(m), 1);
    ASSERT_EQ(s.link.recv_msg(m, 1), 20);
    EXPECT_EQ(s.link.check_sync_reply(m), 1);
    EXPECT_TRUE(s.link.reply_counts_valid());
    EXPECT_EQ(s.link.first_reply_count(), 1u);
    EXPECT_EQ(s.link.second_reply_count(), 2u);
    // 16 + 20 = 36: both accepted messages are counted.
    EXPECT_EQ(s.link.bytes_received(), 36u);
}

TEST(ServiceLinkTcp, ByteCountersAreTheWiresUnsigned32BitWords) {
    // They only grow: a long-lived link must wrap them, not overflow them.
    cServiceLink link;
    // The extra parentheses keep the comma inside is_same from splitting the macro's argument.
    EXPECT_TRUE((std::is_same<decltype(link.bytes_sent()), uint32_t>::value));
    EXPECT_TRUE((std::is_same<decltype(link.bytes_received()), uint32_t>::value));
}

TEST(ServiceLinkTcp, CheckSyncReply) {
    struct row_t {
        const char* legend;
        std::vector<uint8_t> msg;
        int result;
    };
    // No socket is involved: each row's bytes are copied straight into m.data of a fresh link. A
    // status needs more than 3 payload bytes and a counters reply more than 4.
    for (const row_t& r : std::vector<row_t>{
             {"accepting status", frame(PT_STATUS, 0, status_payload(0)), 1},
             {"refusing status", frame(PT_STATUS, 0, status_payload(-1)), 0},
             {"status of 3 bytes", frame(PT_STATUS, 0, {0, 0, 0}), 0},
             {"counters of 4 bytes", frame(PT_COUNTERS, 0, le32(1)), 0},
             {"other type", frame(PT_TIME, 0, hex("00 00 00 00 00 00 00 00")), 0},
         }) {
        SCOPED_TRACE(r.legend);
        cServiceLink link;
        service_msg_t m;
        std::memcpy(m.data, r.msg.data(), r.msg.size());
        EXPECT_EQ(link.check_sync_reply(m), r.result);
        // None of these rows makes the counts valid. Only a full counters reply sets them, as the
        // back-to-back test shows.
        EXPECT_FALSE(link.reply_counts_valid());
    }
}

TEST(ServiceLinkTcp, PayloadThatStopsGivesUpAfterFiveSecondsWhateverTheTimeout) {
    StreamLink s;
    // The header announces a 4-byte payload that never comes. Although the time-out is 0, recv_msg
    // waits about five seconds for the rest, then returns 0 and counts nothing.
    s.put(hex("0A 0B 00 00 00 00 00 00 05 00 04 00"));
    service_msg_t m;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.link.recv_msg(m, 0), 0);
    // 4.5 rather than 5 leaves slack for timer granularity.
    EXPECT_GE(seconds_since(t0), 4.5);
    EXPECT_EQ(s.link.bytes_received(), 0u);
}

TEST(ServiceLinkTcp, HeaderThatStopsWaitsLikeAPayload) {
    // Giving up inside a header with time-out 0 would leave the stream out
    // of step; the rest of a begun header gets the payload's five seconds.
    StreamLink s;
    // Five of the twelve header bytes; the rest never arrive.
    s.put(hex("0A 0B 00 00 00"));
    service_msg_t m;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.link.recv_msg(m, 0), 0);
    EXPECT_GE(seconds_since(t0), 4.5);
}

TEST(ServiceLinkSend, FixedMessagesOnTheWire) {
    StreamLink s;
    // send_ping returns 1 on success. The frame is 24 bytes, a 12-byte header and a 12-byte
    // payload, and its last field carries the second argument, 7.
    EXPECT_EQ(s.link.send_ping(0, 7), 1);
    EXPECT_EQ(to_hex(s.take()), "0A 0B 00 00 00 00 00 00 23 00 0C 00 00 00 00 00 00 00 00 00 07 00 00 00");
    EXPECT_EQ(s.link.bytes_sent(), 24u);

    // With a first argument of 3 the payload grows to 612 bytes. Everything after the 12 bytes of
    // fields is filled with 0xDD.
    EXPECT_EQ(s.link.send_ping(3, 7), 1);
    std::vector<uint8_t> ping3 = s.take();
    ASSERT_EQ(ping3.size(), 12u + 612u);
    // The payload length is stored little-endian in bytes 10 and 11 of the header.
    EXPECT_EQ(ping3[10] | ping3[11] << 8, 612);
    for (size_t i = 24; i < ping3.size(); ++i) ASSERT_EQ(ping3[i], 0xDD) << i;

    // With 10 the frame stops at 12 + 1400 bytes. 1400 matches the largest payload, since send_msg
    // refuses a length of 1401 in the next test.
    EXPECT_EQ(s.link.send_ping(10, 7), 1);
    EXPECT_EQ(s.take().size(), 12u + 1400u);

    // Batches number themselves from 1 and the ping reports them.
    std::vector<uint8_t> recs(64, 0x42);
    // Two 32-byte records plus a 4-byte time word give a length of 68, 0x44. The sub-type byte
    // carries the batch sequence, 1 here and 2 for the next batch.
    EXPECT_EQ(s.link.send_aircraft(recs.data(), cDayTime(46801, 999, 2)), 1);
    std::vector<uint8_t> b1 = s.take();
    ASSERT_EQ(b1.size(), 12u + 4u + 64u);
    EXPECT_EQ(to_hex(b1.data() + 8, 4), "20 01 44 00");
    // The time word holds the first argument shifted left by 14, a field shifted left by 6, and
    // the third argument in the low bits. The third argument equals the record count in these
    // tests. The test expects 999 to go out as 499.
    EXPECT_EQ(to_hex(b1.data() + 12, 4), to_hex(le32((46801u << 14) | (499u << 6) | 2u)));
    EXPECT_EQ(s.link.send_aircraft_ext(recs.data(), recs.data(), cDayTime(1, 0, 1)), 1);
    std::vector<uint8_t> b2 = s.take();
    EXPECT_EQ(to_hex(b2.data() + 8, 4), "26 02 44 00");
    // The ping payload now reports batch sequence 2, two batches sent, and the 9 passed in.
    EXPECT_EQ(s.link.send_ping(0, 9), 1);
    EXPECT_EQ(to_hex(s.take().data() + 12, 12), "02 00 00 00 02 00 00 00 09 00 00 00");
    EXPECT_EQ(s.link.batch_sequence(), 2u);
    EXPECT_EQ(s.link.batches_sent(), 2u);
}

TEST(ServiceLinkSend, OversizedMessagesAreRefusedWithoutSending) {
    StreamLink s;
    std::vector<uint8_t> recs(44 * 32, 1);
    // 44 records of 32 bytes plus the 4-byte time word is 1412 bytes, over 1400. The call is
    // refused with -1, nothing is written and the sequence does not advance.
    EXPECT_EQ(s.link.send_aircraft(recs.data(), cDayTime(1, 0, 44)), -1);
    EXPECT_EQ(s.link.send_aircraft_ext(recs.data(), recs.data(), cDayTime(1, 0, 22)), -1);
    EXPECT_EQ(s.link.batch_sequence(), 0u);
    service_msg_t m;
    // A length of 1401 is one byte over the limit that send_msg accepts.
    msg_init(m, PT_OVERLAP, 0, 1401);
    EXPECT_EQ(s.link.send_msg(m), -1);
    EXPECT_EQ(s.link.bytes_sent(), 0u);
    EXPECT_TRUE(s.take().empty());
}

TEST(ServiceLinkSend, FailedSendsStillCountAndReportTheSocketResult) {
    // A default link has no socket. send_ping passes back the socket call's result, 0 or less, yet
    // bytes_sent still adds the 24 bytes, so the counter measures attempts.
    cServiceLink link;  // no socket at all
    EXPECT_LE(link.send_ping(0, 1), 0);
    EXPECT_EQ(link.bytes_sent(), 24u);
    service_msg_t m;
    // The call fails at once instead of waiting out the 5-second time-out.
    EXPECT_EQ(link.recv_msg(m, 5), -1) << "no socket: at once";
}

TEST(ServiceLinkHttp, MessagesGoToTheBufferAndNothingArrives) {
    cServiceLink link;
    // In HTTP mode messages are added to http_buffer instead of being written to a socket.
    link.set_http_mode("key", 65536);
    EXPECT_EQ(link.send_ping(0, 1), 1);
    std::vector<uint8_t> recs(32, 3);
    EXPECT_EQ(link.send_aircraft(recs.data(), cDayTime(5, 0, 1)), 1);
    // 24 bytes of ping plus 48 bytes of batch (12 header + 4 time + 32 record).
    EXPECT_EQ(link.http_buffer().size(), 24u + 48u);
    EXPECT_EQ(link.bytes_sent(), 72u);
    service_msg_t m;
    auto t0 = std::chrono::steady_clock::now();
    // recv_msg fails at once in HTTP mode, and no socket is ever opened.
    EXPECT_EQ(link.recv_msg(m, 5), -1);
    EXPECT_LT(seconds_since(t0), 1.0);
    EXPECT_EQ(link.fd(), -1);

    cServiceLink tcp;
    // flush_http returns 0 both when the link is not in HTTP mode and when nothing is buffered.
    EXPECT_EQ(tcp.flush_http(), 0) << "not in HTTP mode";
    cServiceLink empty;
    empty.set_http_mode("key", 0);
    EXPECT_EQ(empty.flush_http(), 0) << "nothing waiting";
}

TEST(ServiceLinkUdp, ReceiveResults) {
    int server = udp_socket("127.0.0.1");
    int stranger = udp_socket("127.0.0.2");
    ASSERT_GE(server, 0);
    cServiceLink link;
    ASSERT_EQ(link.open_udp("127.0.0.1", port_of(server)), 0);
    EXPECT_EQ(link.is_udp(), 1);
    EXPECT_EQ(link.dest_port(), port_of(server));
    // Besides checking the send, the ping gives the test the link's own address in `from`. Every
    // row then sends to that address.
    ASSERT_EQ(link.send_ping(0, 1), 1);
    uint8_t buf[64];
    struct sockaddr_in from;
    socklen_t flen = sizeof from;
    ASSERT_EQ(recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen), 24);

    struct row_t {
        const char* legend;
        std::vector<uint8_t> bytes;
        bool from_stranger;
        int result;
        std::string head;  // first 12 bytes delivered
    };
    // A header claiming 1400 bytes in a 1500-byte datagram: cut to the
    // buffer it would look whole.
    std::vector<uint8_t> oversized = hex("0A 0B 00 00 00 00 00 00 0C 00 78 05");
    // The header claims 1400 bytes, but the datagram is padded to 1500.
    oversized.resize(1500, 0);
    // A status whose length 1488 matches its 1500-byte datagram: taken as
    // a message, its text would be read past the 1412-byte buffer.
    std::vector<uint8_t> big_status = hex("0A 0B 00 00 00 00 00 00 00 00 D0 05 FF FF FF FF");
    // Padded to 1500 bytes, so the 1488 in the header agrees with the datagram size.
    big_status.resize(1500, 'x');
    const std::vector<row_t> rows = {
        {"whole", frame(PT_TIME, 0, hex("01 00 00 00 02 00 00 00")), false, 20, ""},
        {"20 bytes whose length says 10", hex("0A 0B 00 00 00 00 00 00 0C 00 0A 00 00 00 00 00 00 00 00 00"), false,
         -3, ""},
        {"11 bytes", hex("0A 0B 00 00 00 00 00 00 0C 00 00"), false, -1, ""},
        {"type 81", hex("0A 0B 00 00 00 00 00 00 51 00 00 00"), false, -1, ""},
        {"wrong magic", hex("0B 0A 00 00 00 00 00 00 0C 00 00 00"), false, -2, ""},
        {"alternative form", hex("04 AA AA BB 34 12 00 00 1A 00 00 00"), false, 12, "0A 0B 34 12 34 12 00 00 24 00 00 00"},
        {"alternative form from a stranger: no source check", hex("04 AA AA BB 34 12 00 00 1B 00 00 00"), true, 12,
         "0A 0B 34 12 34 12 00 00 24 00 00 00"},
        {"from another address", frame(PT_TIME, 0, hex("01 00 00 00 02 00 00 00")), true, -4, ""},
        {"longer than the buffer", oversized, false, -3, ""},
        {"a length past the buffer that agrees with the datagram", big_status, false, -1, ""},
    };
    // Each row's datagram goes to the link, from either the server socket or the stranger socket.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        const std::vector<uint8_t>& b = r.bytes;
        ASSERT_EQ(sendto(r.from_stranger ? stranger : server, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         sizeof from),
                  static_cast<ssize_t>(b.size()));
        service_msg_t m;
        // Results: -3 when the datagram size disagrees with the length or exceeds the buffer; -1
        // when it is short, has a bad type, or is a status too long for the buffer; -2 for a bad
        // magic; -4 when it comes from another address. The alternative form is rewritten into the
        // standard 12-byte header.
        EXPECT_EQ(link.recv_msg(m, 2), r.result);
        if (!r.head.empty()) {
            EXPECT_EQ(to_hex(m.data, 12), r.head);
        }
        // A link opened with open_udp never learns its address, whatever it receives.
        EXPECT_FALSE(link.learned()) << "no IP_PKTINFO on a plain UDP link";
    }
    // Datagrams are never added to bytes_received, not even the accepted ones.
    EXPECT_EQ(link.bytes_received(), 0u) << "datagrams are not counted";
    service_msg_t m;
    // All rows have been read, so a time-out of 0 finds nothing and returns 0.
    EXPECT_EQ(link.recv_msg(m, 0), 0);
    close(server);
    close(stranger);
}

TEST(ServiceLinkUdp, UnresolvedHosts) {
    FakePing ping;
    ping.reply("ping: unknown host\n");
    // Installs a lookup that returns no addresses, so every host name fails to resolve.
    set_host_lookup([](const char*) { return std::vector<in_addr_t>(); });
    cServiceLink link;
    // open_udp and open_tcp report an unresolved host as -2, while connect reports -1. Neither
    // touches the refusal buffer or opens a socket.
    EXPECT_EQ(link.open_udp("nowhere", 8099), -2);
    EXPECT_EQ(link.open_tcp("nowhere", 8099), -2);
    char refusal[32] = "untouched";
    EXPECT_EQ(link.connect("nowhere", 8099, "a", "b", refusal, sizeof refusal, cServiceLink::kLoginEither), -1);
    EXPECT_EQ(link.connect("nowhere", 8099, "a", "b", refusal, sizeof refusal, cServiceLink::kLoginTcp), -1);
    EXPECT_STREQ(refusal, "untouched");
    EXPECT_EQ(link.fd(), -1);
    // Clears the hook so that the empty lookup does not reach later tests.
    set_host_lookup(nullptr);
}

TEST(ServiceLinkServer, AdminMessages) {
    cServiceLink link;
    // A message type other than the admin ones throws a C string, not an exception object, so only
    // a const char* handler catches it.
    EXPECT_THROW(link.send_admin(47, 1, nullptr, 0), const char*);
    EXPECT_THROW(link.send_admin(62, 1, nullptr, 0), const char*);
    try {
        link.send_admin(PT_COUNTERS, 1, nullptr, 0);
    } catch (const char* s) {
        EXPECT_STREQ(s, "Method should only be used for PT_ADMIN messages");
    }
    // Even with the right type, a link in TCP mode refuses admin messages with -1.
    EXPECT_EQ(link.send_admin(PT_ADMIN, 1, nullptr, 0), -1) << "TCP mode";

    int server = udp_socket("127.0.0.1");
    ASSERT_EQ(link.open_udp("127.0.0.1", port_of(server)), 0);
    std::vector<uint8_t> big(1401, 0);
    // A 1401-byte body is over the payload limit and is refused.
    EXPECT_EQ(link.send_admin(PT_ADMIN, 1, big.data(), big.size()), -1);
    const uint8_t body[3] = {1, 2, 3};
    // Returns the 15 bytes sent (12 header + 3 body). The second argument appears little-endian in
    // header bytes 4 to 7.
    EXPECT_EQ(link.send_admin(PT_ADMIN_LAST, 0xA1B2C3D4, body, 3), 15);
    uint8_t buf[64];
    ASSERT_EQ(recv(server, buf, sizeof buf, 0), 15);
    EXPECT_EQ(to_hex(buf, 15), "0A 0B 00 00 D4 C3 B2 A1 3D 00 03 00 01 02 03");
    // Admin traffic leaves bytes_sent unchanged.
    EXPECT_EQ(link.bytes_sent(), 0u) << "admin messages are not counted";
    close(server);
}

TEST(ServiceLinkServer, ListenAcceptAttachAndServerMessages) {
    cServiceLink listener;
    // Port 0 lets the kernel choose; local_port reads the chosen port back.
    ASSERT_EQ(listener.listen(cServiceLink::kModeTcp, 0, inet_addr("127.0.0.1")), 0);
    int port = listener.local_port();
    ASSERT_GT(port, 0);

    cServiceLink client;
    ASSERT_EQ(client.open_tcp("127.0.0.1", port), 0);
    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    // accept returns the new connection's fd and fills in peer. The test also checks that
    // close-on-exec is set on it.
    int fd = listener.accept(&peer, &plen);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    cServiceLink server;
    // Wrapping the accepted fd in a second link lets the test call the server-side senders while
    // the client reads the other end.
    ASSERT_EQ(server.attach(fd, cServiceLink::kModeTcp), 0);
    struct row_t {
        const char* legend;
        std::function<int(cServiceLink&)> send;
        std::string head;  // type, sub-type, length
    };
    // head is header bytes 8 to 11: type, sub-type and the little-endian payload length.
    for (const row_t& r : std::vector<row_t>{
             {"greeting with text", [](cServiceLink& l) { return l.send_greeting("hello"); }, "01 01 0A 00"},
             {"greeting without text", [](cServiceLink& l) { return l.send_greeting(nullptr); }, "01 00 04 00"},
             {"status with text", [](cServiceLink& l) { return l.send_status(-3, "no"); }, "00 00 08 00"},
             {"ok", [](cServiceLink& l) { return l.send_ok(); }, "00 00 05 00"},
             {"session", [](cServiceLink& l) { return l.send_session(9, 1); }, "05 01 04 00"},
             {"counters reply", [](cServiceLink& l) { return l.send_counters_reply(4, 5); }, "21 00 08 00"},
             {"time", [](cServiceLink& l) { return l.send_time(); }, "0C 00 08 00"},
             {"UDP acknowledgement", [](cServiceLink& l) { return l.send_udp_ack(); }, "0B 00 00 00"},
         }) {
        SCOPED_TRACE(r.legend);
        int n = r.send(server);
        ASSERT_GT(n, 0);
        service_msg_t m;
        // The client must receive exactly as many bytes as the send reported.
        ASSERT_EQ(client.recv_msg(m, 2), n);
        EXPECT_EQ(to_hex(m.data + 8, 4), r.head);
    }
    std::string long_text(kMaxStatusText + 1, 'x');
    // Status text one character over kMaxStatusText is refused with -1.
    EXPECT_EQ(server.send_status(-1, long_text.c_str()), -1);

    // detach hands back the fd and forgets it, leaving fd() at -1. The caller then owns the fd and
    // must close it.
    int d = server.detach();
    EXPECT_EQ(d, fd);
    EXPECT_EQ(server.fd(), -1);
    close(d);
    service_msg_t m;
    // Closing the detached fd ends the stream, which the client sees as -1.
    EXPECT_EQ(client.recv_msg(m, 2), -1) << "peer closed";

    cServiceLink udp;
    ASSERT_EQ(udp.listen(cServiceLink::kModeUdp, 0, inet_addr("127.0.0.1")), 0);
    // A UDP listener has no connections to accept, so accept returns -1.
    EXPECT_EQ(udp.accept(&peer, &plen), -1) << "no accept on UDP";
}

TEST(ServiceLinkServer, UdpListenerLearnsItsPeerAndItsOwnAddress) {
    cServiceLink server;
    ASSERT_EQ(server.listen(cServiceLink::kModeUdp, 0, inet_addr("127.0.0.1")), 0);
    cServiceLink client;
    ASSERT_EQ(client.open_udp("127.0.0.1", server.local_port()), 0);
    ASSERT_EQ(client.send_ping(0, 5), 1);

    service_msg_t m;
    // The first datagram teaches the listener both its peer and the local address the datagram
    // arrived on.
    ASSERT_EQ(server.recv_msg(m, 2), 24);
    EXPECT_TRUE(server.learned());
    EXPECT_EQ(server.learned_local(), inet_addr("127.0.0.1"));
    EXPECT_EQ(server.dest_address(), inet_addr("127.0.0.1"));
    // The reply leaves pinned to the learned address and finds the client.
    ASSERT_EQ(server.send_udp_ack(), 12);
    ASSERT_EQ(client.recv_msg(m, 2), 12);
    EXPECT_EQ(m.type(), PT_UDP_ACK);
    // A plain client link never learns, not even from a reply.
    EXPECT_FALSE(client.learned());
}

TEST(ServiceLinkServer, ResumableReceive) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // buf carries a partly read message between calls. complete starts at 7 so the test can show
    // that the first call resets it to 0.
    uint8_t buf[kPartialBufferSize] = {0};
    int complete = 7;
    std::vector<uint8_t> msg = frame(PT_COUNTERS, 0, hex("01 00 00 00 02 00 00 00"));
    // Nothing is waiting yet, so the call returns 0 and leaves the message incomplete.
    EXPECT_EQ(cServiceLink::recv_partial(sv[0], buf, &complete), 0);
    EXPECT_EQ(complete, 0);
    // The message arrives in pieces of 5 bytes, 10 bytes and the rest. Each call returns 0 until
    // all 20 bytes are in; then it returns 20 and sets complete to 1.
    ASSERT_EQ(write(sv[1], msg.data(), 5), 5);
    EXPECT_EQ(cServiceLink::recv_partial(sv[0], buf, &complete), 0);
    ASSERT_EQ(write(sv[1], msg.data() + 5, 10), 10);
    EXPECT_EQ(cServiceLink::recv_partial(sv[0], buf, &complete), 0);
    EXPECT_EQ(complete, 0);
    ASSERT_EQ(write(sv[1], msg.data() + 15, msg.size() - 15), static_cast<ssize_t>(msg.size() - 15));
    EXPECT_EQ(cServiceLink::recv_partial(sv[0], buf, &complete), 20);
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(to_hex(buf, 20), to_hex(msg));

    std::vector<uint8_t> bad = hex("0B 0A 00 00 00 00 00 00 00 00 00 00");
    ASSERT_EQ(write(sv[1], bad.data(), bad.size()), 12);
    // After a complete message the next call starts a new one. A bad magic gives -2, type 81 gives
    // -1, and a closed peer gives -1.
    EXPECT_EQ(cServiceLink::recv_partial(sv[0], buf, &complete), -2);
    bad = hex("0A 0B 00 00 00 00 00 00 51 00 00 00");
    ASSERT_EQ(write(sv[1], bad.data(), bad.size()), 12);
    EXPECT_EQ(cServiceLink::recv_partial(sv[0], buf, &complete), -1);
    close(sv[1]);
    EXPECT_EQ(cServiceLink::recv_partial(sv[0], buf, &complete), -1) << "peer closed";
    close(sv[0]);
}

TEST(ServiceLinkServer, CheckWaitsForAStatusWhoseFirstByteIsOne) {
    struct row_t {
        const char* legend;
        std::vector<uint8_t> reply;
        int result;
    };
    for (const row_t& r : std::vector<row_t>{
             {"status 1", frame(PT_STATUS, 0, status_payload(1)), 1},
             {"status 0", frame(PT_STATUS, 0, status_payload(0)), -1},
             {"another type", frame(PT_UDP_ACK, 0, {}), -1},
             {"wrong magic", hex("0B 0A 00 00 00 00 00 00 00 00 00 00"), -2},
         }) {
        SCOPED_TRACE(r.legend);
        StreamLink s;
        s.put(r.reply);
        // send_check returns 1 only for a status whose first payload byte is 1. Another status or
        // another type gives -1, and a wrong magic gives -2.
        EXPECT_EQ(s.link.send_check(), r.result);
        // The 12-byte check request goes out the same way whatever the reply.
        EXPECT_EQ(to_hex(s.take()), "0A 0B 00 00 00 00 00 00 03 00 00 00");
    }
}
