// The MLAT data path against a datagram socket of the test: which frames go
// into data packets, their flags and second offsets, reduce-flow windows,
// midnight and long gaps, the size bound and a deregistered link; seen lists
// and request lists with their limits and purges; volunteer time-reference
// candidates.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "service/mlat_fixture.h"
#include "support/test_support.h"

using namespace mlat_test;

namespace {

// Second of day stamped into test frames; a data packet carries its first frame's second in the
// header and each entry's offset from it.
constexpr uint32_t kSod = 40000;

// Each test gets a loopback UDP socket with the MLAT link pointed at it and marked active. Every
// push either queues a frame or flushes a packet that these helpers read back.
class MlatData : public MlatFixture {
protected:
    void SetUp() override {
        MlatFixture::SetUp();
        // The socket's port is read back with getsockname so the link can be opened on whatever
        // port it got.
        rx_ = testing_support::bound_udp_socket("127.0.0.1");
        ASSERT_GE(rx_, 0);
        struct sockaddr_in sa;
        socklen_t len = sizeof sa;
        ASSERT_EQ(getsockname(rx_, reinterpret_cast<struct sockaddr*>(&sa), &len), 0);
        ASSERT_EQ(mlat_link().open_udp("127.0.0.1", ntohs(sa.sin_port)), 0);
        // The link must be active for pushes to send anything, as
        // NothingWhileNotRegisteredAndTheFramesWait shows.
        mlat_set_active(true);
    }
    void TearDown() override {
        MlatFixture::TearDown();
        if (rx_ >= 0) ::close(rx_);
    }

