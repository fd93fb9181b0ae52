// The SBS-1 packet parser against scripted byte arrivals: the driver's poll
// hands out chunks, so each case controls exactly what is buffered when.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/monitor.h"
#include "pipeline/master.h"
#include "pipeline/modes_message.h"
#include "pipeline/sbs1_driver.h"
#include "pipeline/sbs1_packet.h"
#include "pipeline/sbs1_scripted.h"

namespace {

// Each int is narrowed to one char, so values 0 to 255 give exactly that byte, which lets the
// cases spell DLE, STX and ETX bytes directly.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

uint16_t crc_of(uint8_t type, const std::string& payload) {
    uint16_t c = crc16_xmodem(0, &type, 1);
    return crc16_xmodem(c, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

// A payload of n bytes whose CRC under `type` has a DLE in the high byte
// (want_high) or the low byte, and none elsewhere; the payload holds no DLE.
std::string payload_with_dle_crc(uint8_t type, bool want_high) {
    for (int v = 0; v < 65536; ++v) {
        std::string p = bytes({0x20, v >> 8, v & 0xFF});
        if (p.find('\x10') != std::string::npos) continue;
        const uint16_t c = crc_of(type, p);
        const bool hi = (c >> 8) == 0x10, lo = (c & 0xFF) == 0x10;
        if (want_high ? (hi && !lo) : (lo && !hi)) return p;
    }
    return "";
}

// Only result is meaningful for a read expected to return nonzero; type and payload are compared
// only when result is 0.
struct Expect {
    int result;
    int type = -1;            // with result 0: the packet's type
    std::string payload = {};  // with result 0: the unstuffed payload
};

// chunks are handed out one per poll in order, and reads lists the expected outcome of each
// successive sbs1_read_packet call on the same driver.
struct Case {
    const char* legend;
    cSBS1::parser_state start;
    std::vector<std::string> chunks;
    std::vector<Expect> reads;
    uint32_t framing_errors = 0;  // counted over all the reads
};

const std::string kEs = bytes({0, 1, 2, 3}) + std::string("\x8D\x48\x40\xD6\x20\x2C\xC3\x71\xC3\x2C\xE0\x57\x60\x98", 14);

// Checks the stored packet layout, which keeps DLEs single: DLE STX type payload DLE ETX crc-high
// crc-low, then a 0 at packet_len. For payload "abc", packet_len is 3 + 3 + 4 = 10, DLE ETX sit at
// 6 and 7, the CRC at 8 and 9, and packet[10] is 0.
void run_case(const Case& c) {
    SCOPED_TRACE(c.legend);
    ScriptedSbs1 d;
    d.state = c.start;
    for (const auto& ch : c.chunks) d.chunks.push_back(ch);
    for (size_t i = 0; i < c.reads.size(); ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        sbs1_msg_t m;
        const int r = sbs1_read_packet(&d, &m);
        ASSERT_EQ(r, c.reads[i].result);
        // A nonzero read carries no packet to inspect, but later reads still run on the same
        // driver state.
        if (r != 0) continue;
        EXPECT_EQ(m.packet[0], 0x10);
        EXPECT_EQ(m.packet[1], 0x02);
        EXPECT_EQ(m.packet_type(), c.reads[i].type);
        ASSERT_EQ(m.payload_len, static_cast<int>(c.reads[i].payload.size()));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.payload()), c.reads[i].payload.size()),
                  c.reads[i].payload);
        ASSERT_EQ(m.packet_len, 3 + m.payload_len + 4);
        EXPECT_EQ(m.packet[3 + m.payload_len], 0x10);
        EXPECT_EQ(m.packet[4 + m.payload_len], 0x03);
        EXPECT_EQ(m.packet[5 + m.payload_len], m.crc >> 8);
        EXPECT_EQ(m.packet[6 + m.payload_len], m.crc & 0xFF);
        EXPECT_EQ(m.packet[m.packet_len], 0);
        EXPECT_EQ(m.crc, crc_of(static_cast<uint8_t>(c.reads[i].type), c.reads[i].payload));
        EXPECT_EQ(cSBS1::check_crc(m), 0);
    }
    // The framing count is checked once after all reads, so it totals every error the case's reads
    // met.
    EXPECT_EQ(d.rejected(sbs1_reject::framing), c.framing_errors);
}

}  // namespace

