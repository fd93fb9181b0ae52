/*
 * Tests convert_beast_frame, which turns a decoded Beast frame into a modes_message_t, checking
 * downlink-format filtering, reception time, signal and timestamps. It also tests avr_line, which
 * writes a frame back as an AVR text line, and hide_beast_timestamp, which rewrites escaped Beast
 * bytes in place. A fake frame_clock_t reads the globals below, so host and program time are fixed
 * per test. The Convert fixture keeps one convert_state_t across calls, so a status frame or a
 * counter base set by one frame affects the frames after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "pipeline/beast_convert.h"
#include "pipeline/frame_hex.h"

namespace {

using frame_hex::hex;
using frame_hex::to_hex;

// The clock lambdas capture nothing and read these globals, so each test sets them before
// converting.
time_t g_host_seconds = 0;
struct timeval g_host_now = {0, 0};
struct timeval g_program_now = {0, 0};

frame_clock_t fake_clock() {
    frame_clock_t c;
    c.host_seconds = [] { return g_host_seconds; };
    c.host_now = [](struct timeval* tv) { *tv = g_host_now; };
    c.program_now = [](struct timeval* tv) { *tv = g_program_now; };
    return c;
}

// A decoded frame: timestamp (48 bits), signal, message bytes.
raw_frame_t frame(char type, uint64_t ts, uint8_t signal, const std::string& msg_hex) {
    // Layout of decoded: bytes 0-5 are the big-endian timestamp, byte 6 is the signal, and the
    // message follows. A 14-byte DF17 gives decoded_count 21.
    raw_frame_t f;
    f.clear();
    f.type = type;
    put_be48(f.decoded, ts);
    f.decoded[6] = signal;
    auto m = hex(msg_hex);
    for (size_t i = 0; i < m.size(); ++i) f.decoded[7 + i] = m[i];
    f.decoded_count = 7 + static_cast<int>(m.size());
    return f;
}

// Seconds of day sit above bit 30 and nanoseconds in the low 30 bits, which hold up to 1073741823,
// enough for 999999999.
uint64_t gps_ts(uint32_t sod, uint32_t ns) { return static_cast<uint64_t>(sod) << 30 | ns; }

const char* const kDf17 = "8D4840D6202CC371C32CE0576098";

class Convert : public ::testing::Test {
protected:
    void SetUp() override {
        // Host seconds are 100 s into a day. host_now is 3723.456789 s into the day, and
        // program_now gives the reception time.
        g_host_seconds = 86400 * 19000 + 100;
        g_host_now = {86400 * 19000 + 3723, 456789};
        g_program_now = {1700000000, 123};
    }
    // The fixture's state is passed on every call, so it persists between frames within one test.
    int convert(raw_frame_t& f) { return convert_beast_frame(f, st, fake_clock(), &m); }
    convert_state_t st;
    modes_message_t m;
};

}  // namespace

// Result 0 keeps a message and 1 drops it. frame_after is the frame's own message bytes after
// conversion, or null where they are not checked.
TEST_F(Convert, DownlinkFormatRulesThroughTheConverter) {
    struct Row {
        const char* legend;
        char type;
        const char* msg;
        bool crc_check;
        int result;
        const char* data;        // message bytes after a keep
        const char* frame_after; // the frame's message bytes afterwards (re-output)
        uint32_t address;
    } rows[] = {
        {"DF20 parity becomes the address", '3', "A0000392835B1F1F2064854800D9", true, 0,
         "A0000392835B1F1F206485484B92", "A0000392835B1F1F206485484B92", 0x484B92},
        {"DF11 with interrogator code, check on", '2', "5D484FDEA248F5", true, 1, nullptr, "5D484FDEA248F5", 0},
        {"DF11 with interrogator code, check off", '2', "5D484FDEA248F5", false, 0, "5D484FDE000000",
         "5D484FDEA248F5", 0x484FDE},
        {"DF17 valid", '3', kDf17, true, 0, kDf17, kDf17, 0x4840D6},
        {"DF17 bad parity", '3', "8D4840D6202CC371C32CE0576099", true, 1, nullptr, nullptr, 0},
        {"short DF in a long Beast frame", '3', "5D484FDEA248F500000000000000", false, 1, nullptr, nullptr, 0},
        {"long DF cut short", '2', "8D4840D6202CC3", false, 1, nullptr, nullptr, 0},
        {"DF25 dropped", '3', "C8000000000000000000000000000000", false, 1, nullptr, nullptr, 0},
        {"Mode A/C yields nothing", '1', "2012", true, 1, nullptr, nullptr, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        // Each row starts from a fresh state, so crc_check and anything earlier rows stored cannot
        // carry over.
        st = convert_state_t();
        st.crc_check = r.crc_check;
        raw_frame_t f = frame(r.type, 0, 0, r.msg);
        EXPECT_EQ(convert(f), r.result);
        if (r.result == 0) {
            EXPECT_EQ(to_hex(m.data, m.modes_frame_length()), r.data);
            EXPECT_EQ(m.modes_address(), r.address);
        }
        if (r.frame_after) {
            EXPECT_EQ(to_hex(f.message(), f.message_length()), r.frame_after);
        }
    }
}

// Reception time comes from the program clock, not the frame's timestamp; the signal byte is
// copied.
TEST_F(Convert, ReceptionTimeAndSignal) {
    raw_frame_t f = frame('3', gps_ts(10, 0), 0xB0, kDf17);
    ASSERT_EQ(convert(f), 0);
    EXPECT_EQ(m.rx_sec, 1700000000);
    EXPECT_EQ(m.rx_usec, 123);
    EXPECT_EQ(m.signal, 0xB0);
}

TEST_F(Convert, CounterTimestampsRebaseWhenTheCounterGoesBack) {
    // 5000000 s worth of 12 MHz ticks.
    const uint64_t t0 = 5000000ull * 12000000ull;
    struct Step {
        const char* legend;
        uint64_t ticks;
        time_t host;
        uint32_t sod, nsec;
    } steps[] = {
        {"first frame sets the base", t0, 86400 * 19000 + 100, 100, 0},
        {"2 s and 6 ticks later", t0 + 2 * 12000000 + 6, 86400 * 19000 + 999, 102, 500},
        {"across the end of the day", t0 + 86300ull * 12000000, 0, 0, 0},
        {"counter went back: rebase on the host", t0 - 12000000, 86400 * 19000 + 200, 200, 0},
        {"a tick is 83.3 ns", t0 - 12000000 + 1, 0, 200, 83},
    };
    st.child_source = false;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.legend);
        // A host value of 0 leaves the host clock as it was.
        if (s.host) g_host_seconds = s.host;
        raw_frame_t f = frame('3', s.ticks, 0, kDf17);
        f.counter = true;
        ASSERT_EQ(convert(f), 0);
        EXPECT_EQ(m.ts_sod, s.sod);
        EXPECT_EQ(m.ts_nsec, s.nsec);
        EXPECT_EQ(m.ts_type, TS_TYPE_BEAST_12MHZ);
    }
    // The same tick value from a child source is typed as a child counter instead.
    st.child_source = true;
    raw_frame_t f = frame('3', t0, 0, kDf17);
    f.counter = true;
    ASSERT_EQ(convert(f), 0);
    EXPECT_EQ(m.ts_type, TS_TYPE_CHILD_12MHZ);
}

// With utc_offset 18 and no status seen, 50000 - 18 - 1 = 49981. Bit 7 alone drops only the extra
// second, giving 49982, and bit 3 uses the time as received. 5 - 19 + 86400 = 86386. 262143 - 3 ×
// 86400 = 2943, and 100000 - 19 - 86400 = 13581.
TEST_F(Convert, RadarcapeGpsTimeAndStatusBits) {
    struct Row {
        const char* legend;
        int status;  // -1: no status frame before, else its third message byte
        uint32_t sod, ns;
        int64_t utc_offset;
        uint32_t expect_sod, expect_ns;
    } rows[] = {
        {"no status seen: offset and one second off", -1, 50000, 250, 18, 49981, 250},
        {"status 0: both bits clear", 0x00, 50000, 250, 18, 49981, 250},
        {"bit 7 only: offset off", 0x80, 50000, 250, 18, 49982, 250},
        {"bit 3: used as received", 0x08, 50000, 250, 18, 50000, 250},
        {"bits 3 and 7", 0x88, 50000, 250, 18, 50000, 250},
        {"just after midnight goes to the previous day", -1, 5, 7, 18, 86386, 7},
        {"18-bit second past the day is reduced", 0x08, 262143, 0, 0, 262143 - 3 * 86400, 0},
        {"second past the day with an offset", -1, 100000, 0, 18, 100000 - 19 - 86400, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        st = convert_state_t();
        st.utc_offset = r.utc_offset;
        if (r.status >= 0) {
            char status[48];
            // Two zero bytes, the status as the third byte, then eleven zero bytes, sent as a type
            // '4' frame.
            std::snprintf(status, sizeof status, "0000%02X%s", r.status, "0000000000000000000000");
            raw_frame_t s = frame('4', 0, 0, status);
            EXPECT_EQ(convert(s), 1) << "status frames yield no message";
        }
        raw_frame_t f = frame('3', gps_ts(r.sod, r.ns), 0, kDf17);
        ASSERT_EQ(convert(f), 0);
        EXPECT_EQ(m.ts_type, TS_TYPE_GPS);
        EXPECT_EQ(m.ts_sod, r.expect_sod);
        EXPECT_EQ(m.ts_nsec, r.expect_ns);
    }
}

// A frame without a timestamp uses the host clock even when the counter flag is set: 3723 s and
// 456789 µs × 1000 ns.
TEST_F(Convert, HostClockForFramesWithoutTimestamp) {
    for (bool counter : {false, true}) {
        SCOPED_TRACE(counter ? "counter flag set too" : "plain");
        raw_frame_t f = frame('3', 12345, 0, kDf17);
        f.no_timestamp = true;
        f.counter = counter;
        ASSERT_EQ(convert(f), 0);
        EXPECT_EQ(m.ts_type, TS_TYPE_LOCAL);
        EXPECT_EQ(m.ts_sod, 3723u);
        EXPECT_EQ(m.ts_nsec, 456789000u);
    }
}

// Without a timestamp the line is '*', the message hex and ";\n". With one it is '@' followed by
// the 12 hex digits of the timestamp. The signal never appears.
TEST(AvrLine, RebuiltLines) {
    struct Row {
        const char* legend;
        bool no_ts;
        uint64_t ts;
        const char* msg;
        const char* line;
    } rows[] = {
        {"star", true, 0, kDf17, "*8D4840D6202CC371C32CE0576098;\n"},
        {"at with counter", false, 0x0102030405A6ull, "5D484FDEA248F5", "@0102030405A65D484FDEA248F5;\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        raw_frame_t f = frame('2', r.ts, 0x77, r.msg);
        f.no_timestamp = r.no_ts;
        char buf[64];
        int n = avr_line(f, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), r.line);
        // avr_line returns the length written, or 0 when the line does not fit in the buffer.
        EXPECT_EQ(avr_line(f, buf, 10), 0) << "a line that does not fit is not written";
    }
}

TEST(AvrLine, CarriesTheAddressOfAddressParityReplies) {
    // DF4 whose parity field is parity XOR 3C6585.
    uint8_t df4[7] = {0x20, 0x00, 0x17, 0x30};
    // Bytes 4-6 receive the parity field.
    put_be24(df4 + 4, modes_parity(df4, 4) ^ 0x3C6585);
    raw_frame_t f = frame('2', 0, 0, to_hex(df4, 7));
    f.no_timestamp = true;
    convert_state_t st;
    modes_message_t m;
    ASSERT_EQ(convert_beast_frame(f, st, fake_clock(), &m), 0);
    char buf[64];
    int n = avr_line(f, buf, sizeof buf);
    // After conversion the line carries 3C6585 in place of the parity field, so the frame's
    // message was rewritten with the recovered address.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "*200017303C6585;\n");
}

// After the 1A and type bytes, the first three timestamp bytes stay, the last three become 0, and
// the signal becomes rnd. A rnd of 0x1A, the Beast escape byte, is written as E5 instead. Escaped
// 1A1A pairs count as one byte and are left as they are, both among the timestamp bytes and as the
// signal.
TEST(HideTimestamp, FineTimestampBlankedAndSignalRandomised) {
    struct Row {
        const char* legend;
        const char* in;
        uint8_t rnd;
        const char* out;
    } rows[] = {
        {"plain", "1A33" "010203040506" "B0" "8D", 0x42, "1A33" "010203000000" "42" "8D"},
        {"random 0x1A becomes E5", "1A32" "010203040506" "B0" "5D", 0x1A, "1A32" "010203000000" "E5" "5D"},
        {"escaped bytes stay", "1A32" "1A1A02031A1A0506" "B0" "5D", 0x42, "1A32" "1A1A02031A1A0000" "42" "5D"},
        {"escaped signal stays", "1A32" "010203040506" "1A1A" "5D", 0x42, "1A32" "010203000000" "1A1A" "5D"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.legend);
        auto v = hex(r.in);
        hide_beast_timestamp(v.data(), static_cast<int>(v.size()), r.rnd);
        EXPECT_EQ(to_hex(v.data(), static_cast<int>(v.size())), r.out);
    }
}
