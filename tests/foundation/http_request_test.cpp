/*
 * Exercises the helpers a server applies to received request bytes. http_frame_check judges a
 * buffer prefix as complete, needing more, dropped, bad or not implemented, and http_head_length
 * gives the size of a complete head. http_prepare_request then cuts a NUL-terminated complete head
 * into path, query, headers, host and a last flag. Query splitting, percent decoding and the
 * parameter map follow, then header lookup, MIME types by name and path checks. One test ties
 * frame checking, body framing and header lookup together, since all three must cut header lines
 * the same way.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/http_request.h"
#include "foundation/http_request_assembly.h"

TEST(HttpRequest, Framing) {
    struct Case {
        const char* legend;
        std::string bytes;
        http_frame want;
        size_t head;  // http_head_length
    };
    // "GET /" is 5 bytes, the padding 4087 and the end 4 more, so the head is exactly 4096 bytes,
    // the largest that completes.
    const std::string full4096 = "GET /" + std::string(4096 - 5 - 4, 'a') + "\r\n\r\n";
    const std::string first = "GET /a HTTP/1.1\r\nConnection: keep-alive\r\nHost: h\r\n\r\n";
    // The method is judged from the first bytes: HEAD and lower-case get are dropped, POST is not
    // implemented, and four other bytes still wait. The 8-byte "GET \r\n\r\n" never completes
    // whatever follows, while the 18-byte "GET / HTTP/1.1\r\n\r\n" does. A head with requests
    // behind it is complete at its own blank line.
    const Case cases[] = {
        {"nothing yet", "", http_frame::need_more, 0},
        {"four bytes of anything", "XXXX", http_frame::need_more, 0},
        {"GET started", "GET /", http_frame::need_more, 0},
        {"HEAD dropped", "HEAD / HTTP/1.1\r\n\r\n", http_frame::drop, 0},
        {"POST refused", "POST /save.bin HTTP/1.1\r\n\r\n", http_frame::not_implemented, 0},
        {"lower-case get dropped", "get / HTTP/1.1\r\n\r\n", http_frame::drop, 0},
        {"complete", "GET / HTTP/1.1\r\n\r\n", http_frame::complete, 18},
        {"too short to be complete", "GET \r\n\r\n", http_frame::need_more, 0},
        {"too short, whatever follows", "GET \r\n\r\nabc", http_frame::need_more, 0},
        {"headers still coming", "GET / HTTP/1.1\r\nHost: x\r\n", http_frame::need_more, 0},
        {"exactly 4096 bytes", full4096, http_frame::complete, 4096},
        {"4096 bytes without an end", std::string("GET /") + std::string(4091, 'a'), http_frame::drop, 0},
        // Pipelined: the first request ends at its own blank line.
        {"second request complete behind it", first + "GET /b HTTP/1.1\r\n\r\n", http_frame::complete,
         first.size()},
        {"second request begun behind it", first + "GET /b HT", http_frame::complete, first.size()},
        {"buffer filled by requests behind it", first + std::string(4096 - first.size(), 'G'), http_frame::complete,
         first.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(http_frame_check(c.bytes.data(), c.bytes.size()), c.want);
        // Dropped and refused buffers have no head length to check; a buffer still needing more
        // reports 0.
        if (c.want == http_frame::complete || c.want == http_frame::need_more) {
            EXPECT_EQ(http_head_length(c.bytes.data(), c.bytes.size()), c.head);
        }
    }
    EXPECT_EQ(full4096.size(), 4096u);
}

// A head that its readers could cut into lines in different ways is
// refused, and as soon as the bytes that make it so have arrived: waiting
// for the rest would only hold the connection until its deadline. `at` is
// the number of bytes after which the verdict is first given (0: never).
TEST(HttpRequest, HeadReadOneWay) {
    const std::string rl = "GET /a HTTP/1.1\r\n";
    // sizeof a string literal counts its terminating NUL, so subtracting 1 keeps every byte
    // including embedded NULs: raw("a\0b") is 3 bytes, where a std::string built from the pointer
    // alone would stop at 'a'.
    auto raw = [](const auto& text) { return std::string(text, sizeof text - 1); };
    struct Case {
        const char* legend;
        std::string bytes;
        http_frame want;
        size_t at;
    };
    const std::string smuggle = "GET /flights.json HTTP/1.1\r\nConnection: keep-alive\r\nHost: 127.0.0.1\r\nX-A: a\n"
                                "Content-Length: 52\r\n\r\n";
    // "bare CR in the request line" shows when a verdict falls: "GET /a\r" is 7 bytes and still
    // waits since the CR may begin a line end, and the 8th byte, a blank, makes it bad. Likewise
    // "GET /a HTTP/1.1\n" is 16 bytes, and its LF already refuses the request.
    const Case cases[] = {
        {"plain", rl + "Host: h\r\n\r\n", http_frame::complete, rl.size() + 11},
        {"a bare LF ends a header line", rl + "X-A: a\nHost: h\r\n\r\n", http_frame::complete, rl.size() + 18},
        {"a length behind a bare LF", smuggle + "GET /save.bin", http_frame::complete, smuggle.size()},
        {"blanks and colons inside a value", rl + "X-A: a :b\t: c\r\n\r\n", http_frame::complete, rl.size() + 17},
        {"a line without a colon, as before", rl + "Foo bar\r\n\r\n", http_frame::complete, rl.size() + 11},
        {"an empty value", rl + "X-A:\r\n\r\n", http_frame::complete, rl.size() + 8},
        {"whatever follows the head is the next request's", rl + raw("Host: h\r\n\r\n \rX :y\n\n\0"),
         http_frame::complete, rl.size() + 11},
        {"a CR received last may begin a line end", rl + "Host: h\r", http_frame::need_more, 0},
        {"a line begun, its colon not yet", rl + "Host ", http_frame::need_more, 0},
        {"too short to be complete, as before", "GET \r\n\r\n", http_frame::need_more, 0},

        {"bare CR inside a header line", rl + "Host: a\rHost: b\r\n\r\n", http_frame::bad_request, rl.size() + 9},
        {"bare CR before a line end", rl + "Host: a\r\r\n\r\n", http_frame::bad_request, rl.size() + 9},
        {"bare CR in the request line", "GET /a\r HTTP/1.1\r\n\r\n", http_frame::bad_request, 8},
        {"bare CR as a line of its own", rl + "\r\rHost: h\r\n\r\n", http_frame::bad_request, rl.size() + 2},
        {"bare LF ends the request line", "GET /a HTTP/1.1\nHost: h\r\n\r\n", http_frame::bad_request, 16},
        {"folded by a blank", rl + "X-A: a\r\n b\r\n\r\n", http_frame::bad_request, rl.size() + 9},
        {"folded by a tab", rl + "X-A: a\r\n\tContent-Length: 5\r\n\r\n", http_frame::bad_request, rl.size() + 9},
        {"the first header line begins with a blank", rl + " Host: h\r\n\r\n", http_frame::bad_request,
         rl.size() + 1},
        {"folded behind a bare LF", rl + "X-A: a\n b\r\n\r\n", http_frame::bad_request, rl.size() + 8},
        {"blank before the colon", rl + "Host :evil\r\n\r\n", http_frame::bad_request, rl.size() + 6},
        {"tab before the colon", rl + "Content-Length\t: 5\r\n\r\n", http_frame::bad_request, rl.size() + 16},
        {"empty name", rl + ": x\r\n\r\n", http_frame::bad_request, rl.size() + 1},
        {"empty line ended by a bare LF", rl + "X-A: a\r\n\nContent-Length: 5\r\n\r\n", http_frame::bad_request,
         rl.size() + 9},
        {"two bare LFs", rl + "X-A: a\n\nHost: h\r\n\r\n", http_frame::bad_request, rl.size() + 8},
        {"CR LF behind a bare LF", rl + "X-A: a\n\r\nHost: h\r\n\r\n", http_frame::bad_request, rl.size() + 9},
        {"empty line right behind the request line", rl + "\nHost: h\r\n\r\n", http_frame::bad_request,
         rl.size() + 1},
        {"NUL hides the lines behind it from a text reader", rl + raw("X-A: \0\r\nHost: evil\r\n\r\n"),
         http_frame::bad_request, rl.size() + 6},
        {"NUL in the request line", raw("GET /a\0b HTTP/1.1\r\n\r\n"), http_frame::bad_request, 7},

        // The method is judged first, as before.
        {"POST with a bare LF", "POST /x HTTP/1.1\n\n", http_frame::not_implemented, 5},
        {"HEAD with a bare CR", "HEAD /\r HTTP/1.1\r\n\r\n", http_frame::drop, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // Every shorter piece keeps the request waiting for more.
        size_t at = 0;
        http_frame first = http_frame::need_more;
        for (size_t n = 1; n <= c.bytes.size() && at == 0; ++n) {
            first = http_frame_check(c.bytes.data(), n);
            if (first != http_frame::need_more) at = n;
        }
        EXPECT_EQ(first, c.want);
        EXPECT_EQ(at, c.at);
        // The whole buffer must give the same verdict as the first deciding prefix, so bytes after
        // that point never change it.
        EXPECT_EQ(http_frame_check(c.bytes.data(), c.bytes.size()), c.want);
    }
}

// The header reader and the body's framing cut lines alike: a header that
// one of them reads, the other reads too.
TEST(HttpRequest, ReadersCutLinesAlike) {
    struct Case {
        const char* legend;
        std::string headers;  // between the request line and the blank line
        const char* length;   // the one Content-Length value read, or null
    };
    const Case cases[] = {
        {"CR LF", "Host: h\r\nContent-Length: 7\r\n", "7"},
        {"behind a bare LF", "X-A: a\nContent-Length: 52\r\nHost: h\r\n", "52"},
        {"ended by a bare LF", "Content-Length: 9\nHost: h\r\n", "9"},
        {"every line but the last ended by a bare LF", "X-A: a\nContent-Length: 3\nHost: h\r\n", "3"},
        {"no length", "X-A: a\nX-Content-Length: 3\r\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::string head = "GET /a HTTP/1.1\r\n" + c.headers + "\r\n";
        ASSERT_EQ(http_frame_check(head.data(), head.size()), http_frame::complete);
        const http_body_t body = http_body_framing(head.data(), head.size());
        // http_prepare_request is given a writable copy ending in NUL, with the length passed
        // excluding that NUL.
        std::vector<char> buf(head.begin(), head.end());
        buf.push_back('\0');
        http_request_t r;
        ASSERT_TRUE(http_prepare_request(buf.data(), head.size(), &r));
        // Header lookup must find the same single Content-Length as the body framing, with the
        // same value, even when lines end with a bare LF.
        const std::vector<std::string> values = http_header_values(r.headers, "Content-Length");
        if (c.length == nullptr) {
            EXPECT_TRUE(values.empty());
            EXPECT_EQ(body.kind, http_body_kind::none);
            continue;
        }
        EXPECT_EQ(values, std::vector<std::string>{c.length});
        EXPECT_EQ(body.kind, http_body_kind::length);
        EXPECT_EQ(std::to_string(body.length), c.length);
        // Host is still found on the line behind one ended by a bare LF.
        EXPECT_EQ(r.host, "h");
    }
}

TEST(HttpRequest, Prepare) {
    struct Case {
        const char* legend;
        std::string bytes;
        bool ok;
        const char* path;
        const char* query;  // null: none
        const char* headers;
        const char* host;  // null: none
        bool last;
    };
    // headers is the text between the request line and the blank line without its final CR LF; a
    // query after "?" may be empty, and without "?" it is null. last turns false only when
    // Connection: keep-alive is followed by another header. A blank inside the path or a line of
    // only two parts fails.
    const Case cases[] = {
        {"plain", "GET /index.html HTTP/1.1\r\nHost: box:8754\r\nAccept: */*\r\n\r\n", true, "/index.html", nullptr,
         "Host: box:8754\r\nAccept: */*", "box:8754", true},
        {"query", "GET /a?x=1&y=2 HTTP/1.1\r\n\r\n", true, "/a", "x=1&y=2", "", nullptr, true},
        {"empty query", "GET /a? HTTP/1.1\r\n\r\n", true, "/a", "", "", nullptr, true},
        {"keep-alive before another header",
         "GET / HTTP/1.1\r\nConnection: keep-alive\r\nHost: h\r\n\r\n", true, "/", nullptr,
         "Connection: keep-alive\r\nHost: h", "h", false},
        {"keep-alive as the last header is not seen", "GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n",
         true, "/", nullptr, "Host: h\r\nConnection: keep-alive", "h", true},
        {"blank inside the path", "GET /a b HTTP/1.1\r\n\r\n", false, nullptr, nullptr, nullptr, nullptr, true},
        {"two parts", "GET /\r\n\r\n", false, nullptr, nullptr, nullptr, nullptr, true},
        {"request line only, bare CR", "GET / HTTP/1.1\rX\r\n\r\n", true, "/", nullptr, "X", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::vector<char> buf(c.bytes.begin(), c.bytes.end());
        buf.push_back('\0');
        http_request_t r;
        bool ok = http_prepare_request(buf.data(), c.bytes.size(), &r);
        EXPECT_EQ(ok, c.ok);
        // After a failed parse the fields hold nothing to compare.
        if (!ok || !c.ok) continue;
        EXPECT_STREQ(r.path, c.path);
        if (c.query)
            EXPECT_STREQ(r.query, c.query);
        else
            EXPECT_EQ(r.query, nullptr);
        EXPECT_STREQ(r.headers, c.headers);
        EXPECT_EQ(r.has_host, c.host != nullptr);
        if (c.host) {
            EXPECT_EQ(r.host, c.host);
        }
        EXPECT_EQ(r.last, c.last);
    }
}