TEST(Sbs1Parser, PacketsAndFramingErrors) {
    // Holds a lone DLE and an adjacent DLE pair, so the wire form doubles each and the stored
    // payload must come back with exactly four bytes.
    const std::string dle_payload = bytes({0x10, 0x41, 0x10, 0x10});
    const std::string crc_hi = payload_with_dle_crc(0x26, true);
    const std::string crc_lo = payload_with_dle_crc(0x26, false);
    ASSERT_FALSE(crc_hi.empty());
    ASSERT_FALSE(crc_lo.empty());
    const std::string lo_frame = sbs1_frame(0x26, crc_lo);  // ends in ... 10 10
    // A 200-byte payload must be accepted. The 201-byte one cannot come from sbs1_frame, so f201
    // is built by hand with a dummy CRC; it must be rejected as framing before any CRC matters.
    const std::string p200(200, 'a'), p201(201, 'a');
    // A 201-byte payload framed by hand (the builder cuts to 200).
    std::string f201 = bytes({0x10, 0x02, 0x26}) + p201 + bytes({0x10, 0x03, 0, 0});

    // FIRST_HUNT reads 0x17 and 0x27 but skips a type 1 packet, while LATER_HUNT reads data
    // packets. A byte right after a packet, a wrong byte after a payload DLE, or a new DLE STX
    // cutting a packet short each count one framing error. Garbage before the first packet in a
    // hunt counts none.
    const Case cases[] = {
        {"first hunt: type 0x17 is read", cSBS1::FIRST_HUNT, {sbs1_frame(0x17, "abc")}, {{0, 0x17, "abc"}}},
        {"first hunt: a type 1 packet is skipped, then 0x27 read", cSBS1::FIRST_HUNT,
         {sbs1_frame(1, kEs) + sbs1_frame(0x27, "xy")}, {{0, 0x27, "xy"}}},
        {"later hunt: a data packet is read", cSBS1::LATER_HUNT, {sbs1_frame(1, kEs)}, {{0, 1, kEs}}},
        {"payload DLEs arrive doubled and are stored once", cSBS1::LATER_HUNT, {sbs1_frame(5, dle_payload)},
         {{0, 5, dle_payload}}},
        {"leading garbage, including a lone DLE", cSBS1::LATER_HUNT,
         {bytes({0x55, 0x10, 0x41, 0x03}) + sbs1_frame(7, "1234567")}, {{0, 7, "1234567"}}},
        {"run-on packets", cSBS1::LATER_HUNT, {sbs1_frame(1, kEs) + sbs1_frame(7, "abcdefg") + sbs1_frame(0x26, "z")},
         {{0, 1, kEs}, {0, 7, "abcdefg"}, {0, 0x26, "z"}, {1}}},
        {"bytes between packets: counted, and the hunt finds the next packet", cSBS1::LATER_HUNT,
         {sbs1_frame(1, kEs) + bytes({0x00}) + sbs1_frame(1, kEs)}, {{0, 1, kEs}, {0, 1, kEs}, {1}}, 1},
        {"later hunt: DLE STX 0x10 starts nothing", cSBS1::LATER_HUNT,
         {bytes({0x10, 0x02, 0x10, 0x03}) + sbs1_frame(0x17, "q")}, {{0, 0x17, "q"}}},
        {"later hunt: DLE STX 0x00 starts nothing", cSBS1::LATER_HUNT,
         {bytes({0x10, 0x02, 0x00}) + sbs1_frame(0x17, "q")}, {{0, 0x17, "q"}}},
        {"next state: DLE STX 0x10 is a framing error", cSBS1::LATER_HUNT,
         {sbs1_frame(1, kEs) + bytes({0x10, 0x02, 0x10, 0x10})}, {{0, 1, kEs}, {1}}, 1},
        {"200-byte payload", cSBS1::LATER_HUNT, {sbs1_frame(0x26, p200)}, {{0, 0x26, p200}}},
        {"201-byte payload is a framing error", cSBS1::LATER_HUNT, {f201 + sbs1_frame(7, "abcdefg")},
         {{0, 7, "abcdefg"}}, 1},
        {"DLE before another byte in the payload", cSBS1::LATER_HUNT,
         {bytes({0x10, 0x02, 0x26, 0x41, 0x10, 0x04, 0x10, 0x03, 0, 0}) + sbs1_frame(7, "abcdefg")},
         {{0, 7, "abcdefg"}}, 1},
        {"packet cut short by the next one's start: hunted from that start", cSBS1::LATER_HUNT,
         {bytes({0x10, 0x02, 0x26, 0x41, 0x42}) + sbs1_frame(1, kEs)}, {{0, 1, kEs}}, 1},
        {"CRC high byte DLE is read doubled", cSBS1::LATER_HUNT, {sbs1_frame(0x26, crc_hi)}, {{0, 0x26, crc_hi}}},
        {"CRC low byte DLE, its double arriving with the next poll", cSBS1::LATER_HUNT,
         {lo_frame.substr(0, lo_frame.size() - 1), lo_frame.substr(lo_frame.size() - 1)}, {{0, 0x26, crc_lo}}},
        {"CRC low byte DLE, its double arriving after empty polls", cSBS1::LATER_HUNT,
         {lo_frame.substr(0, lo_frame.size() - 1), "", "", "", lo_frame.substr(lo_frame.size() - 1)},
         {{0, 0x26, crc_lo}}},
        {"CRC DLE not doubled", cSBS1::LATER_HUNT,
         {lo_frame.substr(0, lo_frame.size() - 1) + bytes({0x41, 0x42}) + sbs1_frame(0x27, "n")}, {{0, 0x27, "n"}},
         1},
        {"type arriving after DLE STX", cSBS1::LATER_HUNT,
         {bytes({0x10, 0x02}), sbs1_frame(1, kEs).substr(2)}, {{0, 1, kEs}}},
        {"truncated packet, then silence", cSBS1::LATER_HUNT, {sbs1_frame(1, kEs).substr(0, 9)}, {{1}}},
    };
    // Each case gets a fresh scripted driver, so counts and state never carry between cases.
    for (const auto& c : cases) run_case(c);

    // The same packets byte by byte.
    Case split{"every byte in its own poll", cSBS1::LATER_HUNT, {}, {{0, 1, kEs}, {0, 0x26, crc_hi}}};
    // emplace_back(1, ch) builds a one-character string, so every poll delivers a single byte,
    // including the doubled DLE in crc_hi's CRC.
    for (char ch : sbs1_frame(1, kEs) + sbs1_frame(0x26, crc_hi)) split.chunks.emplace_back(1, ch);
    run_case(split);
}

