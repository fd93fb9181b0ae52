/*
 * Tests cTcpReader over one end of a socket pair whose peer the test plays. The expectations fix
 * its result codes: 0 for a byte or a line, 1 for a time-out, 2 for end of stream, and -1 for a
 * zero length or a closed reader. Cases cover refills across buffers, late data after a time-out,
 * partial reads, lines split by length, a byte limit and release of the descriptor.
 */
#include "foundation/char_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fakes/stream_pair.h"

namespace {

using Stream = StreamPair;
using nPP::cTcpReader;


}  // namespace

TEST(TcpReader, ConstructionState) {
    Stream s("");
    cTcpReader r(s.reader_fd);
    EXPECT_EQ(r.avail, 0);
    EXPECT_EQ(r.pos, r.buffer);
    EXPECT_EQ(r.buffer[0], 0);
    EXPECT_EQ(r.timeout_sec, 5);
    EXPECT_EQ(r.timeout_usec, 0);
    EXPECT_EQ(r.limit, -1);
    EXPECT_EQ(r.fd, s.reader_fd);
}

TEST(TcpReader, GetCharAcrossRefillsThenEnd) {
    // More than one buffer, so bytes come from several refills.
    std::string data;
    // Because 7 is odd, i * 7 runs through all 256 byte values, NUL included, so no byte value may
    // be taken for an end marker.
    for (int i = 0; i < 3 * cTcpReader::kBufferSize + 17; ++i) data.push_back(static_cast<char>(i * 7));
    Stream s(data);
    cTcpReader r(s.reader_fd);
    std::string got;
    char c;
    int res;
    while ((res = r.get_char(&c)) == 0) got.push_back(c);
    EXPECT_EQ(res, 2);
    EXPECT_EQ(got, data);
    // Reaching the end leaves pos back at the buffer's start, and later calls keep returning 2.
    EXPECT_EQ(r.pos, r.buffer);
    EXPECT_EQ(r.get_char(&c), 2);
}

TEST(TcpReader, TimeOutWhenNothingArrivesThenReadsLateData) {
    // The peer stays open and silent, so only the 20 ms time-out can end the waits; data sent
    // afterwards is still read in full.
    Stream s("", false);
    cTcpReader r(s.reader_fd);
    EXPECT_EQ(r.set_timeout(0, 20000), 0);
    char c;
    EXPECT_EQ(r.get_char(&c), 1);
    char line[16];
    EXPECT_EQ(r.getline(line, 15), 1);
    s.send("x\n");
    EXPECT_EQ(r.getline(line, 15), 0);
    EXPECT_STREQ(line, "x");
}

TEST(TcpReader, ReadCounts) {
    struct Case {
        const char* legend;
        int length;
        int result;
        int count;
    };
    const Case cases[] = {
        {"shorter than the stream", 4, 0, 4},
        {"exactly the stream", 10, 0, 10},
        {"longer than the stream: what arrived, then end", 50, 0, 10},
        {"zero length", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        Stream s("0123456789");
        cTcpReader r(s.reader_fd);
        char buf[64] = {0};
        int count = -1;
        // Asking 50 of 10 bytes still returns 0, because end after some data counts as success;
        // only an empty read returns 2.
        EXPECT_EQ(r.read(buf, c.length, &count), c.result);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(count)), std::string("0123456789").substr(0, count));
    }
}

