// The server reads a request head one way only: what it refuses never
// reaches the handler, and what it takes for a body is never run.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/http_server.h"
#include "support/http_client.h"
#include "support/loopback_httpd.h"
#include "support/test_support.h"

using namespace testing_support;

namespace http_head_test {

// What the handler saw: every path in turn, and the host of each.
struct Seen {
    std::mutex m;
    std::vector<std::string> paths;
    std::vector<std::string> hosts;
};
Seen* g_seen = nullptr;

// Answers every path but the stored "/flights.json" itself.
int recording_handler(int sock, const char* path, char**, int, const char*, const char* host) {
    {
        std::lock_guard<std::mutex> g(g_seen->m);
        g_seen->paths.push_back(path);
        g_seen->hosts.push_back(host ? host : "(none)");
    }
    if (std::strcmp(path, "/flights.json") == 0) return 0;
    http_reply_text(sock, path, -1);
    return 1;
}

class HttpHeadServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen = &seen_;
        server_.configure(loopback_httpd_config("[test-httpd]", recording_handler));
        httpd_timing_t t;
        t.listen_poll_ms = 50;
        t.queue_wait_s = 1;
        // Far longer than any read of a reply below: an answer that comes
        // at all came before the deadline.
        t.socket_timeout_s = 120;
        t.request_deadline_ms = 120000;
        server_.set_timing(t);
        server_.set_content("flights.json", "{}", -1);
        ASSERT_EQ(server_.start(2), 2);
        ASSERT_TRUE(wait_until([&] { return server_.bound_port() != 0; }));
        port_ = server_.bound_port();
    }
    void TearDown() override {
        server_.stop();
        g_seen = nullptr;
    }

    std::vector<std::string> paths() {
        std::lock_guard<std::mutex> g(seen_.m);
        return seen_.paths;
    }

    Seen seen_;
    cHTTPServer server_;
    uint16_t port_ = 0;
};

}  // namespace http_head_test

using namespace http_head_test;

// A Content-Length behind a header line ended by a bare LF is seen: the
// body, which reads as a request that changes the station, is thrown away.
TEST_F(HttpHeadServerTest, BodyBehindABareLineEndIsNeverRun) {
    const std::string request = body_behind_bare_line_end("GET /second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    bool closed = false;
    const std::string replies = http_exchange(port_, request, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(replies.find("/save.bin"), std::string::npos);
    EXPECT_EQ(replies.substr(replies.size() - text_reply("/second").size()), text_reply("/second"));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/flights.json", "/second"}));
}

// Refused whole with 400, before the handler sees any of it; a head ended
// early for a reader taking a bare LF for a line end is refused at once,
// not at the request deadline.
TEST_F(HttpHeadServerTest, HeadsReadInTwoWaysAreRefused) {
    const std::string save = "GET /save.bin?gt=X HTTP/1.1\r\n";
    static const char kNulHead[] = "X: \0\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        const char* legend;
        std::string request;
    };
    const Case cases[] = {
        {"a blank before the colon", save + "Host :evil\r\n\r\n"},
        {"a tab before the colon", save + "Host\t:evil\r\n\r\n"},
        {"an empty name", save + ": x\r\nHost: 127.0.0.1\r\n\r\n"},
        {"a folded line", save + "Host: 127.0.0.1\r\n evil\r\n\r\n"},
        {"a bare CR", save + "Host: 127.0.0.1\rHost: evil\r\n\r\n"},
        {"a NUL", save + std::string(kNulHead, sizeof kNulHead - 1)},
        {"a bare LF ending the request line", "GET /save.bin?gt=X HTTP/1.1\nHost: 127.0.0.1\r\n\r\n"},
        {"an empty line of a bare LF, the rest not sent", save + "Host: 127.0.0.1\r\n\n"},
        {"CR LF behind a bare LF, the rest not sent", save + "Host: 127.0.0.1\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        int fd = http_connect(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(http_send(fd, c.request));
        bool closed = false;
        EXPECT_EQ(http_read_to_close(fd, &closed), kBadRequest);
        EXPECT_TRUE(closed);
        ::close(fd);
    }
    EXPECT_TRUE(paths().empty());
}

// The handler's host is the value of the Host header line, as the header
// reader finds it: never a part of another header.
TEST_F(HttpHeadServerTest, HostIsTheHostLine) {
    struct Case {
        const char* legend;
        std::string headers;
        const char* host;
    };
    const Case cases[] = {
        {"plain", "Host: box:8754\r\n", "box:8754"},
        {"behind another name ending in Host", "X-Forwarded-Host: evil\r\nHost: box\r\n", "box"},
        {"only another name ending in Host", "X-Forwarded-Host: evil\r\n", "(none)"},
        {"any letter case, no blank", "host:box\r\n", "box"},
        {"blanks around the value", "Host: \tbox \r\n", "box"},
        {"behind a bare LF", "X-A: a\nHost: box\r\n", "box"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        {
            std::lock_guard<std::mutex> g(seen_.m);
            seen_.hosts.clear();
        }
        EXPECT_EQ(http_exchange(port_, "GET /host HTTP/1.1\r\n" + c.headers + "Accept: */*\r\n\r\n"),
                  text_reply("/host"));
        std::lock_guard<std::mutex> g(seen_.m);
        EXPECT_EQ(seen_.hosts, std::vector<std::string>{c.host});
    }
}
