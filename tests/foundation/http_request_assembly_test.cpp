/*
 * Tests request intake on the server side: http_body_framing judges a head's Content-Length and
 * Transfer-Encoding, and http_request_assembly is driven the way a listener and its workers drive
 * it. The feed helper copies bytes into the space the assembly offers and reports them with
 * received. For each ready request it calls prepare and then next_request, recording one outcome
 * per request. Every stream is fed in pieces of 1, 7 and 100000 bytes, so the outcomes must not
 * depend on where reads split the bytes.
 */
#include "foundation/http_request_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/loopback_httpd.h"

namespace {

// For example with_head("Host: h\r\n") gives "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"; an empty
// argument gives a head with no headers.
std::string with_head(const std::string& headers) { return "GET /a HTTP/1.1\r\n" + headers + "\r\n"; }

// Feeds `bytes` in pieces of `piece` bytes, as the listener receives them,
// answering every ready request as a worker would: the outcome of each
// request in turn ("GET /path" when ready, "400", "501", "413", "drop"),
// and "more" when the bytes ended inside one.
std::vector<std::string> feed(const std::string& bytes, size_t piece) {
    std::vector<std::string> out;
    http_request_assembly a;
    // When space returns no pointer the bytes are copied into this scratch buffer instead, so
    // received still counts them though they are kept nowhere; one piece's size suffices because n
    // never exceeds piece.
    std::vector<char> thrown(piece);
    size_t off = 0;
    http_intake st = http_intake::need_more;
    for (;;) {
        // One received call can complete several pipelined requests, and next_request reports the
        // state of the bytes behind the one just answered, so all ready requests are drained
        // before more bytes are fed.
        while (st == http_intake::ready) {
            http_request_t rq;
            if (!a.prepare(&rq)) {
                out.push_back("400");
                return out;
            }
            out.push_back(std::string("GET ") + rq.path);
            st = a.next_request();
        }
        // Any state other than need_more ends the stream; a state outside the three named ones is
        // recorded as "drop".
        if (st != http_intake::need_more) {
            out.push_back(st == http_intake::bad_request       ? "400"
                          : st == http_intake::not_implemented ? "501"
                          : st == http_intake::too_large       ? "413"
                                                               : "drop");
            return out;
        }
        if (off == bytes.size()) {
            out.push_back("more");
            return out;
        }
        size_t room = 0;
        char* at = a.space(&room);
        // A room of 0 would make n 0 and the loop would never advance.
        EXPECT_GT(room, 0u);
        // For example piece 7, room 100 and 3 bytes left give n = 3.
        const size_t n = std::min({piece, room, bytes.size() - off});
        std::memcpy(at != nullptr ? at : thrown.data(), bytes.data() + off, n);
        off += n;
        st = a.received(n);
    }
}

}  // namespace

