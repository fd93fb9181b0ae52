// A service link shared by two threads through its send lock: one thread
// sends data messages without pause while the owner reopens the link over
// UDP and TCP, changes the session, receives and closes. Every message that
// reaches a server must be whole and carry a session the owner set; the
// ThreadSanitizer flavour checks that nothing is touched outside the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "fakes/fake_service_server.h"
#include "foundation/csync.h"
#include "service/service_link.h"
#include "service/wire_hex.h"

using namespace svc;
using wire_hex::frame;
using wire_hex::le32;

namespace {

constexpr uint8_t kDataType = 0x47;
constexpr size_t kDataLength = 100;

// Answers every data message, so the owner's receives find something.
fake_svc_replies_t answer(const fake_svc_msg_t& m) {
    if (m.type != kDataType) return {};
    return {fake_svc_out_t{frame(PT_STATUS, 0, le32(0)), false, false}};
}

}  // namespace

TEST(ServiceLinkSendLock, SenderBesideReconnectsSendsOnlyWholeMessagesOfAKnownSession) {
    FakeServiceServer udp_server(answer), tcp_server(answer);
    ASSERT_TRUE(udp_server.ok());
    ASSERT_TRUE(tcp_server.ok());
    csync lock("");
    cServiceLink link;
    link.set_send_lock(&lock);

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        service_msg_t m;
        while (!stop) {
            msg_init(m, kDataType, 0, static_cast<uint16_t>(kDataLength));
            for (size_t i = 0; i < kDataLength; ++i) m.payload()[i] = static_cast<uint8_t>(i);
            if (link.send_msg(m) > 0) ++sent;
            std::this_thread::yield();
        }
    });

    std::set<uint32_t> sessions{0};
    for (uint32_t round = 1; round <= 40; ++round) {
        const bool tcp = round % 2 == 0;
        const int r = tcp ? link.open_tcp("127.0.0.1", tcp_server.port())
                          : link.open_udp("127.0.0.1", udp_server.port());
        ASSERT_EQ(r, 0) << "round " << round;
        link.set_session_id(round);
        sessions.insert(round);
        service_msg_t in;
        link.recv_msg(in, 0);
        link.close();
    }
    stop = true;
    sender.join();

    size_t checked = 0;
    for (FakeServiceServer* s : {&udp_server, &tcp_server}) {
        for (const fake_svc_msg_t& m : s->received()) {
            ASSERT_EQ(m.type, kDataType);
            ASSERT_EQ(m.payload.size(), kDataLength);
            for (size_t i = 0; i < kDataLength; ++i) ASSERT_EQ(m.payload[i], static_cast<uint8_t>(i));
            ASSERT_TRUE(sessions.count(m.session)) << m.session;
            ++checked;
        }
    }
    EXPECT_LE(checked, static_cast<size_t>(sent.load()));
}