    // The next message that reached the socket: its type and payload.
    bool next(uint8_t* type, std::vector<uint8_t>* payload) {
        uint8_t buf[2048];
        ssize_t n = -1;
        // Polls until a datagram arrives; if wait_until gives up, n stays -1 and the length check
        // below fails.
        testing_support::wait_until([&] {
            n = ::recv(rx_, buf, sizeof buf, MSG_DONTWAIT);
            return n >= 0;
        });
        // Each message has a 12-byte head whose byte 8 is the type, with the payload after it;
        // anything shorter counts as no message.
        if (n < 12) return false;
        *type = buf[8];
        payload->assign(buf + 12, buf + n);
        return true;
    }
    std::vector<uint8_t> next_packet() {
        uint8_t type = 0;
        std::vector<uint8_t> p;
        EXPECT_TRUE(next(&type, &p));
        // Data packets carry type 0x47; seen lists arrive with 0x40.
        EXPECT_EQ(type, 0x47);
        return p;
    }
    // Whether anything waits on the socket now.
    bool pending() {
        uint8_t b;
        // MSG_PEEK lets the check leave any waiting datagram for the next read.
        return ::recv(rx_, &b, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
    }

    void push(aircraft_t& a, const modes_message_t& m, int64_t now) { mlat_push_message(&a, &m, now); }

    int rx_ = -1;
};

}  // namespace

TEST_F(MlatData, WhichFramesGoIntoThePacket) {
    struct row_t {
        const char* legend;
        std::function<void(aircraft_t&)> setup;
        int df;
        bool requested;
        int64_t later;  // seconds after the request
        bool appended;
        bool reference;
        bool entry;  // in the interest map afterwards
    };
    const uint32_t kAddress = 0x4840D6;
    auto none = [](aircraft_t&) {};
    // The combination the rows treat as a time reference: flagged, with a new position and
    // altitude, and NIC 8.
    auto reference = [](aircraft_t& a) {
        a.time_reference = 1;
        a.updated = acbit::kPosition | acbit::kAltitude;
        a.nic = 8;
    };
    // A frame is sent when its address was requested within 45 s, or when the aircraft is a time
    // reference sending DF17. DF18 is never sent, and a requested DF4 from a reference is not sent
    // either. A non-ICAO address (bit 28 set), a reference below NIC 8, on the ground or without a
    // new position, and a frame with no altitude known do not even enter the interest map.
    for (const row_t& r : std::vector<row_t>{
             {"never requested", none, 17, false, 0, false, false, true},
             {"requested DF17", none, 17, true, 0, true, false, true},
             {"requested DF4", none, 4, true, 0, true, false, true},
             {"requested DF11", none, 11, true, 0, true, false, true},
             {"requested DF20", none, 20, true, 0, true, false, true},
             {"requested DF18", none, 18, true, 0, false, false, true},
             {"45 s after the request", none, 17, true, 45, true, false, true},
             {"46 s after the request", none, 17, true, 46, false, false, true},
             {"reference DF17 position NIC 8", reference, 17, false, 0, true, true, true},
             {"reference NIC 7",
              [&](aircraft_t& a) {
                  reference(a);
                  a.nic = 7;
              },
              17, false, 0, false, false, false},
             {"reference on the ground",
              [&](aircraft_t& a) {
                  reference(a);
                  a.on_ground = 1;
              },
              17, false, 0, false, false, false},
             {"reference without a new position",
              [&](aircraft_t& a) {
                  reference(a);
                  a.updated = acbit::kAltitude;
              },
              17, false, 0, false, false, false},
             {"reference DF4, requested", reference, 4, true, 0, false, false, true},
             {"reference DF18", reference, 18, false, 0, false, false, false},
             {"non-ICAO address", [](aircraft_t& a) { a.address |= 0x10000000u; }, 17, true, 0, false, false, false},
             {"no altitude known", [](aircraft_t& a) { a.known = acbit::kPosition; }, 17, true, 0, false, false,
              false},
         }) {
        SCOPED_TRACE(r.legend);
        mlat_data_reset();
        mlat_set_active(true);
        const int64_t t = g_now;
        // The marker is always requested, so every packet has at least one entry; its frame gets
        // the default word, expected to be 0.
        aircraft_t marker = plane(0x00AAAA);
        aircraft_t a = plane(kAddress);
        r.setup(a);
        std::vector<uint32_t> asked{marker.address};
        if (r.requested) asked.push_back(a.address);
        request(asked);
        push(marker, frame(4, marker.address, kSod), t);
        push(a, frame(r.df, kAddress, kSod, 123456789), t + r.later);
        // A push 5 s later flushes what was collected, including the tick's own frame.
        aircraft_t tick = plane(0x00BBBB);
        push(tick, frame(4, tick.address, kSod), t + 5);

        const std::vector<entry_t> e = entries(next_packet());
        ASSERT_EQ(e.size(), r.appended ? 2u : 1u);
        EXPECT_EQ(e[0].word, 0u) << "the marker";
        if (r.appended) {
            // DF 16 and up are 14-byte frames. The word ORs bit 31 for long frames and bit 30 for
            // references into the value given to frame, so DF17 sends 123456789 | 0x80000000.
            const bool long_frame = r.df >= 16;
            EXPECT_EQ(e[1].word, 123456789u | (long_frame ? 0x80000000u : 0) | (r.reference ? 0x40000000u : 0));
            // The bytes are compared against a frame built with second 0, so the second given to
            // frame does not show up in the sent bytes.
            const modes_message_t sent = frame(r.df, kAddress, 0);
            EXPECT_EQ(e[1].frame, std::vector<uint8_t>(sent.data, sent.data + (long_frame ? 14 : 7)));
            EXPECT_EQ(e[1].offset, 0);
        }
        mlat_interest_t i;
        // A requested address stays in the map even when its frame was not sent.
        EXPECT_EQ(mlat_interest_find(a.address, &i), r.entry || r.requested);
        if (r.entry && !r.requested) {
            EXPECT_EQ(i.last_seen, t + r.later);
        }
        // Only one flush happened, at the tick.
        EXPECT_FALSE(pending()) << "one packet";
    }
}

TEST_F(MlatData, PacketHeadAndTheStatusOfTheLastPush) {
    const int64_t t = g_now;
    aircraft_t a = plane(0x000102);
    request({a.address});
    push(a, frame(17, a.address, kSod, 1), t);
    push(a, frame(4, a.address, kSod + 3, 2), t + 1);
    push(a, frame(17, a.address, kSod + 250, 3), t + 5);
    const std::vector<uint8_t> p = next_packet();
    // The packet head holds the entry count, then the base second of the first frame.
    EXPECT_EQ(le32(&p[0]), 3u);
    EXPECT_EQ(le32(&p[4]), kSod);
    const std::vector<entry_t> e = entries(p);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[1].offset, 3);
    EXPECT_EQ(e[2].offset, 250);
    // The 8-byte head is followed by two DF17 entries of 20 bytes each and one DF4 entry of 12.
    EXPECT_EQ(p.size(), 8u + 20 + 12 + 20);
    EXPECT_EQ(status("mlat-time-last-push"), std::to_string(t + 5));
    EXPECT_EQ(status("mlat-time-last-push_count"), "3");
    // The byte counter also includes the 12-byte message head.
    EXPECT_EQ(mlat_bytes_sent(), 12u + p.size());