TEST(HttpRequest, RequestLine) {
    struct Case {
        const char* legend;
        const char* line;
        int result, method;
        const char* path;
        const char* query;
    };
    // method is 0 for GET and 1 for POST; another method sets 2 and fails, and a wrong number of
    // blank-separated parts fails with method left at -1. The path is cut at "?", rest holds the
    // protocol, and parsing stops at the CR LF, so "Host: z" does not reach rest.
    const Case cases[] = {
        {"GET", "GET /x?y=1 HTTP/1.1\r\nHost: z", 0, 0, "/x", "y=1"},
        {"POST", "POST /save.bin HTTP/1.1", 0, 1, "/save.bin", nullptr},
        {"other method", "PUT /x HTTP/1.1", -1, 2, nullptr, nullptr},
        {"four parts", "GET /a b HTTP/1.1", -1, -1, nullptr, nullptr},
        {"six parts", "GET a b c d e f", -1, -1, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::string s = c.line;
        // Starting at -1 shows whether the parser wrote a method at all.
        int method = -1;
        char *path = nullptr, *query = nullptr, *rest = nullptr;
        EXPECT_EQ(http_parse_request_line(&s[0], &method, &path, &query, &rest), c.result);
        EXPECT_EQ(method, c.method);
        if (c.result != 0) continue;
        EXPECT_STREQ(path, c.path);
        if (c.query)
            EXPECT_STREQ(query, c.query);
        else
            EXPECT_EQ(query, nullptr);
        EXPECT_STREQ(rest, "HTTP/1.1");
    }
}

TEST(HttpRequest, PercentDecoding) {
    struct Case {
        const char* legend;
        const char* in;
        std::string out;
        bool clean;  // every "%" began an escape of two hexadecimal digits, none of NUL
    };
    // Each escape of two hex digits in either case is decoded once, so "%2541" becomes "%41" and
    // not "A". An escape that is incomplete, not hex or would yield NUL is kept as it stands and
    // makes the result false.
    const Case cases[] = {
        {"upper case", "%41%42%2F", "AB/", true},
        {"lower case", "%4a%0a%2f", std::string("J\n/"), true},
        {"mixed digits", "%7e%7E", "~~", true},
        {"incomplete at the end", "ab%4", "ab%4", false},
        {"lone percent", "100%", "100%", false},
        {"plain", "x y", "x y", true},
        {"upper byte", "%FF", "\xFF", true},
        // Kept as they stand rather than turned into stray bytes.
        {"not hexadecimal", "a%zzb", "a%zzb", false},
        {"one digit of two", "%4g", "%4g", false},
        {"letter past F", "%G1", "%G1", false},
        // A NUL would cut the text short.
        {"escaped NUL", "ab%00cd", "ab%00cd", false},
        {"decoded once", "%2541", "%41", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        std::string s = c.in;
        EXPECT_EQ(http_decode_in_place(&s[0]), c.clean);
        // c_str stops at the first NUL, so the comparison sees the text as a C reader would after
        // decoding shortened it in place.
        EXPECT_EQ(std::string(s.c_str()), c.out);
    }
}

TEST(HttpRequest, QueryAndParameters) {
    char buf[kHttpQueryMax];
    // One slot more than kHttpMaxParams holds the null that ends the list, checked below at
    // parts[6].
    char* parts[kHttpMaxParams + 1];
    // Parts reach the handler as sent ("+" already a blank); each name and
    // value is decoded once, after the part is cut at its first "=".
    int n = http_split_query("a=1&b=x+y&c=%41&a=2&d=%2541&e%3Df=g", buf, parts);
    ASSERT_EQ(n, 6);
    EXPECT_STREQ(parts[0], "a=1");
    EXPECT_STREQ(parts[1], "b=x y");
    EXPECT_STREQ(parts[2], "c=%41");
    EXPECT_STREQ(parts[3], "a=2");
    EXPECT_EQ(parts[6], nullptr);
    std::map<std::string, std::string> m;
    // In the map a later name overrides an earlier one, so a=2 wins over a=1. "e%3Df=g" gives the
    // name "e=f" because the part is cut at its first literal "=" before decoding.
    EXPECT_EQ(http_parse_params(parts, n, m), 0);
    EXPECT_EQ(m, (std::map<std::string, std::string>{
                     {"a", "2"}, {"b", "x y"}, {"c", "A"}, {"d", "%41"}, {"e=f", "g"}}));

    // "&amp;" stays inside its value; a part without "=" is skipped.
    n = http_split_query("k=R&amp;D&flag&e=%3d=", buf, parts);
    ASSERT_EQ(n, 3);
    m.clear();
    http_parse_params(parts, n, m);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"k", "R&D"}, {"e", "=="}}));

    // A query that does not fit the copy is refused, the largest that does is taken.
    EXPECT_EQ(http_split_query(std::string(kHttpQueryMax, 'q').c_str(), buf, parts), -1);
    EXPECT_EQ(http_split_query(std::string(kHttpQueryMax - 1, 'q').c_str(), buf, parts), 1);
}

