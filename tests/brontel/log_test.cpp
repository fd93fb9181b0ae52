/*
 * Tests the logger's line format and output routing. Lines take the form "[LEVEL] [module] text";
 * the cases show ERROR going to the error stream and WARN, INFO and DEBUG to the normal stream.
 * Further tests cover printf-style formatting, per-site summing of repeated lines against a pinned
 * clock, the error-code suffix, cutting long messages to the buffer size, swapping streams, and
 * the aborts on EMERG and on a failed BRONTEL_ASSERT. LogCapture points the logger at string
 * buffers and clears the repeat state when it is created.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "util/log.h"

namespace {

// A null module drops the bracketed module part.
TEST(BrontelLog, LineFormatAndStreamRouting) {
    struct Case {
        const char* legend;
        unsigned level;
        const char* module;
        const char* text;
        bool toErr;
        const char* line;
    };
    const Case cases[] = {
        {"info with module", LOG_INFO, "NET", "Connection lost", false, "[INFO] [NET] Connection lost\n"},
        {"debug", LOG_DEBUG, "BUF", "Uncollected pool", false, "[DEBUG] [BUF] Uncollected pool\n"},
        {"warn stays normal", LOG_WARN, "TB", "x", false, "[WARN] [TB] x\n"},
        {"error goes to err", LOG_ERROR, "COMP", "Failed to initialize BUF", true,
         "[ERROR] [COMP] Failed to initialize BUF\n"},
        {"no module", LOG_INFO, nullptr, "plain", false, "[INFO] plain\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        LogCapture cap;
        LOG_write(c.level, c.module, c.text);
        EXPECT_EQ(c.toErr ? cap.err() : cap.out(), c.line);
        EXPECT_EQ(c.toErr ? cap.out() : cap.err(), "");
    }
}

TEST(BrontelLog, PrintfFormats) {
    LogCapture cap;
    LOG_printf(LOG_WARN, "TB", "Unknown packet type (type=%u, len=%u)", 9u, 12u);
    EXPECT_EQ(cap.out(), "[WARN] [TB] Unknown packet type (type=9, len=12)\n");
}

namespace {
// A hand-set clock in milliseconds, so the test moves time forward exactly rather than waiting.
int64_t g_now_ms = 0;
int64_t pinned_clock() { return g_now_ms; }
}  // namespace

// A line a peer can make the library repeat: the first of each interval is
// written, the others are counted and their count written once the
// interval is over, at the next such line or at the flush.
TEST(BrontelLog, RepeatedLinesAreSummedPerInterval) {
    LOG_setRepeatClock(pinned_clock);
    // 60000 ms is the interval reported as "60 s" in the summary lines.
    LOG_setRepeatInterval(60000);
    g_now_ms = 1000000;
    // Each site is counted on its own, so the NET line is still written in the middle of the TB
    // flood.
    static LOG_site_t site, other;
    LogCapture cap;
    // Of the 100000 calls, the first is written and the other 99999 are counted.
    for (unsigned i = 0; i < 100000; ++i) LOG_repeated(&site, LOG_WARN, "TB", "Unknown packet type (type=%u)", i);
    LOG_repeated(&other, LOG_INFO, "NET", "Connection lost");
    EXPECT_EQ(cap.out(), "[WARN] [TB] Unknown packet type (type=0)\n[INFO] [NET] Connection lost\n");
    cap.clear();
    // 59999 ms later the interval is not yet over; the next millisecond ends it, and the following
    // line first writes the summary (using the unformatted format text) and then itself.
    g_now_ms += 59999;
    LOG_flushRepeated();
    EXPECT_EQ(cap.out(), "") << "the interval is not over";
    g_now_ms += 1;
    LOG_repeated(&site, LOG_WARN, "TB", "Unknown packet type (type=%u)", 7u);
    EXPECT_EQ(cap.out(), "[WARN] [TB] Unknown packet type (type=%u): 99999 more in the last 60 s\n"
                         "[WARN] [TB] Unknown packet type (type=7)\n");
    cap.clear();
    // The flood goes on for a while, then stops: the flush writes its count.
    g_now_ms += 30000;
    for (int i = 0; i < 5; ++i) LOG_repeated(&site, LOG_WARN, "TB", "Unknown packet type (type=%u)", 8u);
    g_now_ms += 30000;
    LOG_flushRepeated();
    LOG_flushRepeated();
    EXPECT_EQ(cap.out(), "[WARN] [TB] Unknown packet type (type=%u): 5 more in the last 60 s\n");
    LOG_setRepeatClock(nullptr);
}

// The suffix is the strerror text and the code in parentheses; LOG_errno takes the code from
// errno. An unknown code gives "Unknown error" followed by the code in parentheses.
TEST(BrontelLog, ErrorCodeVariants) {
    const std::string enomem = strerror(ENOMEM);
    {
        LogCapture cap;
        LOG_error(LOG_ERROR, ENOMEM, "BUF", "malloc failed: could not allocate static pool");
        EXPECT_EQ(cap.err(), "[ERROR] [BUF] malloc failed: could not allocate static pool: " + enomem +
                                 " (" + std::to_string(ENOMEM) + ")\n");
    }
    {
        LogCapture cap;
        errno = EAGAIN;
        LOG_errno(LOG_WARN, "COMP", "Could not create thread for component %s", "TB");
        EXPECT_EQ(cap.out(), "[WARN] [COMP] Could not create thread for component TB: " +
                                 std::string(strerror(EAGAIN)) + " (" + std::to_string(EAGAIN) + ")\n");
    }
    {
        LogCapture cap;
        LOG_error(LOG_WARN, 98765, "X", "odd");
        EXPECT_EQ(cap.out(), "[WARN] [X] odd: Unknown error (98765)\n");
    }
}

TEST(BrontelLog, LongMessageIsCut) {
    LogCapture cap;
    std::string big(3000, 'a');
    LOG_printf(LOG_INFO, nullptr, "%s", big.c_str());
    // The text is cut to LOG_BUFFER_SIZE - 1 characters, while the prefix and newline are still
    // added.
    EXPECT_EQ(cap.out(), "[INFO] " + std::string(LOG_BUFFER_SIZE - 1, 'a') + "\n");
}

TEST(BrontelLog, StreamsCanBeSwapped) {
    std::ostringstream a, b;
    LOG_setStreams(a, b);
    LOG_write(LOG_ERROR, "M", "e");
    LOG_write(LOG_WARN, "M", "w");
    // The console streams are restored before checking, so a failed expectation does not leave the
    // logger writing to the local streams.
    LOG_setStreams(std::cout, std::cerr);
    EXPECT_EQ(a.str(), "[WARN] [M] w\n");
    EXPECT_EQ(b.str(), "[ERROR] [M] e\n");
}

// The line must show up in the death output, so EMERG writes it before aborting.
TEST(BrontelLogDeathTest, EmergWritesFlushesAndAborts) {
    EXPECT_DEATH(LOG_write(LOG_EMERG, "Brontel", "No serial number configured"),
                 "\\[EMERG\\] \\[Brontel\\] No serial number configured");
}

TEST(BrontelLogDeathTest, FailedContractNamesTheExpression) {
    int state = 2;
    // The death message contains the failed expression as written.
    EXPECT_DEATH(BRONTEL_ASSERT(state == 0), "state == 0");
}

}  // namespace