// An empty script makes each poll find nothing; the call gives up with 1 after exactly six polls
// and leaves the driver in LATER_HUNT.
TEST(Sbs1Parser, SilenceEndsTheCallAfterSixShortPassesInTheLaterHunt) {
    ScriptedSbs1 d;
    sbs1_msg_t m;
    EXPECT_EQ(sbs1_read_packet(&d, &m), 1);
    EXPECT_EQ(d.polls, 6);
    EXPECT_EQ(d.state, cSBS1::LATER_HUNT);
    // One byte buffered is still short of the two a pass wants.
    d.chunks = {bytes({0x10})};
    // Resetting the counter makes the next check count this call's polls alone.
    d.polls = 0;
    EXPECT_EQ(sbs1_read_packet(&d, &m), 1);
    EXPECT_EQ(d.polls, 6);
}

// Neither run of five empty polls reaches the six that end a call, because the bytes arriving in
// between restart the count. One call therefore returns the whole 7-byte payload.
TEST(Sbs1Parser, ShortPassCountStartsAgainOnceBytesArrive) {
    ScriptedSbs1 d;
    d.state = cSBS1::LATER_HUNT;
    const std::string f = sbs1_frame(7, "abcdefg");
    // Five empty polls, half a packet, five more, the rest: no call gives up.
    d.chunks = {"", "", "", "", "", f.substr(0, 8), "", "", "", "", "", f.substr(8)};
    sbs1_msg_t m;
    EXPECT_EQ(sbs1_read_packet(&d, &m), 0);
    EXPECT_EQ(m.payload_len, 7);
}