TEST(TcpReader, ReadTakesBufferedBytesFirstAndEndsWithTwo) {
    Stream s("abcdef");
    cTcpReader r(s.reader_fd);
    char c;
    // One refill takes all six bytes, so read() serves b, c, d from the buffer, then the last two
    // with 0, then nothing with 2.
    ASSERT_EQ(r.get_char(&c), 0);  // buffers all six
    char buf[8];
    int count = 0;
    EXPECT_EQ(r.read(buf, 3, &count), 0);
    EXPECT_EQ(std::string(buf, 3), "bcd");
    EXPECT_EQ(r.read(buf, 8, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::string(buf, 2), "ef");
    EXPECT_EQ(r.read(buf, 8, &count), 2);
    EXPECT_EQ(count, 0);
}

TEST(TcpReader, ReadReportsTimeOutWithWhatArrived) {
    Stream s("abc", false);
    cTcpReader r(s.reader_fd);
    r.set_timeout(0, 20000);
    char buf[8];
    int count = -1;
    // A time-out after partial data returns 1 but keeps the three bytes in count.
    EXPECT_EQ(r.read(buf, 8, &count), 1);
    EXPECT_EQ(count, 3);
}

TEST(TcpReader, GetlineTable) {
    struct Case {
        const char* legend;
        std::string stream;
        int length;
        std::vector<std::pair<int, std::string>> lines;
    };
    const std::vector<Case> cases = {
        {"CR LF and LF lines", "ab\r\ncd\n", 16, {{0, "ab"}, {0, "cd"}, {2, ""}}},
        {"every CR dropped", "a\rb\r\r\n", 16, {{0, "ab"}, {2, ""}}},
        {"last line without LF ends with the stream", "ab\nxyz", 16, {{0, "ab"}, {2, "xyz"}}},
        {"20 bytes with length 8", "abcdefghijklmnopqrst\n", 8, {{0, "abcdefgh"}, {0, "ijklmnop"}, {0, "qrst"}, {2, ""}}},
        {"line exactly the length: the LF comes as an empty line", "abcd\n", 4, {{0, "abcd"}, {0, ""}, {2, ""}}},
        {"empty lines", "\n\r\n", 4, {{0, ""}, {0, ""}, {2, ""}}},
        {"bytes above 127 are stored", "\xc3\xa9\xff\n", 8, {{0, "\xc3\xa9\xff"}, {2, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        Stream s(c.stream);
        cTcpReader r(s.reader_fd);
        EXPECT_EQ(read_lines(r, c.length), c.lines);
    }
}

TEST(TcpReader, GetlineLengthZero) {
    Stream s("abc\n");
    cTcpReader r(s.reader_fd);
    char buf[4] = {'x', 'x', 'x', 0};
    // Zero length is refused with -1, though the buffer is still emptied.
    EXPECT_EQ(r.getline(buf, 0), -1);
    EXPECT_EQ(buf[0], 0);
}

TEST(TcpReader, LimitEndsTheStreamAndLeavesTheRest) {
    Stream s("abcdef\nrest");
    cTcpReader r(s.reader_fd);
    // With a limit of 5 the reader acts as if the stream ended after abcde: limit falls to 0, and
    // getline, refill and read all give 2 while the rest stays unread.
    EXPECT_EQ(r.set_limit(5), 0);
    char line[16];
    EXPECT_EQ(r.getline(line, 15), 2);
    EXPECT_STREQ(line, "abcde");
    EXPECT_EQ(r.limit, 0);
    EXPECT_EQ(r.refill(), 2);
    char buf[4];
    int count = -1;
    EXPECT_EQ(r.read(buf, 4, &count), 2);
    EXPECT_EQ(count, 0);
    // Lifting the limit reads on where it stopped.
    r.set_limit(-1);
    EXPECT_EQ(r.getline(line, 15), 0);
    EXPECT_STREQ(line, "f");
}

TEST(TcpReader, CloseAndDestructorReleaseTheDescriptorOnce) {
    {
        Stream s("");
        int fd = s.reader_fd;
        {
            cTcpReader r(fd);
        }
        // The reader owns the descriptor, so its destructor closing it makes F_GETFD fail.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }
    Stream s("abc");
    cTcpReader r(s.reader_fd);
    EXPECT_EQ(r.close(), 0);
    EXPECT_EQ(r.fd, -1);
    EXPECT_EQ(fcntl(s.reader_fd, F_GETFD), -1);
    // Without a socket a read fails at once instead of waiting.
    char c;
    EXPECT_EQ(r.get_char(&c), -1);
    EXPECT_EQ(r.close(), 0);
}