    // The next flush comes 2 s later, not before.
    push(a, frame(17, a.address, kSod + 250, 4), t + 6);
    EXPECT_FALSE(pending());
    push(a, frame(17, a.address, kSod + 250, 5), t + 7);
    EXPECT_EQ(entries(next_packet()).size(), 2u);
}

TEST_F(MlatData, ReduceFlowLevelOneAlternatesTwoSecondWindows) {
    // At level 1, the frames sent alternate every two seconds of the frame clock between even and
    // odd addresses. Byte 3 of a frame is the address's low byte, 0xA0 or 0xA1, which tells them
    // apart.
    apply(R"({"mlat":{"enabled":"1","reduce-flow":"1"}})");
    const int64_t t = g_now;
    aircraft_t even = plane(0x000AA0), odd = plane(0x000AA1);
    request({even.address, odd.address});
    for (uint32_t s = 0; s < 8; ++s) {
        push(even, frame(17, even.address, s), t);
        push(odd, frame(17, odd.address, s), t);
    }
    // Its second, 4, falls in an even window, so it is kept and closes the list with offset 4.
    push(even, frame(4, even.address, 4), t + 5);  // an even-window frame: the flush carries it too
    std::vector<std::string> sent;
    for (const entry_t& e : entries(next_packet()))
        sent.push_back(std::string(e.frame[3] == 0xA0 ? "even" : "odd") + "@" + std::to_string(e.offset));
    EXPECT_EQ(sent, (std::vector<std::string>{"even@0", "even@1", "odd@2", "odd@3", "even@4", "even@5", "odd@6",
                                              "odd@7", "even@4"}));
}

TEST_F(MlatData, MidnightSendsWhatWasCollectedAndALongGapDropsIt) {
    const int64_t t = g_now;
    aircraft_t a = plane(0x000102);
    request({a.address});
    push(a, frame(17, a.address, 86398), t);
    push(a, frame(17, a.address, 86399), t);
    // The second of day wrapping from 86399 to 0 flushes at once, so the packet has base 86398 and
    // count 2.
    push(a, frame(17, a.address, 0), t);  // midnight: the two go out at once
    std::vector<uint8_t> p = next_packet();
    EXPECT_EQ(le32(&p[0]), 2u);
    EXPECT_EQ(le32(&p[4]), 86398u);
    // 1000 is over 250 s after the queued 0, so the 0 is dropped. 1250 is exactly 250 s later and
    // is kept, giving a count of 3 and an offset of 250.
    push(a, frame(17, a.address, 1000), t + 1);  // more than 250 s after 0: the frame at 0 is dropped
    push(a, frame(17, a.address, 1250), t + 2);
    push(a, frame(17, a.address, 1250), t + 5);
    p = next_packet();
    EXPECT_EQ(le32(&p[0]), 3u);
    EXPECT_EQ(le32(&p[4]), 1000u);
    EXPECT_EQ(entries(p)[1].offset, 250);
    EXPECT_FALSE(pending());
}