// The first call ends with 1 while only 0x55, DLE, STX are buffered. The second call's chunk
// starts at the type byte (offset 2 of the frame), so the packet read proves the DLE STX was kept
// across calls.
TEST(Sbs1Parser, PacketStartSurvivesAQuietSpellBeforeItsType) {
    ScriptedSbs1 d;
    d.state = cSBS1::LATER_HUNT;
    d.chunks = {bytes({0x55, 0x10, 0x02})};
    sbs1_msg_t m;
    EXPECT_EQ(sbs1_read_packet(&d, &m), 1);
    d.chunks = {sbs1_frame(7, "abcdefg").substr(2)};
    ASSERT_EQ(sbs1_read_packet(&d, &m), 0);
    EXPECT_EQ(m.packet_type(), 7);
    EXPECT_EQ(m.payload_len, 7);
}

// With no chunks and fail_at_end set, the first poll returns -1 and the read passes that -1
// straight back rather than returning 1 as silence does.
TEST(Sbs1Parser, FailedPollFailsTheRead) {
    ScriptedSbs1 d;
    d.fail_at_end = true;
    sbs1_msg_t m;
    EXPECT_EQ(sbs1_read_packet(&d, &m), -1);

    // The one poll for a missing type byte fails too.
    ScriptedSbs1 e;
    // DLE STX is buffered, so the next poll is the one asking for the type byte, and its failure
    // must fail the read.
    e.state = cSBS1::LATER_HUNT;
    e.fail_at_end = true;
    e.chunks = {bytes({0x10, 0x02})};
    EXPECT_EQ(sbs1_read_packet(&e, &m), -1);
}

// 1100 noise bytes and a packet arrive in one chunk. The first call ends on its pass limit with 1,
// not -1, and the state stays LATER_HUNT. The second call then finds the packet, and the noise
// before it adds no framing error.
TEST(Sbs1Parser, TooManyPassesWithoutAPacketEndTheCallAndTheHuntGoesOn) {
    ScriptedSbs1 d;
    d.state = cSBS1::LATER_HUNT;
    d.chunks = {std::string(1100, 'x') + sbs1_frame(1, kEs)};
    sbs1_msg_t m;
    EXPECT_EQ(sbs1_read_packet(&d, &m), 1) << "noise is not a failed connection";
    EXPECT_EQ(d.state, cSBS1::LATER_HUNT);
    ASSERT_EQ(sbs1_read_packet(&d, &m), 0);
    EXPECT_EQ(m.packet_type(), 1);
    EXPECT_EQ(d.rejected(sbs1_reject::framing), 0u);
}

// A framing error drops the packet it broke, is counted, and the same call
// hunts on: the next good packet still comes out of it.
TEST(Sbs1Parser, FramingErrorsAreCountedAndReadingGoesOn) {
    // Each row's bytes follow a good packet in the first chunk; this packet comes in the second
    // poll, so one read must drop the broken bytes and go on to it.
    const std::string good = sbs1_frame(0x26, "good");
    struct Row {
        const char* legend;
        std::string bytes;
    } rows[] = {
        {"garbage right after a packet", bytes({0x41, 0x42})},
        {"DLE before another byte in the payload", bytes({0x10, 0x02, 0x07, 0x10, 0xC4, 0x41})},
        {"CRC DLE not doubled", bytes({0x10, 0x02, 0x07, 0x41, 0x10, 0x03, 0x10, 0x41})},
        {"type 0x10 right after a packet", bytes({0x10, 0x02, 0x10, 0x41})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        ScriptedSbs1 d;
        d.state = cSBS1::LATER_HUNT;
        // The first read returns the type 1 packet; the second must cross the row's bytes and read
        // the good packet.
        d.chunks = {sbs1_frame(1, kEs) + r.bytes, good};
        sbs1_msg_t m;
        ASSERT_EQ(sbs1_read_packet(&d, &m), 0);
        sbs1_msg_t next;
        ASSERT_EQ(sbs1_read_packet(&d, &next), 0);
        EXPECT_EQ(next.packet[0], 0x10);
        EXPECT_EQ(next.packet_type(), 0x26);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(next.payload()), 4), "good");
        EXPECT_EQ(d.rejected(sbs1_reject::framing), 1u);
        // Exactly two polls over both reads means the framing error triggered no extra poll or
        // wait before the hunt resumed.
        EXPECT_EQ(d.polls, 2) << "no reconnect, no extra wait";
    }
}