TEST(HttpBodyFraming, Headers) {
    struct Case {
        const char* legend;
        std::string headers;
        http_body_kind kind;
        size_t length;
    };
    // A declared length up to 65536 is taken, 65537 is too_large with its length, and a number
    // past any integer is too_large with kHttpBodyMax + 1. Any Transfer-Encoding, even beside a
    // Content-Length, is unsupported, and a blank before the colon of either name makes the head
    // bad.
    const Case cases[] = {
        {"no body", "Host: h\r\n", http_body_kind::none, 0},
        {"length 0", "Content-Length: 0\r\n", http_body_kind::none, 0},
        {"length", "Host: h\r\nContent-Length: 35\r\nAccept: */*\r\n", http_body_kind::length, 35},
        {"any letter case", "content-LENGTH: 35\r\n", http_body_kind::length, 35},
        {"no blank, blanks behind", "Content-Length:7 \t\r\n", http_body_kind::length, 7},
        {"repeated alike", "Content-Length: 5\r\nContent-Length: 5\r\n", http_body_kind::length, 5},
        {"repeated unlike", "Content-Length: 5\r\nContent-Length: 6\r\n", http_body_kind::bad, 0},
        {"not a number", "Content-Length: abc\r\n", http_body_kind::bad, 0},
        {"negative", "Content-Length: -1\r\n", http_body_kind::bad, 0},
        {"empty", "Content-Length: \r\n", http_body_kind::bad, 0},
        {"a list", "Content-Length: 5, 5\r\n", http_body_kind::bad, 0},
        {"blank before the colon", "Content-Length : 5\r\n", http_body_kind::bad, 0},
        {"the largest body", "Content-Length: 65536\r\n", http_body_kind::length, 65536},
        {"one byte more", "Content-Length: 65537\r\n", http_body_kind::too_large, 65537},
        {"past any integer", "Content-Length: 99999999999999999999999999\r\n", http_body_kind::too_large,
         kHttpBodyMax + 1},
        {"chunked", "Transfer-Encoding: chunked\r\n", http_body_kind::unsupported, 0},
        {"any coding", "transfer-encoding: identity\r\n", http_body_kind::unsupported, 0},
        {"coding and length", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", http_body_kind::unsupported, 0},
        {"coding with a blank before the colon", "Transfer-Encoding : chunked\r\n", http_body_kind::bad, 0},
        {"other names", "X-Content-Length: 5\r\nContent-Length-X: 5\r\nContent-Length\r\n", http_body_kind::none, 0},
        {"behind a line ended by a bare LF", "X-A: a\nContent-Length: 52\r\n", http_body_kind::length, 52},
        {"ended by a bare LF", "Content-Length: 9\nHost: h\r\n", http_body_kind::length, 9},
        {"a coding behind a bare LF", "X-A: a\nTransfer-Encoding: chunked\r\n", http_body_kind::unsupported, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::string head = with_head(c.headers);
        const http_body_t b = http_body_framing(head.data(), head.size());
        EXPECT_EQ(b.kind, c.kind);
        EXPECT_EQ(b.length, c.length);
    }
    // The request line is no header.
    const std::string line = "GET /Content-Length:5 HTTP/1.1\r\n\r\n";
    // The request line is skipped, so "Content-Length:5" inside the path frames no body.
    EXPECT_EQ(http_body_framing(line.data(), line.size()).kind, http_body_kind::none);
}

// A header line ended by a bare LF: the Content-Length behind it is read,
// so its body is thrown away and never run as the next request.
TEST(HttpRequestAssembly, BodyBehindABareLineEndIsNoRequest) {
    const std::string bytes = testing_support::body_behind_bare_line_end("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    for (size_t piece : {size_t{1}, size_t{7}, size_t{100000}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        // The outcomes show the helper's request for /flights.json answered, the bytes its
        // Content-Length covers skipped, and the request for /b then run.
        EXPECT_EQ(feed(bytes, piece), (std::vector<std::string>{"GET /flights.json", "GET /b", "more"}));
    }
}

TEST(HttpRequestAssembly, RequestsAndTheirBodies) {
    const std::string next = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
    // A body that reads like a request of its own.
    const std::string smuggled = "GET /shutdown.bin HTTP/1.1\r\nHost: h\r\n\r\n";
    // The Content-Length equals the size of smuggled, so the whole text of that second request is
    // the body of the first.
    const std::string sized = with_head("Content-Length: " + std::to_string(smuggled.size()) + "\r\n");
    struct Case {
        const char* legend;
        std::string bytes;
        std::vector<std::string> outcomes;
    };
    const Case cases[] = {
        {"two requests", with_head("Host: h\r\n") + next, {"GET /a", "GET /b", "more"}},
        {"a body is thrown away, not run", sized + smuggled + next, {"GET /a", "GET /b", "more"}},
        {"not ready before its body", sized + smuggled.substr(0, 10), {"more"}},
        {"the largest body",
         with_head("Content-Length: 65536\r\n") + std::string(65536, 'x') + next,
         {"GET /a", "GET /b", "more"}},
        {"a body too large", with_head("Content-Length: 65537\r\n") + std::string(100, 'x'), {"413"}},
        {"a coded body", with_head("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n", {"501"}},
        {"a length that is no number", with_head("Content-Length: x\r\n") + next, {"400"}},
        {"a bad request line behind a body", sized + smuggled + "GET /a b HTTP/1.1\r\n\r\n", {"GET /a", "400"}},
        {"POST", "POST /save.bin HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", {"501"}},
        {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", {"drop"}},
        {"a head that fills the buffer", "GET /" + std::string(kHttpRequestMax, 'a'), {"drop"}},
        // A head that its readers could cut into lines in different ways is
        // refused when seen, without waiting for the rest of it.
        {"a blank before the colon", with_head("Host :evil\r\n") + next, {"400"}},
        {"a folded line", with_head("X-A: a\r\n Content-Length: 5\r\n") + "hello" + next, {"400"}},
        {"a bare CR", with_head("X-A: a\rContent-Length: 5\r\n") + "hello" + next, {"400"}},
        {"a blank line of a bare LF, nothing behind it", "GET /a HTTP/1.1\r\nX-A: a\n\n", {"400"}},
        {"a bare LF ending the request line", "GET /a HTTP/1.1\nHost: h\r\n\r\n" + next, {"400"}},
    };
    for (const Case& c : cases) {
        // One-byte pieces make every split point occur, seven-byte pieces split at odd offsets,
        // and 100000 delivers as much as room allows at once.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{100000}}) {
            SCOPED_TRACE(std::string(c.legend) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(feed(c.bytes, piece), c.outcomes);
        }
    }
}
