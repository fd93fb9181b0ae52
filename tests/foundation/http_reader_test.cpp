// The reply half of the HTTP client over a socket pair: status line,
// headers and body framing, with the server's bytes written up front.
#include "foundation/http_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <utility>
#include <vector>

#include "fakes/stream_pair.h"

namespace {

using nPP::cHTTPReader;
using lines_t = reader_lines_t;

// Status line of a successful reply, prefixed to most test replies.
const std::string kOk = "HTTP/1.1 200 OK\r\n";


// stream is declared before reader, so it is built first and reader_fd is valid when the reader is
// constructed. With close_peer false the peer stays open, so reads can time out or more bytes can
// be sent later.
struct Reply {
    explicit Reply(const std::string& bytes, bool close_peer = true) : stream(bytes, close_peer), reader(stream.reader_fd) {}
    StreamPair stream;
    cHTTPReader reader;
};

}  // namespace

// Each pair is a getline result and its text: 0 for a whole line, 2 for the end of the body, -1
// for a framing error. A Content-Length body's last line comes back as 0, then an empty 2. A
// chunked body returns its last text together with the 2.
TEST(HttpClientReply, BodyFramingTable) {
    struct Case {
        const char* legend;
        std::string reply;
        lines_t lines;  // getline results with length 64
    };
    const std::string chunk26(26, 'z');
    // "X-Long: " is 8 bytes, so the header fills exactly kLineSize bytes before its CR LF.
    const std::string long_header = "X-Long: " + std::string(cHTTPReader::kLineSize - 8, 'a') + "\r\n";
    // A size line of 2 with an extension of 100 bytes; the reader must skip past the extension and
    // still read the 2-byte chunk.
    const std::string long_size = "2;" + std::string(100, 'e') + "\r\n";
    const std::vector<Case> cases = {
        {"Content-Length 2: the line, then an empty line with end",
         kOk + "Content-Length: 2\r\n\r\nOK", {{0, "OK"}, {2, ""}}},
        {"Content-Length stops before further stream bytes",
         kOk + "Content-Length:    3\r\n\r\nA\nBtrailing junk", {{0, "A"}, {0, "B"}, {2, ""}}},
        {"Content-Length 0", kOk + "Content-Length: 0\r\n\r\nignored", {{2, ""}}},
        {"HTTP/1.0 is accepted", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK", {{0, "OK"}, {2, ""}}},
        {"chunked: the end of the body ends the line",
         kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n0\r\n\r\n", {{2, "OK"}}},
        {"unframed body up to the close", kOk + "Server: x\r\n\r\nA\r\nB\r\n", {{0, "A"}, {0, "B"}, {2, ""}}},
        {"lower-case Transfer-Encoding is ignored: raw stream",
         kOk + "transfer-encoding: chunked\r\n\r\n2\r\nOK\r\n0\r\n\r\n",
         {{0, "2"}, {0, "OK"}, {0, "0"}, {0, ""}, {2, ""}}},
        {"Transfer-Encoding needs one separator before the value",
         kOk + "Transfer-Encoding:chunked\r\n\r\n2\r\nOK\r\n", {{0, "2"}, {0, "OK"}, {2, ""}}},
        {"Transfer-Encoding without a value", kOk + "Transfer-Encoding:\r\n\r\nraw", {{2, "raw"}}},
        {"chunk size with an extension", kOk + "Transfer-Encoding: chunked\r\n\r\n1a;name=v\r\n" + chunk26 + "\r\n0\r\n\r\n",
         {{2, chunk26}}},
        {"upper-case hexadecimal and blanks before the size",
         kOk + "Transfer-Encoding: chunked\r\n\r\n  1A\r\n" + chunk26 + "\r\n0\r\n\r\n", {{2, chunk26}}},
        {"a line spans chunks", kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\ncd\n\r\n1\r\ne\r\n0\r\n\r\n",
         {{0, "abcd"}, {2, "e"}}},
        {"last chunk with an extension is malformed",
         kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n0;x\r\n\r\n", {{-1, "OK"}}},
        {"chunk data not followed by LF", kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nOKxx0\r\n\r\n", {{-1, "OK"}}},
        {"zero-size chunk line that is not the last-chunk marker",
         kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n00\r\n\r\n", {{-1, "OK"}}},
        {"close inside a chunk is a truncated body", kOk + "Transfer-Encoding: chunked\r\n\r\n9\r\nOK", {{-1, "OK"}}},
        {"close before the Content-Length is reached", kOk + "Content-Length: 9\r\n\r\nOK", {{-1, "OK"}}},
        {"chunked framing wins over Content-Length",
         kOk + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", {{2, "abc"}}},
        {"a header line of the full line size does not end the head",
         kOk + long_header + "Content-Length: 2\r\n\r\nOK", {{0, "OK"}, {2, ""}}},
        {"an overlong chunk-size line is skipped to its end",
         kOk + "Transfer-Encoding: chunked\r\n\r\n" + long_size + "OK\r\n0\r\n\r\n", {{2, "OK"}}},
        {"blanks after the Content-Length", kOk + "Content-Length: 2 \t\r\n\r\nOK", {{0, "OK"}, {2, ""}}},
        {"empty chunked body", kOk + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {{2, ""}}},
    };
    // Each case gets its own socket pair and reader, holding the whole reply with the peer closed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        Reply r(c.reply);
        // read_response returns 0 once the status line and headers are taken and the body framing
        // is set up.
        ASSERT_EQ(r.reader.read_response(), 0);
        EXPECT_EQ(read_lines(r.reader, 64), c.lines);
    }
}

// Results are -1 for a refused head and 2 for a close inside the headers; message is the exact
// standard-error output, or nothing.
TEST(HttpClientReply, HeadFailures) {
    struct Case {
        const char* legend;
        std::string reply;
        int result;
        const char* message;  // on standard error, or NULL for none
    };
    const std::string big_size = "100000000";  // 2^32: does not fit the chunk counter
    // In logged lines each control or non-UTF-8 byte becomes one '?', and the two-byte UTF-8 form
    // of U+009B also becomes a single '?'.
    const std::vector<Case> cases = {
        {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", -1, "[e]HTTP Response: [HTTP/1.1 404 Not Found]\n"},
        {"redirect", "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\n\r\n", -1,
         "[e]HTTP Response: [HTTP/1.1 301 Moved Permanently]\n"},
        {"reason text in other letter case", "HTTP/1.1 200 ok\r\n\r\n", -1, "[e]HTTP Response: [HTTP/1.1 200 ok]\n"},
        {"trailing blank on the status line", "HTTP/1.1 200 OK \r\n\r\n", -1, "[e]HTTP Response: [HTTP/1.1 200 OK ]\n"},
        {"status line cut by the close", "HTTP/1.1 200 OK", -1, "[e]HTTP Response: [HTTP/1.1 200 OK]\n"},
        {"nothing at all", "", -1, "[e]HTTP Response: []\n"},
        {"a status line holding escapes, a bell, U+009B and bytes that are not UTF-8: one line of text",
         "HTTP/1.1 200 \x1b]0;x\x07\x1b[2J\xC2\x9B" "31m\xFF\r\n\r\n", -1,
         "[e]HTTP Response: [HTTP/1.1 200 ?]0;x??[2J?31m?]\n"},
        {"a Content-Length line holding an escape", kOk + "Content-Length: 1\x1b[2J\r\n\r\n", -1,
         "[e]HTTP Content-Length: [Content-Length: 1?[2J]\n"},
        {"close inside the headers", kOk + "Content-Length: 2\r\n", 2, nullptr},
        {"first chunk size 0 with an extension", kOk + "Transfer-Encoding: chunked\r\n\r\n0;x\r\n", -1, nullptr},
        {"first chunk size unreadable", kOk + "Transfer-Encoding: chunked\r\n\r\n", -1, nullptr},
        {"first chunk size not a number", kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", -1, nullptr},
        {"chunk size beyond an int", kOk + "Transfer-Encoding: chunked\r\n\r\n" + big_size + "\r\n", -1, nullptr},
        // A length that cannot be read leaves no way to tell a whole body
        // from a cut one.
        {"negative Content-Length", kOk + "Content-Length: -5\r\n\r\nall\n", -1,
         "[e]HTTP Content-Length: [Content-Length: -5]\n"},
        {"Content-Length not a number", kOk + "Content-Length: many\r\n\r\nall\n", -1,
         "[e]HTTP Content-Length: [Content-Length: many]\n"},
        {"Content-Length with a tail", kOk + "Content-Length: 12abc\r\n\r\nall\n", -1,
         "[e]HTTP Content-Length: [Content-Length: 12abc]\n"},
        {"empty Content-Length", kOk + "Content-Length:\r\n\r\nall\n", -1, "[e]HTTP Content-Length: [Content-Length:]\n"},
        {"Content-Length one past an int", kOk + "Content-Length: 2147483648\r\n\r\n", -1,
         "[e]HTTP Content-Length: [Content-Length: 2147483648]\n"},
        {"Content-Length far past an int", kOk + "Content-Length: 99999999999999999999\r\n\r\n", -1,
         "[e]HTTP Content-Length: [Content-Length: 99999999999999999999]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        Reply r(c.reply);
        // Captured around read_response only, so just its own messages are compared.
        testing::internal::CaptureStderr();
        int res = r.reader.read_response();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(res, c.result);
        EXPECT_EQ(err, c.message ? c.message : "");
    }
}

TEST(HttpClientRequestHead, LinesAreBoundedAndCannotBeSplit) {
    struct Case {
        const char* legend;
        std::string path;
        cHTTPReader::headers_t headers;
        int result;
        std::string wire;     // what the peer receives
        std::string message;  // on standard error
    };
    // "GET " + path + " HTTP/1.1\r\n" is 15 bytes besides the path; the
    // line and its terminator must fit 1024 bytes.
    const std::string longest = "/" + std::string(cHTTPReader::kLineSize - 17, 'p');
    // Both longest cases come to kLineSize - 1 bytes on the wire: 15 + (kLineSize - 16) for the
    // request line and 3 + (kLineSize - 6) + 2 for the header.
    const std::string value_max(cHTTPReader::kLineSize - 6, 'v');  // "X: " + value + CR LF
    const std::string method_refused = "[e]Could not send request method, errno: 22\n";
    const std::string header_refused = "[e]Could not send request header, errno: 22\n";
    // A refused path means nothing is sent. A refused header comes after the request line was
    // already written, so that line alone reaches the peer.
    const std::vector<Case> cases = {
        {"plain", "/a?key=k", {{"Host", "h"}}, 1, "GET /a?key=k HTTP/1.1\r\nHost: h\r\n\r\n", ""},
        {"the longest request line", longest, {}, 1, "GET " + longest + " HTTP/1.1\r\n\r\n", ""},
        {"one byte longer", longest + "p", {}, 0, "", method_refused},
        {"CR LF in the path", "/a?key=k\r\nX-Evil: 1", {}, 0, "", method_refused},
        {"LF alone in the path", "/a\nb", {}, 0, "", method_refused},
        {"blank in the path", "/a HTTP/1.0\r\n", {}, 0, "", method_refused},
        {"blank alone in the path", "/a b", {}, 0, "", method_refused},
        {"blanks in a header value", "/", {{"User-Agent", "a b c"}}, 1,
         "GET / HTTP/1.1\r\nUser-Agent: a b c\r\n\r\n", ""},
        {"the longest header line", "/", {{"X", value_max}}, 1, "GET / HTTP/1.1\r\nX: " + value_max + "\r\n\r\n", ""},
        {"one byte longer header", "/", {{"X", value_max + "v"}}, 0, "GET / HTTP/1.1\r\n", header_refused},
        {"CR LF in a header value", "/", {{"Host", "h\r\nX-Evil: 1"}}, 0, "GET / HTTP/1.1\r\n", header_refused},
        {"LF in a header name", "/", {{"X\nY", "1"}}, 0, "GET / HTTP/1.1\r\n", header_refused},
        {"colon in a header name", "/", {{"X: Y", "1"}}, 0, "GET / HTTP/1.1\r\n", header_refused},
        {"NUL in a header value", "/", {{"X", std::string("a\0b", 3)}}, 0, "GET / HTTP/1.1\r\n", header_refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // No reply bytes and the peer kept open: only the sending half is tested.
        StreamPair stream("", false);
        cHTTPReader reader(stream.reader_fd);
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader.send_request("GET", c.path.c_str(), c.headers), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        char buf[4096];
        // MSG_DONTWAIT keeps an empty wire from blocking; a -1 result counts as no bytes received.
        ssize_t n = recv(stream.peer, buf, sizeof buf, MSG_DONTWAIT);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.wire);
    }
}

TEST(HttpClientReply, SilentServerTimesOutOnTheStatusLine) {
    // The peer stays open and sends nothing, so the status-line read can only end by the timeout
    // set next.
    Reply r("", false);
    r.reader.set_timeout(0, 20000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.reader.read_response(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[e]HTTP Response: []\n");
}

// result is 0 when the buffer filled with body left over, 2 when the body ended, and -1 for length
// 0.
TEST(HttpClientReply, ReadBody) {
    struct Case {
        const char* legend;
        std::string reply;
        int length;
        int result;
        std::string text;
    };
    const std::string hundred(100, 'h');
    const std::vector<Case> cases = {
        {"8191 bytes asked of a 100-byte body", kOk + "Content-Length: 100\r\n\r\n" + hundred, 8191, 2, hundred},
        {"exactly the body", kOk + "Content-Length: 5\r\n\r\nabcde", 5, 0, "abcde"},
        {"part of a chunked body", kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n", 3, 0, "abc"},
        {"whole chunked body", kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n", 99, 2, "abcd"},
        {"unframed body keeps CR and LF", kOk + "\r\na\r\nb\n", 99, 2, "a\r\nb\n"},
        {"length 0 only terminates", kOk + "Content-Length: 5\r\n\r\nabcde", 0, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        Reply r(c.reply);
        ASSERT_EQ(r.reader.read_response(), 0);
        // One byte more than length, filled with 'X', so the std::string below only matches if
        // read_body ends the text with a NUL.
        std::vector<char> buf(static_cast<size_t>(c.length) + 1, 'X');
        EXPECT_EQ(r.reader.read_body(buf.data(), c.length), c.result);
        EXPECT_EQ(std::string(buf.data()), c.text);
    }
}

TEST(HttpClientReply, BodyResumesAfterATimeOut) {
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
        Reply r(kOk + (chunked ? "Transfer-Encoding: chunked\r\n\r\n6\r\nabc" : "Content-Length: 6\r\n\r\nabc"), false);
        ASSERT_EQ(r.reader.read_response(), 0);
        r.reader.set_timeout(0, 20000);
        char buf[16];
        // The 6-byte body has sent only "abc" when the timeout hits, so read_body returns 1 with
        // that part.
        EXPECT_EQ(r.reader.read_body(buf, 10), 1);
        EXPECT_STREQ(buf, "abc");
        // The rest of the body, plus the last-chunk marker in chunked mode; the next read finishes
        // it with 2.
        r.stream.send(chunked ? "def\r\n0\r\n\r\n" : "def");
        EXPECT_EQ(r.reader.read_body(buf, 10), 2);
        EXPECT_STREQ(buf, "def");
    }
}

TEST(HttpClientReply, FramingFieldsAfterTheHead) {
    Reply plain(kOk + "Content-Length: 42\r\n\r\n");
    ASSERT_EQ(plain.reader.read_response(), 0);
    EXPECT_EQ(plain.reader.length_known, 1);
    EXPECT_EQ(plain.reader.chunked, 0);
    EXPECT_EQ(plain.reader.body_left, 42);
    // For a Content-Length body, chunk_left starts equal to body_left.
    EXPECT_EQ(plain.reader.chunk_left, 42);

    Reply chunked(kOk + "Transfer-Encoding: chunked\r\n\r\n1a\r\n");
    ASSERT_EQ(chunked.reader.read_response(), 0);
    EXPECT_EQ(chunked.reader.chunked, 1);
    EXPECT_EQ(chunked.reader.length_known, 0);
    // read_response already read the first chunk-size line: hexadecimal 1a is 26.
    EXPECT_EQ(chunked.reader.chunk_left, 26);

    // 2147483647 is the largest int and is accepted; HeadFailures shows that 2147483648 is
    // refused.
    Reply largest(kOk + "Content-Length: 2147483647\r\n\r\n");
    ASSERT_EQ(largest.reader.read_response(), 0);
    EXPECT_EQ(largest.reader.body_left, 2147483647);
}

TEST(HttpClientReply, RawReadIgnoresTheFraming) {
    Reply r(kOk + "Transfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n0\r\n\r\n");
    ASSERT_EQ(r.reader.read_response(), 0);
    char buf[32];
    int count = 0;
    EXPECT_EQ(r.reader.read(buf, sizeof buf, &count), 0);
    // The first size line "2\r\n" was consumed by read_response, so the raw read starts at the
    // chunk data and returns the rest unparsed.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(count)), "OK\r\n0\r\n\r\n");
}

TEST(HttpClientReply, GetlineLengthZeroAndPieces) {
    Reply r(kOk + "Content-Length: 21\r\n\r\nabcdefghijklmnopqrst\n");
    ASSERT_EQ(r.reader.read_response(), 0);
    char buf[4] = {'x', 0, 0, 0};
    // A length of 0 gives -1 but still writes an empty string into the buffer.
    EXPECT_EQ(r.reader.getline(buf, 0), -1);
    EXPECT_EQ(buf[0], 0);
    // 20 letters and an LF cut into pieces of at most 8: 8, 8 and 4, then the end of the 21-byte
    // body.
    EXPECT_EQ(read_lines(r.reader, 8), (lines_t{{0, "abcdefgh"}, {0, "ijklmnop"}, {0, "qrst"}, {2, ""}}));
}

TEST(HttpClientRequest, MissingHostOrPathFailsWithoutLeakingTheSocket) {
    struct Case {
        const char* legend;
        const char* host;
        const char* path;
    };
    const Case cases[] = {{"no host", nullptr, "/"}, {"no path", "127.0.0.1", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        cHTTPReader reader;
        // A default-built reader already holds a descriptor, kept here to check afterwards that it
        // was closed.
        int fd = reader.fd;
        ASSERT_GE(fd, 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader.request(c.host, c.path, nullptr, nullptr, 0, 80, 1), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("[e]Could not connect to ", 0), 0u) << err;
        EXPECT_EQ(reader.fd, -1);
        // F_GETFD failing shows the descriptor was closed, not only forgotten when fd was set to
        // -1.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }
}
