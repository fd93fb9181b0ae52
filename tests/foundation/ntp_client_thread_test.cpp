// The SNTP client against the stand-in server on loopback.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/fake_sntp_server.h"
#include "foundation/ntp_client.h"
#include "support/test_support.h"

namespace {

const double kTolerance = 0.1;  // seconds: half a loopback round trip, emulated

// Keeps the default masks but points every server at the fake on loopback, so mask selection and
// request counts can all be checked against one socket.
ntp_servers_t loopback_table(uint16_t port) {
    ntp_servers_t t = default_ntp_servers();
    for (auto& s : t.servers) s.host = "127.0.0.1";
    t.port = port;
    return t;
}

double seconds(const struct timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

}  // namespace

TEST(NtpQuery, OffsetAgainstAServerAhead) {
    // Offsets of both signs, zero, and more than a day, each against a fresh fake server and
    // client.
    for (double ahead : {5.0, -3.25, 0.0, 86400.5}) {
        SCOPED_TRACE(ahead);
        FakeSntpServer server([&](int) {
            sntp_answer_t a;
            a.offset = ahead;
            return a;
        });
        cNtpClient c(loopback_table(server.port()));
        // The value 1e9 shows whether query wrote off at all.
        double off = 1e9;
        ASSERT_TRUE(c.query("127.0.0.1", &off));
        EXPECT_NEAR(off, ahead, kTolerance);
    }
}

TEST(NtpQuery, Rejections) {
    struct Case {
        const char* legend;
        sntp_answer_t answer;
    };
    // Each case starts from a good answer 7 s ahead and spoils one field through f.
    auto with = [](void (*f)(sntp_answer_t&)) {
        sntp_answer_t a;
        a.offset = 7;
        f(a);
        return a;
    };
    const Case cases[] = {
        {"47 bytes", with([](sntp_answer_t& a) { a.length = 47; })},
        {"foreign address", with([](sntp_answer_t& a) { a.foreign = true; })},
        {"stratum 0", with([](sntp_answer_t& a) { a.stratum = 0; })},
        {"stratum 16", with([](sntp_answer_t& a) { a.stratum = 16; })},
        {"originate not echoed", with([](sntp_answer_t& a) { a.echo = false; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        FakeSntpServer server([&](int) { return c.answer; });
        cNtpClient client(loopback_table(server.port()));
        double off = -1;
        EXPECT_FALSE(client.query("127.0.0.1", &off));
        EXPECT_EQ(off, -1);
        // The refused reply ends the query after a single request, with no retry.
        EXPECT_EQ(server.requests(), 1);
    }
}

TEST(NtpQuery, SilentServerTimesOut) {
    FakeSntpServer server([](int) {
        sntp_answer_t a;
        a.reply = false;
        return a;
    });
    cNtpClient client(loopback_table(server.port()));
    double off = -1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.query("127.0.0.1", &off));
    // With no reply at all, the query waits at least 1.4 s before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
}

TEST(NtpQuery, LateRepliesNeverGiveAWrongOffset) {
    // A repeated answer waits in the socket: it is dropped before the next
    // request, which then gets its own answer.
    {
        FakeSntpServer server([](int i) {
            sntp_answer_t a;
            a.offset = i == 0 ? 100 : 2;
            a.duplicate = i == 0;
            return a;
        });
        cNtpClient client(loopback_table(server.port()));
        double off = 0;
        ASSERT_TRUE(client.query("127.0.0.1", &off));
        EXPECT_NEAR(off, 100, kTolerance);
        // Waits until both copies of the first answer have gone out, so the duplicate is already
        // queued before the second query starts.
        ASSERT_TRUE(testing_support::wait_until([&] { return server.sent() == 2; }));
        ASSERT_TRUE(client.query("127.0.0.1", &off));
        EXPECT_NEAR(off, 2, kTolerance);
    }
    // The answer to a timed-out request arrives during the next one: it
    // does not echo that request and is refused.
    {
        FakeSntpServer server([](int i) {
            sntp_answer_t a;
            a.offset = i == 0 ? 100 : 2;
            a.reply = i != 0;
            a.stale_first = i == 1;
            return a;
        });
        cNtpClient client(loopback_table(server.port()));
        double off = -1;
        // The first query times out. The second meets the late answer first and also fails, so off
        // keeps its -1.
        EXPECT_FALSE(client.query("127.0.0.1", &off));
        EXPECT_FALSE(client.query("127.0.0.1", &off));
        EXPECT_EQ(off, -1);
    }
}

TEST(NtpSync, PassesAndTrimming) {
    struct Case {
        const char* legend;
        unsigned mask;
        bool (*answers)(int index);  // which requests get a good reply
        int result;
        int requests;
        double offset;  // requests answered with offset = their index
    };
    // Offsets equal request indices. Europe only: 0..5, one trimmed from each end, mean of 1..4 =
    // 2.5. Every server: 0..11, two from each end, mean of 2..9 = 5.5. Three of six: 0, 1, 2, 6,
    // 7, 8 trim to 1, 2, 6, 7 = 4. Two of six: 0, 1, 6, 7, 12, 13 trim to 1, 6, 7, 12 = 6.5. Bits
    // 0x10, 0x40 and 0x80 match no table entry, so no request is sent.
    const Case cases[] = {
        {"Europe only: six passes of one", 0x01, [](int) { return true; }, 1, 6, 2.5},  // mean of 1..4
        {"every server: two passes, two trimmed each side", 0xFF, [](int) { return true; }, 1, 12, 5.5},
        {"three of six answer: two passes", 0xFF, [](int i) { return i % 6 < 3; }, 1, 12, 4.0},  // 1,2,6,7
        {"two of six: third pass needed", 0xFF, [](int i) { return i % 6 < 2; }, 1, 18, 6.5},  // 1,6,7,12
        {"one of six: too few", 0xFF, [](int i) { return i % 6 == 0; }, 0, 18, 0},
        {"one bit, two servers", 0x04, [](int) { return true; }, 1, 6, 2.5},
        {"bits that select nothing", 0x10 | 0x40 | 0x80, [](int) { return true; }, 0, 0, 0},
        {"no bit", 0, [](int) { return true; }, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        FakeSntpServer server([&](int i) {
            sntp_answer_t a;
            a.offset = i;
            if (!c.answers(i)) a.stratum = 0;  // refused at once, no waiting
            return a;
        });
        cNtpClient client(loopback_table(server.port()));
        // {-1, -1} shows whether sync wrote tv; it is only checked when sync returns 1.
        struct timeval tv = {-1, -1};
        EXPECT_EQ(client.sync(&tv, c.mask), c.result);
        EXPECT_EQ(server.requests(), c.requests);
        if (c.result) {
            // sync returns the mean offset as a timeval, turned back into seconds for the
            // comparison.
            EXPECT_NEAR(seconds(tv), c.offset, kTolerance);
        }
    }
}

// A stopping program does not wait out a whole synchronisation: the flag,
// once clear, ends the attempt before the next query.
TEST(NtpSync, ClearedRunningFlagEndsTheAttempt) {
    std::atomic<uint8_t> running{1};
    FakeSntpServer server([&](int i) {
        sntp_answer_t a;
        a.stratum = 0;  // refused at once
        // The fake clears the flag while answering the third request, so sync must not send a
        // fourth.
        if (i == 2) running = 0;
        return a;
    });
    cNtpClient client(loopback_table(server.port()));
    struct timeval tv = {-1, -1};
    EXPECT_EQ(client.sync(&tv, 0xFF, &running), 0);
    EXPECT_EQ(server.requests(), 3) << "no query after the stop";
    running = 0;
    // With the flag already clear, sync returns 0 without sending any request.
    EXPECT_EQ(client.sync(&tv, 0xFF, &running), 0);
    EXPECT_EQ(server.requests(), 3) << "none at all once stopped";
}