TEST_F(MlatData, AFullPacketGoesOutAtOnceWithin1399Bytes) {
    const int64_t t = g_now;
    aircraft_t a = plane(0x000102);
    request({a.address});
    // With 20-byte entries, 8 + 69 × 20 = 1388 fits and 70 would make 1408, so the first packet
    // holds 69. The later flush carries 100 − 69 + 1 = 32.
    for (int i = 0; i < 100; ++i) push(a, frame(17, a.address, kSod), t);
    const std::vector<uint8_t> p = next_packet();
    EXPECT_GT(p.size(), 1379u);
    EXPECT_LE(p.size(), 1399u);
    EXPECT_EQ(le32(&p[0]), (p.size() - 8) / 20);
    push(a, frame(17, a.address, kSod), t + 5);
    EXPECT_EQ(le32(&next_packet()[0]), 100 - (p.size() - 8) / 20 + 1);
}

TEST_F(MlatData, NothingWhileNotRegisteredAndTheFramesWait) {
    const int64_t t = g_now;
    aircraft_t a = plane(0x000102), b = plane(0x000103);
    request({a.address});
    push(a, frame(17, a.address, kSod), t);
    push(a, frame(17, a.address, kSod), t);
    // Frames already queued wait out the inactive time; frames pushed while inactive are dropped,
    // which gives the count of 3 later.
    mlat_deactivate(false);
    push(a, frame(17, a.address, kSod), t + 5);
    push(b, frame(17, b.address, kSod), t + 5);
    EXPECT_FALSE(pending());
    mlat_interest_t i;
    EXPECT_FALSE(mlat_interest_find(b.address, &i)) << "not even entered";
    mlat_set_active(true);
    push(a, frame(17, a.address, kSod), t + 6);
    EXPECT_EQ(le32(&next_packet()[0]), 3u);
}

// A seen-list word holds the address in its low 24 bits, bit 31 for a recent position, and the NIC
// above the address. The list stops at 350 words (1400 bytes) in address order, while the map
// keeps all 400.
TEST_F(MlatData, SeenListsHold350AtMostWithNicBitsForRecentPositions) {
    const int64_t t = g_now;
    for (uint32_t i = 0; i < 400; ++i) {
        aircraft_t a = plane(0x100000 + i);
        if (i % 2) {
            a.es_position = 1;
            a.position_time.tv_sec = static_cast<time_t>(t - 299);
        }
        a.nic = static_cast<uint8_t>(i % 16);
        push(a, frame(11, a.address, kSod), t);
    }
    // NIC 0 in a later message keeps the one known.
    aircraft_t a = plane(0x100003);
    a.es_position = 1;
    a.position_time.tv_sec = static_cast<time_t>(t);
    // NIC 0 is treated as unknown, so the stored NIC 3 stays and the word reads 0x83100003.
    a.nic = 0;
    push(a, frame(11, a.address, kSod), t);

    ASSERT_TRUE(mlat_send_seen_list());
    uint8_t type = 0;
    std::vector<uint8_t> p;
    ASSERT_TRUE(next(&type, &p));
    EXPECT_EQ(type, 0x40);
    ASSERT_EQ(p.size(), 1400u);
    EXPECT_EQ(le32(&p[0]), 0x100000u) << "in address order, no position";
    EXPECT_EQ(le32(&p[4]), 0x81100001u) << "recent position, NIC 1";
    EXPECT_EQ(le32(&p[12]), 0x83100003u) << "NIC kept";
    EXPECT_EQ(le32(&p[4 * 349]) & 0xFFFFFF, 0x100000u + 349) << "the last of 350";
    EXPECT_EQ(status("mlat-number-seen"), "350");
    EXPECT_EQ(status("mlat-time-last-seen"), std::to_string(t));
    EXPECT_EQ(mlat_interest_size(), 400u);

    // A position 300 s old is no longer recent.
    a.position_time.tv_sec = static_cast<time_t>(t - 300);
    push(a, frame(11, a.address, kSod), t);
    mlat_interest_t i;
    ASSERT_TRUE(mlat_interest_find(a.address, &i));
    EXPECT_FALSE(i.position_recent);
}

