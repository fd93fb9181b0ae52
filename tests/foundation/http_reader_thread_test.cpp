// Whole HTTP exchanges against the stand-in server: what goes on the wire,
// connect failures, the bounds that a stalling server meets, and the URL
// fetch helper on top.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http_server.h"
#include "fakes/stalling_peer.h"
#include "support/test_support.h"
#include "foundation/http_reader.h"
#include "foundation/util.h"

namespace {

using nPP::cHTTPReader;

// A complete 200 reply whose Content-Length of 2 matches its two-byte body, so a request reads the
// whole head and getline then yields "OK".
const std::string kReplyOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";

// A port on which nothing listens: bound, never listening, so connects are
// refused and no other test can take it meanwhile.
struct ClosedPort {
    // bind_loopback_tcp fills port with the bound port; the destructor closes fd, so the port
    // stays taken exactly as long as the object lives.
    ClosedPort() { fd = testing_support::bind_loopback_tcp(&port); }
    ~ClosedPort() { close(fd); }
    int fd;
    uint16_t port;
};

// Measured on steady_clock so a wall-clock change during a test cannot shorten or stretch the
// interval; the result is in fractional seconds, compared with bounds such as 0.35 and 3.0.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A head that a server trickles lasts this long; the bounds under test end
// an exchange long before.
const std::string kPaddedHead = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(60, 'p') + "\r\n\r\n";

}  // namespace

TEST(HttpClientRequest, RequestHeadsOnTheWire) {
    struct Case {
        const char* legend;
        const char* post;
        int post_length;
        cHTTPReader::headers_t headers;
        std::string expected;
    };
    // The expected strings pin the exact bytes: headers follow the request line sorted byte-wise,
    // so upper-case names precede "a-lower", and Connection and Host always come from the reader
    // rather than the caller. Content-Length appears whenever a POST body pointer is given, even
    // of length 0, and never for GET.
    const std::vector<Case> cases = {
        {"GET: no Content-Length", nullptr, 0, {},
         "GET /a/b?c=1 HTTP/1.1\r\nConnection: close\r\nHost: feed.example\r\n\r\n"},
        {"POST of 10 bytes", "0123456789", 10, {},
         "POST /a/b?c=1 HTTP/1.1\r\nConnection: close\r\nContent-Length: 10\r\nHost: feed.example\r\n\r\n0123456789"},
        {"POST of length 0 sends the head alone", "", 0, {},
         "POST /a/b?c=1 HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\nHost: feed.example\r\n\r\n"},
        {"caller headers in byte order; the fixed three replace the caller's",
         nullptr,
         0,
         {{"X-Key", "k"}, {"Accept", "*/*"}, {"Host", "other"}, {"Connection", "keep-alive"}, {"a-lower", "1"}},
         "GET /a/b?c=1 HTTP/1.1\r\nAccept: */*\r\nConnection: close\r\nHost: feed.example\r\nX-Key: k\r\n"
         "a-lower: 1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        FakeHttpServer server(kReplyOk);
        cHTTPReader reader;
        // The first argument becomes the Host header while the third is the address actually
        // dialled, which is why the server on loopback sees "Host: feed.example".
        ASSERT_EQ(reader.request("feed.example", "/a/b?c=1", "127.0.0.1", c.post, c.post_length, server.port(), 5,
                                 c.headers),
                  0);
        char line[16];
        // request has already consumed the status line and headers, so the first line getline
        // returns is the body "OK".
        EXPECT_EQ(reader.getline(line, 15), 0);
        EXPECT_STREQ(line, "OK");
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0], c.expected);
    }
}

