/*
 * Tests the TB control-packet reader, Beast escaping and the login messages. Each packet is a
 * 4-byte header, with type and total length as big-endian 16-bit numbers, followed by its payload.
 * feed pushes a stream through a 128-byte buffer in chunks, the way TB_process receives it, and
 * each case then checks the log, the SyncFilter option, df_mask and synced. The fixture registers
 * FILTER, applies the option defaults and runs FILTER_init, so every test starts from default
 * options; TearDown unregisters all components and options again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/beast.h"
#include "core/control_packets.h"
#include "core/login.h"
#include "core/relay.h"
#include "log_capture.h"
#include "radarcape/lib/filter.h"
#include "support/byte_join.h"
#include "util/cfg.h"
#include "util/comp.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The length is written as given and is not computed from the payload, so tests can build
// mismatched or impossible packets. It counts the header: packet(4, 6, {3, 2}) yields 00 04 00 06
// 03 02, where 6 = 4 + 2.
Bytes packet(unsigned type, unsigned len, const Bytes& payload) {
    const Bytes head = {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type),
                        static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    return testing_support::join({head, payload});
}

// Concatenation makes streams easy to build, such as a faulty packet followed by a good one.
Bytes operator+(const Bytes& a, const Bytes& b) { return testing_support::join({a, b}); }

// Feeds the stream the way the TB thread does: each chunk lands in the free
// part of the 128-byte buffer, then complete packets are handled.
void feed(const Bytes& stream, size_t chunk) {
    unsigned char buf[TB_BUFFER_SIZE];
    size_t n = 0;
    size_t pos = 0;
    while (pos < stream.size()) {
        // The amount taken is the smallest of the chunk size, what is left of the stream, and the
        // free room in the buffer. With chunk 3 a header is split across two calls, which checks
        // that partial packets are kept.
        size_t take = std::min({chunk, stream.size() - pos, sizeof buf - n});
        memcpy(buf + n, stream.data() + pos, take);
        pos += take;
        // TB_process handles every complete packet in the first n + take bytes and returns how
        // many bytes it keeps for the next round; the next chunk is appended behind them.
        n = TB_process(buf, n + take);
        // If the buffer stayed full, take would be zero and the loop would never end; the
        // assertion stops feed instead.
        ASSERT_LT(n, sizeof buf);
    }
}

class ControlPackets : public ::testing::Test {
protected:
    // FILTER_init runs after the defaults are applied, so df_mask and synced start from the
    // default option values.
    void SetUp() override {
        COMP_register(&FILTER_comp);
        CFG_applyDefaults();
        FILTER_init();
    }
    void TearDown() override {
        COMP_unregisterAll();
        CFG_unregisterAll();
    }
};

// Each case is fed whole (chunk 128), byte by byte, and in 3-byte chunks. Before each run both
// filters are switched on and synced is set, so an expected true means the packet left that
// setting alone.
TEST_F(ControlPackets, TableWholeAndSplit) {
    // A valid type-4 command, appended after faulty packets to show that the reader recovers and
    // handles the next packet.
    const Bytes filter = packet(4, 6, {0x03, 0x02});
    struct Case {
        const char* legend;
        Bytes stream;
        const char* log;
        bool syncFilter, extOnly, synced;
    };
    // Length 200 is beyond the 128-byte buffer and length 2 is shorter than the header, so both
    // reset the buffer. A 128-byte packet fills the buffer exactly when fed in one chunk.
    const Case cases[] = {
        {"filter command", filter,
         "[INFO] [TB] Setting sync filter: 0\n[INFO] [TB] Setting ext squitter only filter: 1\n", false, true, true},
        {"filter command enabling sync, clearing ext", packet(4, 6, {0x03, 0x01}),
         "[INFO] [TB] Setting sync filter: 1\n[INFO] [TB] Setting ext squitter only filter: 0\n", true, false, true},
        {"unsync flag only", packet(4, 6, {0x80, 0x00}), "", true, true, false},
        {"size mismatch, then a good packet", packet(4, 7, {0x03, 0x02, 0x00}) + filter,
         "[WARN] [TB] Packet of type 4 has a size mismatch (payload len=3), discarding\n"
         "[INFO] [TB] Setting sync filter: 0\n[INFO] [TB] Setting ext squitter only filter: 1\n",
         false, true, true},
        {"unknown type, then a good packet", packet(9, 12, Bytes(8, 0xee)) + filter,
         "[WARN] [TB] Unknown packet type (type=9, len=12)\n"
         "[INFO] [TB] Setting sync filter: 0\n[INFO] [TB] Setting ext squitter only filter: 1\n",
         false, true, true},
        {"empty type without handler", packet(0, 4, {}), "[WARN] [TB] Unknown packet type (type=0, len=4)\n",
         true, true, true},
        {"length 200 resets", packet(1, 200, {}),
         "[WARN] [TB] Wrong packet format (type=1, len=200), resetting buffer\n", true, true, true},
        {"length below the header resets", packet(4, 2, {}),
         "[WARN] [TB] Wrong packet format (type=4, len=2), resetting buffer\n", true, true, true},
        {"largest packet", packet(5, 128, Bytes(124, 1)), "[WARN] [TB] Unknown packet type (type=5, len=128)\n",
         true, true, true},
    };
    for (const Case& c : cases) {
        for (size_t chunk : {size_t(128), size_t(1), size_t(3)}) {
            SCOPED_TRACE(std::string(c.legend) + ", chunk " + std::to_string(chunk));
            FILTER_setSyncFilter(true);
            FILTER_setExtSquitterOnly(true);
            synced.store(true);
            LogCapture cap;
            feed(c.stream, chunk);
            EXPECT_EQ(cap.out(), c.log);
            EXPECT_EQ(*static_cast<bool*>(CFG_findOption("FILTER", "SyncFilter")->storage), c.syncFilter);
            // With ext-only on, df_mask holds only the extended-squitter bits; off, every DF bit
            // is set.
            EXPECT_EQ(df_mask.load(), c.extOnly ? FILTER_EXT_SQUITTER_MASK : 0xffffffffu);
            EXPECT_EQ(synced.load(), c.synced);
        }
    }
}

// A collector that floods control packets: each kind of line is written
// once, the rest only counted (the count comes once the interval is over).
TEST_F(ControlPackets, FloodOfPacketsWritesEachLineOnce) {
    Bytes stream;
    for (int i = 0; i < 2000; ++i) {
        stream = stream + packet(9, 5, {static_cast<unsigned char>(i)});
        stream = stream + packet(4, 7, {0x03, 0x02, 0x00});
        stream = stream + packet(4, 6, {0x03, 0x02});
    }
    // The final reset packet shows that a new kind of line is still written after the flood.
    stream = stream + packet(1, 200, {});
    LogCapture cap;
    feed(stream, 128);
    EXPECT_EQ(cap.out(),
              "[WARN] [TB] Unknown packet type (type=9, len=5)\n"
              "[WARN] [TB] Packet of type 4 has a size mismatch (payload len=3), discarding\n"
              "[INFO] [TB] Setting sync filter: 0\n[INFO] [TB] Setting ext squitter only filter: 1\n"
              "[WARN] [TB] Wrong packet format (type=1, len=200), resetting buffer\n");
}

void handler(const unsigned char*, size_t) {}

// TB_register takes the type, the payload length the handler expects, and the handler.
TEST_F(ControlPackets, RegisterAndUnregister) {
    TB_register(9, 1, handler);  // beyond the table: ignored
    TB_unregister(9);
    TB_register(2, 1, handler);
    LogCapture cap;
    // A 1-byte payload matches the registered length and reaches the no-op handler without a log
    // line; the 2-byte payload is discarded as a mismatch.
    feed(packet(2, 5, {0}) + packet(2, 6, {0, 0}), 128);
    EXPECT_EQ(cap.out(), "[WARN] [TB] Packet of type 2 has a size mismatch (payload len=2), discarding\n");
    TB_unregister(2);
}

using ControlPacketsDeathTest = ControlPackets;

// Type 4 already has the filter-command handler, so registering it again fails; type 3 has none,
// so unregistering it fails. Each death runs in a child process and leaves this process's table
// untouched.
TEST_F(ControlPacketsDeathTest, Contracts) {
    EXPECT_DEATH(TB_register(4, 2, handler), "!processor->fn");
    EXPECT_DEATH(TB_unregister(3), "processor->fn");
}

// BEAST_escape writes each 0x1a twice and returns the output length; the longest case needs 6 of
// the 16 bytes.
TEST(BeastEscape, DoublesEvery1a) {
    struct Case {
        const char* legend;
        Bytes in, out;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"plain", {1, 2, 3}, {1, 2, 3}},
        {"one", {0x1a}, {0x1a, 0x1a}},
        {"two in a row", {5, 0x1a, 0x1a, 6}, {5, 0x1a, 0x1a, 0x1a, 0x1a, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        unsigned char out[16];
        size_t n = BEAST_escape(out, c.in.data(), c.in.size());
        EXPECT_EQ(Bytes(out, out + n), c.out);
    }
}

TEST(LoginMessages, PositionIsBigEndianDoublesEscaped) {
    // 50 bytes covers the worst case: 2 lead bytes plus 24 double bytes, each of them possibly
    // doubled, gives 2 + 48 = 50.
    unsigned char msg[50];
    size_t n = LOGIN_positionMessage(msg, 1.0, -2.0, 0.0);
    // 1.0 = 3ff0..., -2.0 = c000..., 0.0 = all zero; no 0x1a inside.
    Bytes want = {0x1a, '7', 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0xc0, 0, 0, 0, 0, 0, 0, 0,
                  0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(msg, msg + n), want);
    // 6.5 = 401a000000000000: the 0x1a is doubled.
    n = LOGIN_positionMessage(msg, 6.5, 0, 0);
    // Unescaped, the message is 2 + 3 × 8 = 26 bytes; the single doubled 0x1a inside 6.5 makes it
    // 27.
    EXPECT_EQ(n, 27u);
    EXPECT_EQ(Bytes(msg + 2, msg + 5), (Bytes{0x40, 0x1a, 0x1a}));
}

// A 41-character name is rejected with a warning and no name is sent.
TEST(LoginUser, NameLimits) {
    LogCapture cap;
    LOGIN_setUsername(std::string(41, 'x').c_str());
    EXPECT_EQ(cap.out(), "[WARN] [LOGIN] Username '" + std::string(41, 'x') + "' is too long, not sending any\n");
    LOGIN_setUsername(nullptr);
    LOGIN_resetForTest();
}

}  // namespace