// Flipping any one byte of a stream of packets may cost the packets around
// it, but once the driver hunts again the packets after it still arrive.
TEST(Sbs1Parser, AFlippedByteCostsOnlyNearbyPackets) {
    // Four identical type 1 packets, each of whose bytes is corrupted in turn; the two tail
    // packets are never touched.
    std::string stream;
    for (int i = 0; i < 4; ++i) stream += sbs1_frame(1, kEs);
    const std::string tail = sbs1_frame(0x26, "second to last") + sbs1_frame(0x27, "last");
    for (size_t pos = 0; pos < stream.size(); ++pos) {
        // 0x01 flips the low bit, 0x10 can turn a byte into or out of a DLE, and 0xFF inverts
        // every bit.
        for (uint8_t mask : {0x01, 0x10, 0xFF}) {
            SCOPED_TRACE("byte " + std::to_string(pos) + " xor " + std::to_string(mask));
            std::string s = stream;
            s[pos] = static_cast<char>(s[pos] ^ mask);
            ScriptedSbs1 d;
            d.chunks = {s + tail};
            d.start();
            std::string last;
            // The stream holds at most six packets, so 20 reads is a bound that stops a parser
            // that never runs dry; the loop normally ends on the first 1.
            for (int i = 0; i < 20; ++i) {
                sbs1_msg_t m;
                const int r = sbs1_read_packet(&d, &m);
                ASSERT_NE(r, -1) << "a flipped byte never fails the read";
                if (r == 1) break;
                last.assign(reinterpret_cast<const char*>(m.payload()), static_cast<size_t>(m.payload_len));
            }
            // Only the payload of the last successful read is kept, so this checks the final tail
            // packet survived every corruption.
            EXPECT_EQ(last, "last");
        }
    }
}

TEST(Sbs1DataFrame, TakesTheFrameOfDataPacketsTheMasterBuilds) {
    struct Row {
        const char* legend;
        std::string frame;
        uint32_t ts_nsec;
        int type;
    } rows[] = {
        {"DF17 extended squitter", std::string("\x8D\x48\x40\xD6\x20\x2C\xC3\x71\xC3\x2C\xE0\x57\x60\x98", 14), 123456750,
         1},
        {"DF20 long frame", std::string("\xA0\x00\x10\x10\x80\x00\x00\x00\x00\x00\x00\x10\x10\x10", 14), 50, 5},
        {"DF11 short frame", std::string("\x5D\x48\x40\xD6\x20\x2C\xC3", 7), 0, 7},
    };
    // Each row's frame and ts_nsec go through sbs1_data_packet and back through read_message. The
    // frame and nanoseconds must round-trip, while ts_sod and signal come back 0 and ts_type is
    // TS_TYPE_SBS1.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        modes_message_t in;
        in.modes_copy_frame(reinterpret_cast<const uint8_t*>(r.frame.data()), static_cast<int>(r.frame.size()));
        in.ts_nsec = r.ts_nsec;
        // kSbs1MaxFramed bounds the framed output, and only the n bytes written are handed to the
        // driver.
        uint8_t pkt[kSbs1MaxFramed];
        const int n = sbs1_data_packet(in, pkt);
        ScriptedSbs1 d;
        d.state = cSBS1::LATER_HUNT;
        d.chunks = {std::string(reinterpret_cast<const char*>(pkt), static_cast<size_t>(n))};
        modes_message_t out;
        ASSERT_EQ(d.read_message(&out), 0);
        EXPECT_EQ(out.ts_type, TS_TYPE_SBS1);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), r.frame.size()), r.frame);
        EXPECT_EQ(out.ts_nsec, r.ts_nsec);
        EXPECT_EQ(out.ts_sod, 0u);
        EXPECT_EQ(out.signal, 0);
    }
}

