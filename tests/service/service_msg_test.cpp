// The service link's wire format, byte for byte: every message the link
// builds, the header checks, datagram forms, payload readers, the packed time
// word and the resumable TCP receive's bookkeeping.
#include "service/service_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "service/wire_hex.h"

using namespace svc;
using wire_hex::hex;
using wire_hex::to_hex;

namespace {

// Stamped into bytes 4-7 of every built message; stored little-endian it reads 44 33 22 11, as in
// the expected header H.
const uint32_t kSession = 0x11223344;

// Stamps the session, then copies size() bytes; the rows expect the 12 header bytes plus the
// payload named by the length field, so size() must count both.
std::vector<uint8_t> stamped(service_msg_t& m) {
    msg_stamp(m, kSession);
    return std::vector<uint8_t>(m.data, m.data + m.size());
}

// A header in hexadecimal followed by zero bytes up to `total` bytes.
std::string padded(const std::string& header, size_t total) {
    // hex() of the header gives its byte count, so only the gap is padded: a 12-byte header with
    // total 1500 gains 1488 zero bytes, which matches the length field D0 05 in the datagram rows.
    std::string s = header;
    for (size_t i = hex(header).size(); i < total; ++i) s += " 00";
    return s;
}

// The 0xEE fill makes any byte a reader takes past the given input stand out, and the copy stops
// at kMsgSize so the 1500-byte datagram rows still fit in m.data.
service_msg_t from_bytes(const std::vector<uint8_t>& b) {
    service_msg_t m;
    std::memset(m.data, 0xEE, sizeof m.data);
    if (!b.empty()) std::memcpy(m.data, b.data(), b.size() < kMsgSize ? b.size() : kMsgSize);
    return m;
}

}  // namespace