TEST(HttpClientRequest, ConnectsToTheHostWithoutAConnectHost) {
    FakeHttpServer server(kReplyOk);
    cHTTPReader reader;
    // With a null connect host the reader dials the host argument itself, here a literal loopback
    // address; a time-out of 0 still lets the connect succeed.
    ASSERT_EQ(reader.request("127.0.0.1", "/", nullptr, nullptr, 0, server.port(), 0), 0);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET / HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST(HttpClientRequest, LargePostArrivesWhole) {
    std::string post(300000, 'p');
    // Every seventh byte becomes a letter that depends on its offset, so a dropped, repeated or
    // reordered piece of the 300000 bytes shows as a mismatch instead of hiding in a run of 'p'.
    for (size_t i = 0; i < post.size(); i += 7) post[i] = static_cast<char>('a' + i % 26);
    FakeHttpServer server(kReplyOk);
    cHTTPReader reader;
    ASSERT_EQ(reader.request("h", "/up", "127.0.0.1", post.data(), static_cast<int>(post.size()), server.port(), 5), 0);
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string got = server.requests()[0];
    ASSERT_GE(got.size(), post.size());
    // The head precedes the body on the wire, so the body must equal the last post.size() bytes of
    // what arrived.
    EXPECT_EQ(got.substr(got.size() - post.size()), post);
}

TEST(HttpClientRequest, RefusedConnectLeavesNoSocket) {
    ClosedPort closed;
    for (int timeout : {0, 2}) {
        SCOPED_TRACE(timeout);
        cHTTPReader reader;
        // A fresh reader already holds a socket; the refused connect must close it and leave fd at
        // -1.
        ASSERT_GE(reader.fd, 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader.request("h", "/", "127.0.0.1", nullptr, 0, closed.port, timeout), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(reader.fd, -1);
        // rfind with position 0 tests for a prefix; the errno value that follows is not checked.
        EXPECT_EQ(err.rfind("[e]Could not connect to 127.0.0.1, errno: ", 0), 0u) << err;
        // A second request on the spent reader fails without connecting.
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader.request("h", "/", "127.0.0.1", nullptr, 0, closed.port, timeout), -1);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.rfind("[e]Socket is not valid, errno: ", 0), 0u) << err;
    }
}