// Packets without a frame give no message (nothing counted as traffic, no
// all-zero frame for the master) and are counted by kind.
TEST(Sbs1DataFrame, OtherPacketsGiveNoMessageAndAreCountedByKind) {
    std::string es_bad_crc = sbs1_frame(1, kEs);
    // Flipping the low bit of the final byte breaks the CRC. If the flip produced a DLE, 0x11
    // replaces it, so the packet is not read as a lone DLE, which would be a framing error instead
    // of a CRC mismatch.
    es_bad_crc[es_bad_crc.size() - 1] = static_cast<char>(es_bad_crc.back() ^ 1);
    if (es_bad_crc.back() == '\x10') es_bad_crc[es_bad_crc.size() - 1] = 0x11;
    struct Row {
        const char* legend;
        std::string packet;
        sbs1_reject why;
    } rows[] = {
        {"status packet type 0x17", sbs1_frame(0x17, kEs), sbs1_reject::status_packet},
        {"status packet type 0x26", sbs1_frame(0x26, "up"), sbs1_reject::status_packet},
        {"status packet type 0x27", sbs1_frame(0x27, ""), sbs1_reject::status_packet},
        {"type 1 of the wrong length", sbs1_frame(1, kEs.substr(0, 11)), sbs1_reject::bad_length},
        {"type 7 of a long frame's length", sbs1_frame(7, kEs), sbs1_reject::bad_length},
        {"type 5 one byte short", sbs1_frame(5, kEs.substr(0, 17)), sbs1_reject::bad_length},
        {"CRC mismatch", es_bad_crc, sbs1_reject::bad_crc},
        {"a type that carries no frame", sbs1_frame(0x02, kEs), sbs1_reject::other_type},
    };
    // The sentinels 0xFF and 7 show that a rejected packet leaves out unwritten. The loop over
    // kSbs1RejectReasons requires exactly one counter, the row's reason, to be 1 and every other
    // counter to be 0.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        ScriptedSbs1 d;
        d.state = cSBS1::LATER_HUNT;
        d.chunks = {r.packet + sbs1_frame(1, kEs)};
        modes_message_t out;
        out.data[0] = 0xFF;
        out.ts_nsec = 7;
        ASSERT_EQ(d.read_message(&out), 1);
        EXPECT_EQ(out.data[0], 0xFF) << "untouched";
        EXPECT_EQ(out.ts_nsec, 7u);
        for (int k = 0; k < kSbs1RejectReasons; ++k)
            EXPECT_EQ(d.rejects[k], k == static_cast<int>(r.why) ? 1u : 0u) << kSbs1RejectKeys[k];
        // The data packet behind it is a message.
        ASSERT_EQ(d.read_message(&out), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), 14), kEs.substr(4));
    }
}

TEST(Sbs1DataFrame, CountsArePublishedUnderTheirStatusKeys) {
    ScriptedSbs1 d;
    d.state = cSBS1::LATER_HUNT;
    // Two status packets, then a stray byte after a packet (framing), then type 1 with a 9-byte
    // payload (bad length); each of the three read_message calls ends with 1.
    d.chunks = {sbs1_frame(0x26, "a") + sbs1_frame(0x27, "b") + bytes({0x41}) + sbs1_frame(1, kEs.substr(0, 9))};
    // A count goes on past 32 bits.
    d.rejects[static_cast<int>(sbs1_reject::bad_crc)] = 0xffffffffu;
    d.rejects[static_cast<int>(sbs1_reject::status_packet)] = 0xffffffffu;
    modes_message_t out;
    EXPECT_EQ(d.read_message(&out), 1);
    EXPECT_EQ(d.read_message(&out), 1);
    EXPECT_EQ(d.read_message(&out), 1);
    Monitor* m = Monitor::instance();
    // publish_counts is reached through a const receiver reference, the base interface the driver
    // exposes it through.
    static_cast<const receiver&>(d).publish_counts(*m);
    // values() is read only under the monitor's lock.
    m->lock();
    const auto values = m->values();
    m->unlock();
    EXPECT_EQ(values.at("sbs1_status_packets"), "4294967297");
    EXPECT_EQ(values.at("sbs1_framing_errors"), "1");
    EXPECT_EQ(values.at("sbs1_bad_length_packets"), "1");
    EXPECT_EQ(values.at("sbs1_bad_crc_packets"), "4294967295");
    EXPECT_EQ(values.at("sbs1_other_packets"), "0");
}

// A default message has no payload and fails. A packet read back passes, and flipping one bit of
// its stored crc makes it fail again.
TEST(Sbs1CheckCrc, NeedsAPayloadAndTheRightCrc) {
    sbs1_msg_t m;
    EXPECT_EQ(cSBS1::check_crc(m), -1);  // empty
    ScriptedSbs1 d;
    d.state = cSBS1::LATER_HUNT;
    d.chunks = {sbs1_frame(0x26, "abc")};
    ASSERT_EQ(sbs1_read_packet(&d, &m), 0);
    EXPECT_EQ(cSBS1::check_crc(m), 0);
    m.crc ^= 1;
    EXPECT_EQ(cSBS1::check_crc(m), -1);
}