TEST_F(MlatData, SeenEntriesAgeOutAndRequestsExpire) {
    const int64_t t = g_now;
    aircraft_t seen = plane(0x000101);
    push(seen, frame(11, seen.address, kSod), t);
    request({0x000202});
    struct row_t {
        int64_t later;
        size_t listed;
        bool seen_kept, requested_kept;
    };
    for (const row_t& r : std::vector<row_t>{
             {45, 1, true, true},
             {46, 0, true, false},
             {120, 0, true, false},
             {121, 0, false, false},
         }) {
        SCOPED_TRACE(r.later);
        // g_now drives the purge inside mlat_send_seen_list: requests expire after 45 s and a seen
        // entry after 120 s. One address is listed at 45 s, and none from 46 s on.
        g_now = t + r.later;
        ASSERT_TRUE(mlat_send_seen_list());
        uint8_t type = 0;
        std::vector<uint8_t> p;
        ASSERT_TRUE(next(&type, &p));
        // The list is sent even when empty, with an empty payload.
        EXPECT_EQ(p.size(), 4 * r.listed) << "an empty list is sent too";
        mlat_interest_t i;
        EXPECT_EQ(mlat_interest_find(seen.address, &i), r.seen_kept);
        EXPECT_EQ(mlat_interest_find(0x000202, &i), r.requested_kept);
    }
}

// A full payload (1400 bytes) holds 350 addresses: the most a list can ask.
TEST_F(MlatData, RequestListsOfAFullPayload) {
    std::vector<uint32_t> asked;
    for (uint32_t i = 0; i < 350; ++i) asked.push_back(0x200000 + i);
    request(asked);
    EXPECT_EQ(mlat_interest_size(), 350u);
    mlat_interest_t i;
    ASSERT_TRUE(mlat_interest_find(0x200000 + 349, &i));
    // A request holds for 45 s from now, and last_seen stays 0 because the address was never seen.
    EXPECT_EQ(i.requested_until, g_now + 45);
    EXPECT_EQ(i.last_seen, 0);

    // A payload that is no whole number of words: the whole words only.
    svc::service_msg_t m;
    // A 7-byte payload gives one whole word, 0x11111111; the three trailing bytes are ignored.
    svc::msg_init(m, 0x40, 0, 7);
    std::memset(m.payload(), 0x11, 7);
    EXPECT_EQ(mlat_handle_request_list(&m), 1);
    EXPECT_TRUE(mlat_interest_find(0x11111111, &i));
    EXPECT_EQ(mlat_interest_size(), 351u);
}

TEST_F(MlatData, VolunteerCandidates) {
    const int64_t t = g_now;
    struct row_t {
        uint32_t address;
        uint64_t known;
        int32_t altitude;
        uint8_t nic;
        int64_t position_age;
        bool eligible;
    };
    // An eligible aircraft has a known position at most 10 s old, an altitude of at least 2000 and
    // a NIC of at least 8. The altitude-only, 1999, NIC 7 and 11 s rows fail one condition each.
    const std::vector<row_t> rows = {
        {0x000300, acbit::kPosition, 2000, 8, 10, true},  {0x000100, acbit::kPosition, 39000, 11, 0, true},
        {0x000200, acbit::kPosition, 1999, 8, 0, false},  {0x000400, acbit::kPosition, 5000, 7, 0, false},
        {0x000500, acbit::kPosition, 5000, 8, 11, false}, {0x000600, acbit::kAltitude, 5000, 8, 0, false},
    };
    {
        // The aircraft map is filled while holding its lock.
        csync_guard g(g_aircraft_map_lock);
        for (const row_t& r : rows) {
            aircraft_t* a = g_aircraft_map.get_or_create(r.address);
            a->known = r.known;
            a->altitude = r.altitude;
            a->nic = r.nic;
            a->position_time.tv_sec = static_cast<time_t>(t - r.position_age);
        }
    }
    uint32_t out[8] = {};
    // Results come in address order (0x100 before 0x300, though listed later) and are capped at
    // the given count; a count of 0 returns 0.
    ASSERT_EQ(mlat_collect_eligible_aircraft(out, 8), 2u);
    EXPECT_EQ(out[0], 0x000100u);
    EXPECT_EQ(out[1], 0x000300u);
    EXPECT_EQ(mlat_collect_eligible_aircraft(out, 1), 1u);
    EXPECT_EQ(mlat_collect_eligible_aircraft(out, 0), 0u);
}