TEST(HttpClientRequest, ServerThatSendsNothingTimesOut) {
    // The handler answers with an empty reply, so no status line ever arrives.
    FakeHttpServer server([](const std::string&) { return FakeHttpServer::reply_t{"", false}; });
    cHTTPReader reader;
    // A short read time-out makes the empty reply end the request quickly; the log then shows the
    // empty status line between brackets.
    reader.set_timeout(0, 100000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.request("h", "/", "127.0.0.1", nullptr, 0, server.port(), 5), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[e]HTTP Response: []\n");
}

TEST(HttpClientRequest, ErrorStatusFails) {
    FakeHttpServer server("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    cHTTPReader reader;
    testing::internal::CaptureStderr();
    // A 500 status makes request return -1, and the whole status line is logged.
    EXPECT_EQ(reader.request("h", "/", "127.0.0.1", nullptr, 0, server.port(), 5), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[e]HTTP Response: [HTTP/1.1 500 Internal Server Error]\n");
}

TEST(HttpGet, Table) {
    std::string big;
    for (int i = 0; i < 5000; ++i) big.push_back(static_cast<char>('A' + i % 23));
    std::string big_chunked;
    // Pieces of 1500 bytes cut the 5000 into 1500, 1500, 1500 and 500, sized in hex as "5dc",
    // "5dc", "5dc" and "1f4", followed by the zero chunk that ends the body.
    for (size_t off = 0; off < big.size(); off += 1500) {
        std::string piece = big.substr(off, 1500);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        big_chunked += std::string(size) + "\r\n" + piece + "\r\n";
    }
    big_chunked += "0\r\n\r\n";
    struct Case {
        const char* legend;
        const char* path;  // after http://127.0.0.1
        std::string reply;
        std::string body;
        std::string request_line;  // empty: the server is not asked
    };
    const std::vector<Case> cases = {
        {"path given", "/x/y.json", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n", "{\"a\":1}\n",
         "GET /x/y.json HTTP/1.1\r\n"},
        {"no path asks for /", "", "HTTP/1.1 200 OK\r\n\r\nhello", "hello", "GET / HTTP/1.1\r\n"},
        {"body over several pieces, Content-Length",
         "/big", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + big, big, "GET /big HTTP/1.1\r\n"},
        {"body over several pieces, chunked", "/big", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + big_chunked,
         big, "GET /big HTTP/1.1\r\n"},
        {"error status", "/missing", "HTTP/1.1 404 Not Found\r\n\r\n", "", "GET /missing HTTP/1.1\r\n"},
        {"body cut short by the close", "/cut", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\npartial", "",
         "GET /cut HTTP/1.1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        FakeHttpServer server(c.reply);
        testing::internal::CaptureStderr();
        // The URL carries no port, so the server's port is given separately; every failing case
        // must return an empty string.
        std::string body = util::http_get(std::string("http://127.0.0.1") + c.path, server.port());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(body, c.body);
        ASSERT_EQ(server.requests().size(), 1u);
        // Only the request line is checked, as a prefix; the Host search below checks the rest of
        // the head.
        EXPECT_EQ(server.requests()[0].rfind(c.request_line, 0), 0u) << server.requests()[0];
        EXPECT_NE(server.requests()[0].find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
    }
}

TEST(HttpGet, BodyPastTheCapIsAFailedFetch) {
    struct Case {
        const char* legend;
        size_t length;
        bool chunked;
        bool kept;
    } cases[] = {
        {"at the cap", 3000, false, true},
        {"one byte over", 3001, false, false},
        {"one byte over, chunked", 3001, true, false},
        {"far over, chunked", 200000, true, false},
    };
    util::http_get_options options;
    // With a cap of 3000 bytes a body of exactly 3000 is kept, while 3001 bytes, declared by
    // length or sent as one chunk, make the fetch return empty and log the overflow.
    options.max_body = 3000;
    options.connect_timeout_s = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::string body(c.length, 'b');
        char size[16];
        // The chunk size line is the length in hex: "bb9" for 3001 and "30d40" for 200000.
        std::snprintf(size, sizeof size, "%zx", c.length);
        FakeHttpServer server(c.chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                                              "\r\n" + body + "\r\n0\r\n\r\n"
                                        : FakeHttpServer::ok(body));
        testing::internal::CaptureStderr();
        const std::string got = util::http_get("http://127.0.0.1/doc", server.port(), options);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.kept ? body : "");
        if (!c.kept) {
            EXPECT_NE(err.find("[e]HTTP body of http://127.0.0.1/doc exceeds 3000 bytes"), std::string::npos);
        }
    }
}

TEST(HttpGet, OnlyPlainHttpUrlsConnect) {
    FakeHttpServer server(kReplyOk);
    for (const char* url : {"https://127.0.0.1/", "ftp://127.0.0.1/", "127.0.0.1/", "", "HTTP://127.0.0.1/"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(util::http_get(url, server.port()), "");
    }
    // connections() staying 0 shows these URLs were turned away before any socket reached the
    // server.
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpGet, RefusedGivesEmpty) {
    ClosedPort closed;
    testing::internal::CaptureStderr();
    EXPECT_EQ(util::http_get("http://127.0.0.1/x", closed.port), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[e]Could not connect to 127.0.0.1"), std::string::npos);
}

// Each read waits at most the reader's time-out, so a server that sends a
// byte now and then would hold the exchange for ever: the overall deadline
// ends it, wherever the server stalls.
TEST(HttpExchangeBounds, TrickledRepliesEndAtTheDeadline) {
    struct Case {
        const char* legend;
        std::function<void(StallingPeer::conn_t&)> script;
    };
    const std::vector<Case> cases = {
        {"status line and headers trickled",
         [](StallingPeer::conn_t& c) {
             // Each script first reads the whole request head; if that read fails the script sends
             // nothing.
             if (c.read_until("\r\n\r\n")) c.trickle(kPaddedHead, 100);
         }},
        {"body trickled after a whole head",
         [](StallingPeer::conn_t& c) {
             if (c.read_until("\r\n\r\n") && c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"))
                 c.trickle(std::string(100, 'b'), 100);
         }},
        {"chunked body trickled",
         [](StallingPeer::conn_t& c) {
             if (c.read_until("\r\n\r\n") && c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
                 c.trickle("64\r\n" + std::string(100, 'b'), 100);
         }},
    };
    util::http_get_options options;
    options.connect_timeout_s = 5;
    // 400 ms bounds the whole exchange, however often single bytes keep each read alive.
    options.deadline_ms = 400;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.legend);
        StallingPeer peer(k.script);
        ASSERT_TRUE(peer.ok());
        testing::internal::CaptureStderr();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(util::http_get("http://127.0.0.1/doc", peer.port(), options), "");
        const double took = seconds_since(t0);
        testing::internal::GetCapturedStderr();
        // The lower bound, 50 ms short of the deadline, shows the exchange lasted until the
        // deadline rather than failing early; the upper bound scales with slow_factor for slow
        // machines.
        EXPECT_GE(took, 0.35);
        EXPECT_LT(took, 3.0 * testing_support::slow_factor()) << "the trickle outlasted the deadline";
    }
}

// A server that stops reading a large POST: the request's sends wait for
// room within the deadline too.
TEST(HttpExchangeBounds, PostToAServerThatStopsReadingEndsAtTheDeadline) {
    StallingPeer peer(
        [](StallingPeer::conn_t& c) {
            // After the head the peer holds the connection without reading, so the 8 MiB body
            // (8388608 bytes) fills the socket buffers and the sends block.
            if (c.read_until("\r\n\r\n")) c.hold();
        },
        StallingPeer::tight());
    ASSERT_TRUE(peer.ok());
    const std::string post(8u << 20, 'p');
    cHTTPReader reader;
    reader.set_deadline_ms(400);
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.request("h", "/up", "127.0.0.1", post.data(), static_cast<int>(post.size()), peer.port(), 5),
              -1);
    const double took = seconds_since(t0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(took, 3.0 * testing_support::slow_factor());
    EXPECT_EQ(err.rfind("[e]Could not sent POST data to 127.0.0.1, errno: ", 0), 0u) << err;
}

// The stop is asked between the reads: a fetch that a caller is told to
// abandon ends within a second, however long its deadline.
TEST(HttpExchangeBounds, StopEndsAFetchWithinASecond) {
    std::atomic<bool> stop{false};
    auto peer = std::make_unique<StallingPeer>([](StallingPeer::conn_t& c) {
        // A 100000-byte body trickled in small steps lasts far longer than the test, so only the
        // stop can end the fetch in time.
        if (c.read_until("\r\n\r\n") && c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"))
            c.trickle(std::string(100000, 'b'), 50);
    });
    ASSERT_TRUE(peer->ok());
    util::http_get_options options;
    options.connect_timeout_s = 5;
    options.stop = [&stop] { return stop.load(); };
    std::atomic<bool> done{false};
    std::string body = "unset";
    const uint16_t port = peer->port();
    std::thread fetch([&] {
        body = util::http_get("http://127.0.0.1/doc", port, options);
        done = true;
    });
    // More than 50 bytes sent puts the fetch inside its body reads before the stop is raised; done
    // still being false shows it is running.
    EXPECT_TRUE(testing_support::wait_until([&] { return peer->sent() > 50; }));
    EXPECT_FALSE(done.load());
    const auto t0 = std::chrono::steady_clock::now();
    stop = true;
    EXPECT_TRUE(testing_support::wait_until([&] { return done.load(); }, std::chrono::milliseconds(2000)));
    const double took = seconds_since(t0);
    // Must come before join: if the fetch ignored the stop, closing the peer ends its reads so
    // join does not hang.
    peer.reset();  // frees a fetch that did not stop
    fetch.join();
    // An abandoned fetch returns an empty body, not the bytes read so far.
    EXPECT_EQ(body, "");
    EXPECT_LT(took, 2.0 * testing_support::slow_factor());
}
