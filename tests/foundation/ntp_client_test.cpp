/*
 * Checks the SNTP helpers without a network: the bytes of a request, whether a reply is accepted
 * and what offset it gives, the trimmed mean of collected offsets, and the built-in server table.
 * reply_to builds each reply byte by byte, so every acceptance rule can be tripped on its own.
 */
#include "foundation/ntp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(NtpPacket, Request) {
    struct Case {
        struct timeval sent;
        uint8_t ts[8];
    };
    const Case cases[] = {
        {{0, 0}, {0x83, 0xaa, 0x7e, 0x80, 0, 0, 0, 0}},
        {{1797098556, 500000}, {0xee, 0xc8, 0x0a, 0xbc, 0x7f, 0xff, 0xff, 0xff}},
        // Past the NTP era roll-over in 2036 the seconds field wraps.
        {{2085978496, 0}, {0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent.tv_sec);
        uint8_t req[kNtpPacketSize];
        // Filling with 0xee first proves that ntp_build_request writes every byte checked below,
        // the zeros included.
        std::memset(req, 0xee, sizeof req);
        ntp_build_request(req, c.sent);
        EXPECT_EQ(req[0], 0x1b);
        for (int i = 1; i < 40; ++i) EXPECT_EQ(req[i], 0) << i;
        EXPECT_EQ(std::memcmp(req + 40, c.ts, 8), 0);
    }
}

namespace {

// A reply to `req` claiming that its clock reads `server` seconds.
std::vector<uint8_t> reply_to(const uint8_t* req, uint32_t ntp_seconds, uint8_t stratum = 2) {
    std::vector<uint8_t> r(48, 0);
    r[0] = 0x1c;
    r[1] = stratum;
    // Copies the request's bytes 40..47 into 24..31; the "originate not echoed" case flips one bit
    // of this copy.
    std::memcpy(&r[24], req + 40, 8);
    // The same whole seconds go in at 32 and at 40 with a zero fraction, so the emulated server
    // spends no time between the two stamps.
    for (int at : {32, 40}) {
        r[at] = static_cast<uint8_t>(ntp_seconds >> 24);
        r[at + 1] = static_cast<uint8_t>(ntp_seconds >> 16);
        r[at + 2] = static_cast<uint8_t>(ntp_seconds >> 8);
        r[at + 3] = static_cast<uint8_t>(ntp_seconds);
    }
    return r;
}

}  // namespace

TEST(NtpPacket, ReplyChecks) {
    const struct timeval sent = {1797098556, 0};
    uint8_t req[kNtpPacketSize];
    ntp_build_request(req, sent);
    // Moves the Unix send seconds onto the scale that reply_to writes, so a reply built from
    // ntp_sent + 5 reads as 5 s ahead.
    const uint32_t ntp_sent = 1797098556u + 2208988800u;
    const in_addr_t server = inet_addr("127.0.0.1");

    struct Case {
        const char* legend;
        std::vector<uint8_t> reply;
        in_addr_t from;
        bool ok;
    };
    std::vector<uint8_t> good = reply_to(req, ntp_sent + 5);
    std::vector<uint8_t> longer = good;
    longer.resize(68, 0xaa);
    std::vector<uint8_t> no_echo = good;
    no_echo[31] ^= 1;
    const Case cases[] = {
        {"good", good, server, true},
        {"68 bytes", longer, server, true},
        {"47 bytes", std::vector<uint8_t>(good.begin(), good.end() - 1), server, false},
        {"empty", {}, server, false},
        {"foreign address", good, inet_addr("127.0.0.2"), false},
        {"stratum 0", reply_to(req, ntp_sent + 5, 0), server, false},
        {"stratum 1", reply_to(req, ntp_sent + 5, 1), server, true},
        {"stratum 15", reply_to(req, ntp_sent + 5, 15), server, true},
        {"stratum 16", reply_to(req, ntp_sent + 5, 16), server, false},
        {"originate not echoed", no_echo, server, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        double off = -99;
        EXPECT_EQ(ntp_reply_offset(c.reply.data(), c.reply.size(), c.from, server, req, sent, &off), c.ok);
        // A refused reply leaves off at its -99 sentinel. An accepted one gives 5, because the
        // reply is taken as arriving at the send time.
        EXPECT_NEAR(off, c.ok ? 5.0 : -99.0, 1e-6);
    }

    // Half the round trip counts: 2 s on the way, the server 10 s ahead.
    std::vector<uint8_t> r = reply_to(req, ntp_sent + 11);
    double off = 0;
    // Received 2 s after sending: offset = ((11 − 0) + (11 − 2)) / 2 = 10.
    ASSERT_TRUE(ntp_reply_offset(r.data(), r.size(), server, server, req, {1797098558, 0}, &off));
    EXPECT_NEAR(off, 10.0, 1e-6);
}

TEST(NtpSync, TrimmedMean) {
    struct Case {
        std::vector<double> offsets;
        double mean;
    };
    // The 11-value case keeps 3, 4, 5, 7, 8, 9, 10, two dropped from each end. The 4-value case
    // keeps only 0.25 and 0.75, one dropped from each end, so 100 has no weight.
    const Case cases[] = {
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 6.5},
        {{12, 1, 11, 2, 10, 3, 9, 4, 8, 5, 7}, 46.0 / 7},  // 3, 4, 5, 7, 8, 9, 10
        {{10, 1, 9, 2, 8, 3, 7, 4, 6, 5}, 5.5},
        {{6, 5, 4, 3, 2, 1}, 3.5},
        {{-0.5, 100, 0.25, 0.75}, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offsets.size());
        std::vector<double> v = c.offsets;
        EXPECT_DOUBLE_EQ(ntp_trimmed_mean(v), c.mean);
    }
}

TEST(NtpSync, DefaultServerTable) {
    const ntp_servers_t& t = default_ntp_servers();
    EXPECT_EQ(t.port, 123);
    ASSERT_EQ(t.servers.size(), 6u);
    // Two entries share bit 0x04, so a single mask bit can select more than one server.
    const unsigned masks[] = {0x01, 0x02, 0x08, 0x20, 0x04, 0x04};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(t.servers[i].mask, masks[i]) << i;
        EXPECT_FALSE(t.servers[i].host.empty());
    }
}