// A query either decodes as sent or is refused whole: a parameter past the
// limit must not vanish, nor a value change its bytes.
TEST(HttpRequest, QueriesRefusedWhole) {
    auto params = [](int count) {
        std::string q;
        // For example params(3) is "p0=1&p1=1&p2=1".
        for (int i = 0; i < count; ++i) q += (i ? "&p" : "p") + std::to_string(i) + "=1";
        return q;
    };
    struct Case {
        const char* legend;
        std::string query;
        int parts;  // -1: refused
    };
    // kHttpMaxParams "&" characters make kHttpMaxParams + 1 empty parts, one too many. "%25zz"
    // decodes once to "%zz" and is taken, since its "%" came from an escape. An escape cut short
    // by "&" is malformed even though digits follow in the next part.
    const Case cases[] = {
        {"as many parameters as taken", params(kHttpMaxParams), kHttpMaxParams},
        {"one parameter more", params(kHttpMaxParams + 1), -1},
        {"empty parts count too", std::string(kHttpMaxParams, '&'), -1},
        {"malformed escape in a value", "a=1&b=%zz", -1},
        {"malformed escape in a name", "%q1=2", -1},
        {"lone percent", "a=100%", -1},
        {"escape cut by the next part", "a=%4&b=1", -1},
        {"escaped NUL", "receiver=beast%00x", -1},
        {"escaped NUL in a name", "re%00ceiver=x", -1},
        {"escaped percent sign", "a=%25zz", 1},
        {"&amp; before a digit pair", "a=1&amp;41", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        char buf[kHttpQueryMax];
        char* parts[kHttpMaxParams + 1];
        EXPECT_EQ(http_split_query(c.query.c_str(), buf, parts), c.parts);
    }
    // The map refuses what the split would have refused, for a caller that
    // cuts its own parts.
    std::string bad = "a=%zz", nul = "b=%00", good = "c=%41";
    // The list ends in null like the split's output; one malformed part among the two makes the
    // whole call fail.
    char* own[] = {&good[0], &bad[0], nullptr};
    std::map<std::string, std::string> m;
    EXPECT_EQ(http_parse_params(own, 2, m), -1);
    char* own_nul[] = {&nul[0], nullptr};
    EXPECT_EQ(http_parse_params(own_nul, 1, m), -1);
}

TEST(HttpRequest, HeaderValues) {
    const char* headers =
        "Host: 127.0.0.1:8754\r\n"
        "origin:http://a.example \r\n"
        "X-Origin: not this one\r\n"
        "Origin-Policy: nor this\r\n"
        "Referer: http://x/?Origin: y\n"
        "ORIGIN: \t http://b.example\r\n"
        "Host: a\rHost: b.example\r\n"  // a CR alone ends no line, here or for the framing
        "Sec-Fetch-Site: same-origin";  // the last line has no line end
    // Names match whole and in any letter case only at a line start, so X-Origin, Origin-Policy
    // and the "Origin:" inside the Referer value are skipped; leading blanks and tabs and trailing
    // blanks are trimmed from each value.
    EXPECT_EQ(http_header_values(headers, "Origin"), (std::vector<std::string>{"http://a.example", "http://b.example"}));
    // A bare CR ends no line, so the second Host value runs on through "Host: b.example".
    EXPECT_EQ(http_header_values(headers, "Host"),
              (std::vector<std::string>{"127.0.0.1:8754", "a\rHost: b.example"}));
    EXPECT_EQ(http_header_values(headers, "sec-fetch-site"), (std::vector<std::string>{"same-origin"}));
    EXPECT_TRUE(http_header_values(headers, "Cookie").empty());
    // Empty headers give no values; a name with nothing after its colon gives one empty value.
    EXPECT_TRUE(http_header_values("", "Host").empty());
    EXPECT_EQ(http_header_values("Host:", "Host"), (std::vector<std::string>{""}));
}

TEST(HttpRequest, MimeTypes) {
    // The extension is matched in any letter case; .log and .gz map to text/plain, while a name
    // with no dot maps to application/binary.
    const std::pair<const char*, const char*> cases[] = {
        {"index.html", "text/html"},     {"a.HTM", "text/html"},         {"jquery.js", "text/javascript"},
        {"flights.json", "application/json"}, {"qorv.css", "text/css"}, {"x.xml", "text/xml"},
        {"monitor.txt", "text/plain"},   {"a.png", "image/png"},         {"a.JPG", "image/jpeg"},
        {"a.gif", "image/gif"},          {"restart.bin", "application/binary"}, {"README", "application/binary"},
        {"kestrad.log", "text/plain"},   {"a.tar.gz", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_STREQ(http_mime_type(c.first), c.second);
    }
}

TEST(HttpRequest, PathSafety) {
    // A path must start with "/" and contain no ".." anywhere, no "//", and no segment that is
    // exactly "."; names that merely begin or end with a dot, such as "/.hidden" or "/a.", are
    // allowed, and the empty path is refused.
    const std::pair<const char*, bool> cases[] = {
        {"/", true},          {"/index.html", true},   {"/a/b.css", true},    {"index.html", false},
        {"/../x", false},     {"/a/../b", false},      {"/a..b", false},      {"//etc/passwd", false},
        {"/a//b", false},     {"//var/log/x.log", false}, {"", false},
        {"/./a.js", false},   {"/././a.js", false},    {"/a/./b", false},     {"/a/.", false},
        {"/.", false},        {"/.hidden", true},      {"/a/.b/c", true},     {"/a.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(http_path_allowed(c.first), c.second);
    }
}