TEST(ServiceMsgWire, EveryBuiltMessageByteForByte) {
    // Distinct fill bytes let the aircraft rows show that the records come before the extension
    // block.
    const std::vector<uint8_t> rec(32, 0x5A), ext(32, 0xA5);
    struct row_t {
        const char* legend;
        std::function<void(service_msg_t&)> build;
        std::string expect;
    };
    // Bytes 0-1 are a fixed marker, 2-3 are zero and 4-7 hold the stamped session; each row then
    // gives the type, a flag byte and a little-endian 16-bit payload length, e.g. login "ab","cd"
    // is 0A 80 05 00 followed by the 5 bytes "ab:cd".
    const std::string H = "0A 0B 00 00 44 33 22 11 ";
    const std::vector<row_t> rows = {
        {"login over UDP (10)", [](service_msg_t& m) { build_login(m, PT_LOGIN_UDP, "ab", "cd"); },
         H + "0A 80 05 00 61 62 3A 63 64"},
        {"login over TCP (2)", [](service_msg_t& m) { build_login(m, PT_LOGIN, "k", ""); }, H + "02 80 02 00 6B 3A"},
        {"login after greeting 1 (7)", [](service_msg_t& m) { build_login(m, PT_LOGIN_GREETED, "a", "b"); },
         H + "07 80 03 00 61 3A 62"},
        {"ping, size factor 0", [](service_msg_t& m) { build_ping(m, 0, 1, 2, 7); },
         H + "23 00 0C 00 01 00 00 00 02 00 00 00 07 00 00 00"},
        {"counters query", [](service_msg_t& m) { build_counters_query(m, 5, 6); },
         H + "23 00 0C 00 05 00 00 00 06 00 00 00 00 00 00 00"},
        {"time ping", [](service_msg_t& m) { build_time(m, {0x5F5E1000, 123456}); },
         H + "0C 00 08 00 00 10 5E 5F 40 E2 01 00"},
        {"UDP upgrade", [](service_msg_t& m) { build_udp_upgrade(m); }, H + "06 02 01 00 01"},
        {"UDP acknowledgement", [](service_msg_t& m) { build_udp_ack(m); }, H + "0B 00 00 00"},
        {"check", [](service_msg_t& m) { build_check(m); }, H + "03 00 00 00"},
        {"session with flags", [](service_msg_t& m) { build_session(m, 0xDEADBEEF, 1); },
         H + "05 01 04 00 EF BE AD DE"},
        {"counters reply", [](service_msg_t& m) { build_counters_reply(m, 7, 9); },
         H + "21 00 08 00 07 00 00 00 09 00 00 00"},
        {"status with text", [](service_msg_t& m) { build_status(m, -3, "nope"); },
         H + "00 00 0A 00 FD FF FF FF 6E 6F 70 65 00 00"},
        {"status without text", [](service_msg_t& m) { build_status(m, -1, nullptr); },
         H + "00 00 05 00 FF FF FF FF 00"},
        {"ok", [](service_msg_t& m) { build_ok(m); }, H + "00 00 05 00 01 00 00 00 00"},
        {"greeting without text", [](service_msg_t& m) { build_greeting(m, 1000, nullptr); },
         H + "01 00 04 00 E8 03 00 00"},
        {"greeting with text", [](service_msg_t& m) { build_greeting(m, 1000, "hi"); },
         H + "01 01 07 00 E8 03 00 00 68 69 00"},
        {"aircraft batch, one record",
         [&](service_msg_t& m) { build_aircraft(m, PT_AIRCRAFT, 1, 0x01020304, rec.data(), nullptr, 1); },
         H + "20 01 24 00 04 03 02 01 " + to_hex(rec)},
        {"aircraft batch with extension",
         [&](service_msg_t& m) { build_aircraft(m, PT_AIRCRAFT_EXT, 0xFF, 0x01020304, rec.data(), ext.data(), 1); },
         H + "26 FF 44 00 04 03 02 01 " + to_hex(rec) + " " + to_hex(ext)},
        {"empty aircraft batch",
         [&](service_msg_t& m) { build_aircraft(m, PT_AIRCRAFT, 2, 0xA, nullptr, nullptr, 0); },
         H + "20 02 04 00 0A 00 00 00"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        service_msg_t m;
        std::memset(m.data, 0xEE, sizeof m.data);  // builders must set bytes 2-3 themselves
        r.build(m);
        // Compared as hex strings so a mismatch prints readable bytes; the aircraft rows show the
        // length as 4 plus 32 per record, and 32 more per record with the extension (0x44 = 68).
        EXPECT_EQ(to_hex(stamped(m)), to_hex(hex(r.expect)));
        // session_id() must read back the value that msg_stamp wrote.
        EXPECT_EQ(m.session_id(), kSession);
    }
}

// The payload is the three words plus 200 filler bytes per size factor, capped at 1400: n = 3
// gives 12 + 600 = 612, n = 7 would give 1412 and stays at 1400, and 0xFFFFFFFF must also land on
// the cap.
TEST(ServiceMsgWire, PingSizes) {
    struct row_t {
        uint32_t n;
        uint16_t length;
    };
    for (const row_t& r : std::vector<row_t>{{0, 12}, {3, 612}, {6, 1212}, {7, 1400}, {10, 1400}, {0xFFFFFFFFu, 1400}}) {
        SCOPED_TRACE(r.n);
        service_msg_t m;
        build_ping(m, r.n, 0xAABBCCDD, 3, 7);
        ASSERT_EQ(m.length(), r.length);
        // The words are little-endian whatever the size factor, and every byte after them up to
        // the length is kPingFiller.
        EXPECT_EQ(to_hex(m.payload(), 12), "DD CC BB AA 03 00 00 00 07 00 00 00");
        for (size_t i = 12; i < r.length; ++i) ASSERT_EQ(m.payload()[i], kPingFiller) << i;
    }
}

// 2000 characters, a colon and "tail" are cut to 1399 payload bytes; byte 1398 still being 'x'
// shows that the cut drops the colon and the second argument entirely.
TEST(ServiceMsgWire, LoginTextIsCutTo1399Characters) {
    std::string a(2000, 'x');
    service_msg_t m;
    build_login(m, PT_LOGIN_UDP, a.c_str(), "tail");
    EXPECT_EQ(m.length(), 1399);
    EXPECT_EQ(m.payload()[1398], 'x');
}

// An aircraft batch is refused once 4 + count * record size passes 1400: 43 plain records make
// 1380 bytes but 44 make 1412, and 21 extended records make 1348 but 22 make 1412.
TEST(ServiceMsgWire, OversizedBuildsAreRefused) {
    std::vector<uint8_t> recs(44 * 32, 1), ext(44 * 32, 2);
    service_msg_t m;
    EXPECT_TRUE(build_aircraft(m, PT_AIRCRAFT, 1, 0, recs.data(), nullptr, 43));
    EXPECT_EQ(m.length(), 4 + 43 * 32);
    EXPECT_FALSE(build_aircraft(m, PT_AIRCRAFT, 1, 0, recs.data(), nullptr, 44));
    EXPECT_TRUE(build_aircraft(m, PT_AIRCRAFT_EXT, 1, 0, recs.data(), ext.data(), 21));
    EXPECT_EQ(m.length(), 4 + 21 * 64);
    EXPECT_FALSE(build_aircraft(m, PT_AIRCRAFT_EXT, 1, 0, recs.data(), ext.data(), 22));
    // 0x80000000 * 32 is 2^36, which wraps to 0 in 32-bit arithmetic, so this count must still be
    // refused.
    EXPECT_FALSE(build_aircraft(m, PT_AIRCRAFT, 1, 0, recs.data(), nullptr, 0x80000000u));

    // A status carries 4 status bytes, the text and 2 zero bytes, as in the "nope" row (4 + 4 + 2
    // = 10), so kMaxStatusText characters are the most accepted.
    std::string text(kMaxStatusText, 't');
    EXPECT_TRUE(build_status(m, 0, text.c_str()));
    EXPECT_EQ(m.length(), kMaxStatusText + 6);
    text += 't';
    EXPECT_FALSE(build_status(m, 0, text.c_str()));
}

// check_header yields a verdict that header_verdict_result maps to 0 when accepted, -2 for a wrong
// marker and -1 for a type above 0x50 (80) or a length above 1400 (78 05 is 0x0578).
TEST(ServiceMsgWire, HeaderChecks) {
    struct row_t {
        const char* legend;
        std::string header;
        int result;
    };
    const std::vector<row_t> rows = {
        {"good", "0A 0B 00 00 00 00 00 00 05 00 04 00", 0},
        {"magic swapped", "0B 0A 00 00 00 00 00 00 05 00 04 00", -2},
        {"first magic byte wrong", "0A 0A 00 00 00 00 00 00 05 00 04 00", -2},
        {"type 80 is the last accepted", "0A 0B 00 00 00 00 00 00 50 00 00 00", 0},
        {"type 81", "0A 0B 00 00 00 00 00 00 51 00 00 00", -1},
        {"type 255", "0A 0B 00 00 00 00 00 00 FF 00 00 00", -1},
        {"length 1400", "0A 0B 00 00 00 00 00 00 05 00 78 05", 0},
        {"length 1401", "0A 0B 00 00 00 00 00 00 05 00 79 05", -1},
        {"length 65535", "0A 0B 00 00 00 00 00 00 05 00 FF FF", -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        EXPECT_EQ(header_verdict_result(check_header(hex(r.header).data())), r.result);
    }
}

// check_datagram returns the whole message size or a negative code: -1 for too few bytes or an
// out-of-range type or length, -2 for an unknown marker, and -3 when 12 plus the length field
// disagrees with the byte count (length 10 in 20 bytes would need 22).
TEST(ServiceMsgWire, Datagrams) {
    struct row_t {
        const char* legend;
        std::string bytes;
        int result;
        bool alternative;
        std::string after;  // the first 12 bytes after the check, when they matter
    };
    // The alternative form starts 04 AA AA BB and is rewritten in place to the usual header:
    // marker 0A 0B, bytes 4-5 copied into 2-3, type 1A or 1B turned into 24, flag and length kept;
    // the bad-length row shows that the rewrite happens even when -3 follows, and type 1C is
    // refused as -2 and reported as not alternative.
    const std::vector<row_t> rows = {
        {"whole message", "0A 0B 00 00 01 00 00 00 05 00 04 00 01 02 03 04", 16, false, ""},
        {"no payload", "0A 0B 00 00 01 00 00 00 0B 00 00 00", 12, false, ""},
        {"11 bytes", "0A 0B 00 00 01 00 00 00 0B 00 00", -1, false, ""},
        {"empty", "", -1, false, ""},
        {"type 81", "0A 0B 00 00 01 00 00 00 51 00 00 00", -1, false, ""},
        {"length 10 in 20 bytes", "0A 0B 00 00 01 00 00 00 05 00 0A 00 00 00 00 00 00 00 00 00", -3, false, ""},
        {"length 8 in 16 bytes", "0A 0B 00 00 01 00 00 00 05 00 08 00 00 00 00 00", -3, false, ""},
        {"wrong magic", "0B 0A 00 00 01 00 00 00 05 00 00 00", -2, false, ""},
        {"alternative form, type 26", "04 AA AA BB 34 12 00 00 1A 00 00 00", 12, true,
         "0A 0B 34 12 34 12 00 00 24 00 00 00"},
        {"alternative form, type 27, payload", "04 AA AA BB 01 02 00 00 1B 07 02 00 EE FF", 14, true,
         "0A 0B 01 02 01 02 00 00 24 07 02 00"},
        {"alternative form, bad length", "04 AA AA BB 01 02 00 00 1A 00 05 00", -3, true,
         "0A 0B 01 02 01 02 00 00 24 00 05 00"},
        {"alternative magic, type 28", "04 AA AA BB 01 02 00 00 1C 00 00 00", -2, false, ""},
        {"alternative magic cut short", "04 AA AA BB 01 02 00 00 1A 00 00", -1, false, ""},
        // The true size agrees with the length, but neither fits the buffer.
        {"length 1488 in 1500 bytes", padded("0A 0B 00 00 01 00 00 00 00 00 D0 05", 1500), -1, false, ""},
        {"length 1401 in 1413 bytes", padded("0A 0B 00 00 01 00 00 00 00 00 79 05", 1413), -1, false, ""},
        {"length 1400 in 1412 bytes", padded("0A 0B 00 00 01 00 00 00 00 00 78 05", 1412), 1412, false, ""},
        {"alternative form, length 1488 in 1500 bytes", padded("04 AA AA BB 01 02 00 00 1A 00 D0 05", 1500), -1,
         true, "0A 0B 01 02 01 02 00 00 24 00 D0 05"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        service_msg_t m = from_bytes(hex(r.bytes));
        // Starting from the opposite of the expected flag proves that check_datagram writes the
        // flag on every path, refusals included.
        bool alt = !r.alternative;
        const int got = check_datagram(m.data, hex(r.bytes).size(), &alt);
        EXPECT_EQ(got, r.result);
        // Even a consistent 1500-byte datagram must not produce a size beyond kMsgSize.
        EXPECT_LE(got, static_cast<int>(kMsgSize));
        EXPECT_EQ(alt, r.alternative);
        if (!r.after.empty()) {
            EXPECT_EQ(to_hex(m.data, 12), r.after);
        }
    }
}

// Each reader refuses a frame of another type or a payload too short for its fields; read_session
// also refuses 5 bytes, and read_time also refuses a microsecond word of 1000000 or more.
TEST(ServiceMsgWire, PayloadReadersCheckTypeAndLength) {
    using wire_hex::frame;
    using wire_hex::le32;
    using wire_hex::status_payload;
    int32_t status = 99;
    uint32_t a = 0, b = 0;
    struct timeval tv = {0, 0};
    char text[16];

    EXPECT_TRUE(read_status(from_bytes(frame(PT_STATUS, 0, status_payload(-7))), &status));
    EXPECT_EQ(status, -7);
    EXPECT_FALSE(read_status(from_bytes(frame(PT_STATUS, 0, {1, 2, 3})), &status)) << "3 bytes";
    EXPECT_FALSE(read_status(from_bytes(frame(PT_SESSION, 0, le32(1))), &status)) << "other type";

    EXPECT_TRUE(read_counters(from_bytes(frame(PT_COUNTERS, 0, hex("07 00 00 00 09 00 00 00"))), &a, &b));
    EXPECT_EQ(a, 7u);
    EXPECT_EQ(b, 9u);
    EXPECT_FALSE(read_counters(from_bytes(frame(PT_COUNTERS, 0, le32(7))), &a, &b)) << "4 bytes";

    uint32_t id = 0;
    EXPECT_TRUE(read_session(from_bytes(frame(PT_SESSION, 1, le32(0xCAFE))), &id));
    EXPECT_EQ(id, 0xCAFEu);
    EXPECT_FALSE(read_session(from_bytes(frame(PT_SESSION, 0, hex("01 02 03 04 05"))), &id)) << "5 bytes";
    EXPECT_FALSE(read_session(from_bytes(frame(PT_SESSION, 0, hex("01 02 03"))), &id)) << "3 bytes";

    // 0F 42 3F is 999999, the highest microsecond value accepted; the next value, 0F 42 40, is
    // refused.
    EXPECT_TRUE(read_time(from_bytes(frame(PT_TIME, 0, hex("10 00 00 00 3F 42 0F 00"))), &tv));
    EXPECT_EQ(tv.tv_sec, 16);
    EXPECT_EQ(tv.tv_usec, 999999);
    EXPECT_FALSE(read_time(from_bytes(frame(PT_TIME, 0, hex("10 00 00 00 40 42 0F 00"))), &tv)) << "1e6 us";
    EXPECT_FALSE(read_time(from_bytes(frame(PT_TIME, 0, hex("10 00 00 00 3F 42 0F"))), &tv)) << "7 bytes";

    // Refusal texts: only past 5 bytes, cut to the buffer, always terminated.
    EXPECT_TRUE(read_status_text(from_bytes(frame(PT_STATUS, 0, status_payload(-3, "refused"))), text, sizeof text));
    EXPECT_STREQ(text, "refused");
    // A buffer of 8 takes 7 characters and the terminator.
    EXPECT_TRUE(read_status_text(from_bytes(frame(PT_STATUS, 0, status_payload(-3, "much too long for it"))), text, 8));
    EXPECT_STREQ(text, "much to");
    const std::vector<uint8_t> unterminated = testing_support::join({status_payload(-3), {'a', 'b', 'c'}});
    EXPECT_TRUE(read_status_text(from_bytes(frame(PT_STATUS, 0, unterminated)), text, sizeof text));
    EXPECT_STREQ(text, "abc") << "the text ends with the payload";
    // Seeded so that the refusal below can be shown to leave the buffer untouched.
    std::strcpy(text, "kept");
    EXPECT_FALSE(read_status_text(from_bytes(frame(PT_STATUS, 0, status_payload(-3, ""))), text, sizeof text))
        << "5 bytes carry no text";
    EXPECT_STREQ(text, "kept");
}

// pack() puts the seconds from bit 14, half the milliseconds from bit 6 and a 6-bit count in bits
// 0-5, and reading back doubles bits 6-14 as milliseconds; 300 << 6 reaches bit 14, so 46802 s
// with 600 ms returns 46803 s, and an odd second adds 256 * 2 = 512 ms, so 5 s with 4 ms returns
// 516 ms.
TEST(ServiceDayTime, PackedWord) {
    struct row_t {
        const char* legend;
        int32_t s, ms, count;
        uint32_t word;
        int32_t back_s, back_ms, back_count;
    };
    // 999 ms halves to 499 and reads back as 998; 86400 + 5 s and 1000 + 4 ms are first reduced to
    // 5 s and 4 ms.
    const std::vector<row_t> rows = {
        {"13:00:01.999, 40 records", 46801, 999, 40, (46801u << 14) | (499u << 6) | 40u, 46801, 998, 40},
        {"13:00:02.600: millisecond bits set bit 14", 46802, 600, 3, (46802u << 14) | (300u << 6) | 3u, 46803, 600,
         3},
        {"midnight, 64 records wrap to 0", 0, 0, 64, 0, 0, 0, 0},
        {"23:59:59.998", 86399, 998, 63, (86399u << 14) | (499u << 6) | 63u, 86399, 998, 63},
        {"seconds and milliseconds reduced; odd seconds read back as 512 more ms", 86400 + 5, 1000 + 4, 1,
         (5u << 14) | (2u << 6) | 1u, 5, 516, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        cDayTime d(r.s, r.ms, r.count);
        EXPECT_EQ(d.pack(), r.word);
        // Seconds below 86400 fit in 17 bits, so shifted by 14 they reach bit 30 at most and bit
        // 31 stays clear.
        EXPECT_EQ(d.pack() >> 31, 0u);
        cDayTime back(d.pack());
        EXPECT_EQ(back.seconds(), r.back_s);
        EXPECT_EQ(back.milliseconds(), r.back_ms);
        EXPECT_EQ(back.count(), r.back_count);
    }
}

// valid() is false when seconds and milliseconds both come out 0, whatever the count, so a packed
// word holding only a count is invalid while a single millisecond bit makes it valid.
TEST(ServiceDayTime, ValidityAndConversions) {
    EXPECT_FALSE(cDayTime(0, 0, 5).valid());
    EXPECT_FALSE(cDayTime(86400, 1000, 5).valid()) << "both reduce to 0";
    EXPECT_TRUE(cDayTime(0, 1, 0).valid());
    // Negative inputs wrap back into the previous day: -1 s and -1 ms become 86399 and 999.
    cDayTime before_midnight(-1, -1, 0);
    EXPECT_EQ(before_midnight.seconds(), 86399);
    EXPECT_EQ(before_midnight.milliseconds(), 999);
    EXPECT_EQ(before_midnight.pack() >> 31, 0u);
    EXPECT_TRUE(cDayTime(1, 0, 0).valid());
    EXPECT_FALSE(cDayTime(uint32_t{0x3F}).valid()) << "a count alone";
    EXPECT_TRUE(cDayTime(uint32_t{1u << 6}).valid());

    // 3 days plus 3661 s keeps 3661 s of the day, and 250999 us truncates to 250 ms; to_timeval
    // adds the given day start back and returns whole milliseconds as microseconds, and
    // to_seconds(10.0) gives 10 + 3661.25.
    struct timeval tv = {86400 * 3 + 3661, 250999};
    cDayTime d(tv, 7);
    EXPECT_EQ(d.seconds(), 3661);
    EXPECT_EQ(d.milliseconds(), 250);
    EXPECT_EQ(d.count(), 7);
    struct timeval back = d.to_timeval(86400 * 3);
    EXPECT_EQ(back.tv_sec, 86400 * 3 + 3661);
    EXPECT_EQ(back.tv_usec, 250000);
    EXPECT_DOUBLE_EQ(d.to_seconds(10.0), 3671.25);

    // The double constructor reduces in the same way: 86412.5 s becomes 12 s and 500 ms.
    cDayTime f(86400.0 + 12.5, 2);
    EXPECT_EQ(f.seconds(), 12);
    EXPECT_EQ(f.milliseconds(), 500);
    EXPECT_EQ(f.count(), 2);
}

// partial_next tells where in buf the next bytes go and how many are wanted, first the header and
// then the payload its length field names; partial_advance records n bytes and returns 0 until the
// message is whole, then its total size.
TEST(ServicePartialReceive, HeaderAndPayloadInPieces) {
    std::vector<uint8_t> msg = wire_hex::frame(PT_STATUS, 0, wire_hex::status_payload(3, "ok"));
    struct row_t {
        const char* legend;
        std::vector<size_t> pieces;
    };
    for (const row_t& r : std::vector<row_t>{{"whole", {msg.size()}},
                                             {"5, 4 and 3 header bytes, then the payload", {5, 4, 3, 7}},
                                             {"byte by byte", std::vector<size_t>(msg.size(), 1)}}) {
        SCOPED_TRACE(r.legend);
        // Both calls take only buf, so the receive's progress lives in this buffer and each
        // delivery starts from a zeroed one.
        uint8_t buf[kPartialBufferSize] = {0};
        size_t pos = 0;
        int result = 0;
        for (size_t p : r.pieces) {
            ASSERT_EQ(result, 0) << "completed early";
            while (p > 0) {
                partial_step_t s = partial_next(buf);
                // A piece larger than the current want is split, so a piece that runs past the end
                // of the header feeds the rest to the payload step.
                size_t n = p < s.want ? p : s.want;
                std::memcpy(s.where, msg.data() + pos, n);
                pos += n;
                p -= n;
                result = partial_advance(buf, n);
            }
        }
        EXPECT_EQ(result, static_cast<int>(msg.size()));
        EXPECT_EQ(to_hex(buf, msg.size()), to_hex(msg));
        EXPECT_EQ(partial_next(buf).want, kHeaderSize) << "ready for the next message";
    }
}

// A header failing the checks that check_header makes returns the same code and resets the
// progress, so the next call starts at buf.
TEST(ServicePartialReceive, BadHeadersAndStrayCounts) {
    struct row_t {
        const char* legend;
        std::string header;
        int result;
    };
    for (const row_t& r : std::vector<row_t>{{"wrong magic", "0B 0A 00 00 00 00 00 00 00 00 00 00", -2},
                                             {"type 81", "0A 0B 00 00 00 00 00 00 51 00 00 00", -1},
                                             {"length 1401", "0A 0B 00 00 00 00 00 00 00 00 79 05", -1}}) {
        SCOPED_TRACE(r.legend);
        uint8_t buf[kPartialBufferSize] = {0};
        std::vector<uint8_t> h = hex(r.header);
        std::memcpy(partial_next(buf).where, h.data(), h.size());
        EXPECT_EQ(partial_advance(buf, h.size()), r.result);
        EXPECT_EQ(partial_next(buf).where, buf) << "starts over";
    }
    // All-ones counts are out of range, and partial_next must still fall back to a fresh header
    // read at buf.
    uint8_t buf[kPartialBufferSize];
    std::memset(buf, 0xFF, sizeof buf);  // counts never set up
    partial_step_t s = partial_next(buf);
    EXPECT_EQ(s.where, buf);
    EXPECT_EQ(s.want, kHeaderSize);
}
