// The HTTP server on loopback with a stub request handler.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/http_server.h"
#include "support/http_client.h"
#include "support/loopback_httpd.h"
#include "support/test_support.h"

using namespace testing_support;

namespace {

const std::string kNoCache =
    "Cache-Control: no-store, no-cache, must-revalidate, post-check=0, pre-check=0\r\n"
    "Expires:Mon, 26 Jul 1997 05:00:00 GMT\r\nPragma:no-cache\r\n\r\n";

std::string fixed(const char* status, const char* body) { return fixed_reply(status, body); }

std::string stored(const char* type, const std::string& body, const char* connection = "close") {
    const std::string cache = kNoCache.substr(0, kNoCache.size() - 2);
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: " + connection + "\r\n" + cache +
           (std::string(type) == "text/html" ? kPageGuard : kNoSniff) + "\r\n" + body;
}

// A loopback connection with a receive window of `window` bytes: what the
// client has not read yet soon stays on the server's side.
int connect_with_window(uint16_t port, int window) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// What the stub handler saw, and the gate of its blocking path.
struct HandlerState {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> blocked{0};
    std::vector<std::string> params;
    std::string host = "(none)";
    std::string headers;
};
HandlerState* g_state = nullptr;

int stub_handler(int sock, const char* path, char** params, int count, const char* headers, const char* host) {
    HandlerState& s = *g_state;
    if (std::strcmp(path, "/handled") == 0) {
        std::lock_guard<std::mutex> g(s.m);
        s.params.clear();
        for (int i = 0; i < count; ++i) s.params.push_back(params[i]);
        EXPECT_EQ(params[count], nullptr);
        s.host = host ? host : "(none)";
        s.headers = headers;
        std::map<std::string, std::string> kv;
        http_parse_params(params, count, kv);
        std::string text;
        for (const auto& p : kv) text += p.first + "=" + p.second + ";";
        http_reply_text(sock, text.c_str(), -1);
        return 1;
    }
    if (std::strcmp(path, "/block") == 0) {
        ++s.blocked;
        std::unique_lock<std::mutex> l(s.m);
        s.cv.wait(l, [&] { return s.released; });
        http_reply_text(sock, "released", -1);
        return 1;
    }
    return 0;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override { g_state = &state_; }
    void TearDown() override {
        release();
        if (server_) {
            server_->stop();
            delete server_;
        }
        g_state = nullptr;
    }

    void start(bool serve_files = false, const std::string& root = std::string()) {
        server_ = new cHTTPServer();
        httpd_config_t c = loopback_httpd_config("[test-httpd]", stub_handler);
        c.serve_files = serve_files ? 1 : 0;
        c.use_store = use_store_ ? 1 : 0;
        std::snprintf(c.document_root, sizeof c.document_root, "%s", root.c_str());
        server_->configure(c);
        if (connections_max_ > 0) server_->set_connections_max(connections_max_);
        httpd_timing_t t;
        t.listen_poll_ms = 50;
        t.queue_wait_s = 1;
        timing_adjust(t);
        server_->set_timing(t);
        ASSERT_EQ(server_->start(2), 2);
        ASSERT_TRUE(wait_until([&] { return server_->bound_port() != 0; }));
        port_ = server_->bound_port();
    }
    virtual void timing_adjust(httpd_timing_t&) {}

    // Stores `body` as "big.txt" and asks for it on a connection with a
    // small window, as the last request: the connection once the answer
    // has begun to arrive, or -1.
    int long_answer_begun(const std::string& body) {
        server_->set_content("big.txt", body.c_str(), static_cast<int>(body.size()));
        const int fd = connect_with_window(port_, 4096);
        if (!http_send(fd, "GET /big.txt HTTP/1.1\r\nHost: h\r\n\r\n")) return -1;
        // Generous: a worker serving a large answer on a loaded machine.
        const bool begun = wait_until(
            [&] {
                char c;
                return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
            },
            std::chrono::milliseconds(30000));
        return begun ? fd : -1;
    }

    void release() {
        std::lock_guard<std::mutex> g(state_.m);
        state_.released = true;
        state_.cv.notify_all();
    }

    HandlerState state_;
    bool use_store_ = true;
    size_t connections_max_ = 0;
    cHTTPServer* server_ = nullptr;
    uint16_t port_ = 0;
};

}  // namespace

TEST_F(HttpServerTest, RepliesByteForByte) {
    start();
    server_->set_content("flights.json", "{\"a\":1}", -1);
    struct Case {
        const char* legend;
        std::string request;
        std::string reply;
    };
    const std::string pad4096 = std::string(4096 - 35 - 4, 'p');
    const Case cases[] = {
        {"POST is not implemented", "POST /save.bin HTTP/1.1\r\n\r\n",
         fixed("HTTP/1.1 501 Not Implemented", "NOT IMPLEMENTED :(")},
        {"HEAD is dropped", "HEAD / HTTP/1.1\r\n\r\n", ""},
        {"blank inside the path", "GET /a b HTTP/1.1\r\n\r\n", fixed("HTTP/1.1 400 Bad Request", "BAD REQUEST :>")},
        {"dot-dot", "GET /../x HTTP/1.1\r\n\r\n", fixed("HTTP/1.1 403 Forbidden", "FORBIDDEN :>")},
        {"dot-dot inside", "GET /a/../b HTTP/1.1\r\n\r\n", fixed("HTTP/1.1 403 Forbidden", "FORBIDDEN :>")},
        {"no leading slash", "GET index.html HTTP/1.1\r\n\r\n", fixed("HTTP/1.1 403 Forbidden", "FORBIDDEN :>")},
        {"names are case-sensitive", "GET /FLIGHTS.JSON HTTP/1.1\r\n\r\n",
         fixed("HTTP/1.1 403 Forbidden", "FORBIDDEN :>")},
        {"missing without files", "GET /nothing.html HTTP/1.1\r\n\r\n",
         fixed("HTTP/1.1 403 Forbidden", "FORBIDDEN :>")},
        {"stored content", "GET /flights.json HTTP/1.1\r\nHost: x\r\n\r\n", stored("application/json", "{\"a\":1}")},
        {"json2", "GET /json2?x=1 HTTP/1.1\r\n\r\n",
         text_reply("/json2")},
        {"query too long for its copy", "GET /handled?" + std::string(2100, 'q') + " HTTP/1.1\r\n\r\n",
         fixed("HTTP/1.1 400 Bad Request", "BAD REQUEST :>")},
        {"request of exactly 4096 bytes", "GET /flights.json HTTP/1.1\r\nX-Pad: " + pad4096 + "\r\n\r\n",
         stored("application/json", "{\"a\":1}")},
        {"request of 4097 bytes", "GET /flights.json HTTP/1.1\r\nX-Pad: " + pad4096 + "p\r\n\r\n", ""},
    };
    EXPECT_EQ(cases[11].request.size(), 4096u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        bool closed = false;
        EXPECT_EQ(http_exchange(port_, c.request, &closed), c.reply);
        EXPECT_TRUE(closed);
    }
}

TEST_F(HttpServerTest, HandlerGetsDecodedParametersAndHost) {
    start();
    std::string r = http_exchange(port_, "GET /handled?a=1&b=x+y&c=%41&a=2&d=%4a%6b HTTP/1.1\r\nHost: box:8754\r\n"
                                         "Accept: */*\r\n\r\n");
    EXPECT_EQ(http_body(r), "a=2;b=x y;c=A;d=Jk;");
    {
        std::lock_guard<std::mutex> g(state_.m);
        // Still encoded: http_parse_params decodes each name and value once.
        EXPECT_EQ(state_.params, (std::vector<std::string>{"a=1", "b=x y", "c=%41", "a=2", "d=%4a%6b"}));
        EXPECT_EQ(state_.host, "box:8754");
        EXPECT_EQ(state_.headers, "Host: box:8754\r\nAccept: */*");
    }
    r = http_exchange(port_, "GET /handled HTTP/1.1\r\n\r\n");
    EXPECT_EQ(http_body(r), "");
    std::lock_guard<std::mutex> g(state_.m);
    EXPECT_TRUE(state_.params.empty());
    EXPECT_EQ(state_.host, "(none)");
}

TEST_F(HttpServerTest, KeepAliveServesTwoRequestsThenCloses) {
    start();
    server_->set_content("a.txt", "first", -1);
    int fd = http_connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(http_send(fd, "GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(http_read_reply(fd), stored("text/plain", "first", "keep-alive"));
    ASSERT_TRUE(http_send(fd, "GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\nHost: h\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(http_read_to_close(fd, &closed), stored("text/plain", "first", "keep-alive"));
    EXPECT_TRUE(closed);  // two requests at most
    ::close(fd);

    // As the last header the keep-alive wish is not seen.
    EXPECT_EQ(http_exchange(port_, "GET /a.txt HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n"),
              stored("text/plain", "first"));
}

// A request's body is read and thrown away, whatever it holds: the
// connection's next request is what follows it. A body that cannot be
// read is refused, and the connection ends.
TEST_F(HttpServerTest, BodiesAreReadAndThrownAway) {
    start();
    server_->set_content("a.txt", "first", -1);
    server_->set_content("c.txt", "third", -1);
    // Were the body read as a request, the stub handler would answer it.
    const std::string smuggled = "GET /handled?smuggled=1 HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string length = std::to_string(smuggled.size());
    const std::string last = "GET /c.txt HTTP/1.1\r\nHost: h\r\n\r\n";
    struct Case {
        const char* legend;
        std::string requests;
        std::string replies;
    };
    const Case cases[] = {
        {"a body that reads as a request",
         "GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: " + length + "\r\nHost: h\r\n\r\n" +
             smuggled + last,
         stored("text/plain", "first", "keep-alive") + stored("text/plain", "third")},
        {"in any letter case",
         "GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\ncontent-length: " + length + "\r\nHost: h\r\n\r\n" +
             smuggled + last,
         stored("text/plain", "first", "keep-alive") + stored("text/plain", "third")},
        {"the largest body",
         "GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 65536\r\nHost: h\r\n\r\n" +
             std::string(65536, 'x') + last,
         stored("text/plain", "first", "keep-alive") + stored("text/plain", "third")},
        {"a body on the last request", "GET /a.txt HTTP/1.1\r\nContent-Length: 3\r\nHost: h\r\n\r\nabc",
         stored("text/plain", "first")},
        {"a body too large", "GET /a.txt HTTP/1.1\r\nContent-Length: 65537\r\nHost: h\r\n\r\n",
         fixed("HTTP/1.1 413 Payload Too Large", "PAYLOAD TOO LARGE :(")},
        {"a coded body",
         "GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nHost: h\r\n\r\n",
         fixed("HTTP/1.1 501 Not Implemented", "NOT IMPLEMENTED :(")},
        {"a length that is no number", "GET /a.txt HTTP/1.1\r\nContent-Length: 1x\r\nHost: h\r\n\r\n",
         fixed("HTTP/1.1 400 Bad Request", "BAD REQUEST :>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        bool closed = false;
        const std::string got = http_exchange(port_, c.requests, &closed);
        EXPECT_EQ(got, c.replies);
        EXPECT_TRUE(closed);
    }
    std::lock_guard<std::mutex> g(state_.m);
    EXPECT_TRUE(state_.params.empty()) << state_.params[0];
}

TEST_F(HttpServerTest, FilesReadOnceIntoTheStore) {
    TempDir root;
    root.write("page.html", std::string(1000, 'h'));
    root.write("big.js", std::string(kHttpFileMax + 1, 'b'));
    root.write("max.js", std::string(kHttpFileMax, 'm'));
    root.write("empty.css", "");
    ASSERT_EQ(::mkdir(root.file("dir.html").c_str(), 0755), 0);
    start(true, root.path());

    EXPECT_EQ(http_get(port_, "/page.html"), stored("text/html", std::string(1000, 'h')));
    root.write("page.html", "changed");
    EXPECT_EQ(http_get(port_, "/page.html"), stored("text/html", std::string(1000, 'h')));
    std::string body;
    int hits = 0;
    ASSERT_TRUE(server_->content("page.html", &body, &hits));
    EXPECT_EQ(hits, 2);

    const std::string oops = fixed("HTTP/1.1 500 Internal Server Error", "Oops :/");
    EXPECT_EQ(http_get(port_, "/big.js"), oops);
    EXPECT_EQ(http_get(port_, "/empty.css"), oops);
    EXPECT_EQ(http_get(port_, "/dir.html"), oops);
    EXPECT_EQ(http_get(port_, "/missing.html"), fixed("HTTP/1.1 404 Not Found", "NOT FOUND :>"));
    EXPECT_EQ(http_get(port_, "/max.js"), stored("text/javascript", std::string(kHttpFileMax, 'm')));
    EXPECT_FALSE(server_->content("big.js", &body));
    EXPECT_EQ(http_get(port_, "//etc/passwd"), fixed("HTTP/1.1 403 Forbidden", "FORBIDDEN :>"));
}

TEST_F(HttpServerTest, EachFileIsKeptOnceWhateverItsSpelling) {
    // Every spelling of one file used to be read and kept anew, and never
    // freed: a stream of "/./" requests grew the process without end.
    TempDir root;
    root.write("a.js", "var a;");
    ASSERT_EQ(::mkdir(root.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("a.js", root.file("b.js").c_str()), 0);
    ASSERT_EQ(::link(root.file("a.js").c_str(), root.file("sub/c.js").c_str()), 0);
    start(true, root.path());
    const std::string forbidden = fixed("HTTP/1.1 403 Forbidden", "FORBIDDEN :>");
    struct Case {
        const char* legend;
        const char* path;
        std::string reply;
    };
    const Case cases[] = {
        {"the file", "/a.js", stored("text/javascript", "var a;")},
        {"a dot segment", "/./a.js", forbidden},
        {"two dot segments", "/././a.js", forbidden},
        {"a dot segment inside", "/sub/./c.js", forbidden},
        {"a symbolic link", "/b.js", stored("text/javascript", "var a;")},
        {"a hard link", "/sub/c.js", stored("text/javascript", "var a;")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        EXPECT_EQ(http_get(port_, c.path), c.reply);
    }
    std::string body;
    int hits = 0;
    ASSERT_TRUE(server_->content("a.js", &body, &hits));
    EXPECT_EQ(hits, 3) << "the links are served from the first entry";
    EXPECT_FALSE(server_->content("b.js", &body));
    EXPECT_FALSE(server_->content("sub/c.js", &body));
}

// Links inside the document root may point anywhere inside it, never out
// of it; names behind a link out of it are refused whether or not they
// exist there. The same through the store and straight from disk.
TEST_F(HttpServerTest, FilesStayInsideTheDocumentRoot) {
    TempDir root, outside;
    outside.write("secret.txt", "not for the web");
    root.write("page.html", "<p>");
    ASSERT_EQ(::mkdir(root.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("page.html", root.file("in.txt").c_str()), 0);
    ASSERT_EQ(::symlink("../page.html", root.file("sub/up.txt").c_str()), 0);
    ASSERT_EQ(::symlink(outside.path().c_str(), root.file("etcdir").c_str()), 0);
    ASSERT_EQ(::symlink(outside.file("secret.txt").c_str(), root.file("out.txt").c_str()), 0);
    ASSERT_EQ(::symlink("..", root.file("sub/parent").c_str()), 0);
    const std::string forbidden = fixed("HTTP/1.1 403 Forbidden", "FORBIDDEN :>");
    const std::string not_found = fixed("HTTP/1.1 404 Not Found", "NOT FOUND :>");
    struct Case {
        const char* path;
        std::string reply;
    };
    const Case cases[] = {
        {"/page.html", stored("text/html", "<p>")},
        {"/in.txt", stored("text/plain", "<p>")},
        {"/sub/up.txt", stored("text/plain", "<p>")},
        {"/sub/parent/page.html", stored("text/html", "<p>")},
        {"/etcdir/secret.txt", forbidden},
        {"/etcdir/missing.txt", forbidden},
        {"/out.txt", forbidden},
        {"/sub/parent/etcdir/secret.txt", forbidden},
        {"/missing.html", not_found},
        {"/sub/missing/deeper.html", not_found},
    };
    for (bool store : {true, false}) {
        SCOPED_TRACE(store ? "through the store" : "from disk");
        use_store_ = store;
        start(true, root.path());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(http_get(port_, c.path), c.reply);
        }
        server_->stop();
        delete server_;
        server_ = nullptr;
    }
}

TEST_F(HttpServerTest, FilesKeptFromDiskAreBounded) {
    TempDir root;
    for (const char* name : {"p1.html", "p2.html", "p3.html"}) root.write(name, std::string(1000, name[1]));
    start(true, root.path());
    server_->set_disk_store_max(2500);
    for (const char* name : {"p1.html", "p2.html", "p3.html"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(http_get(port_, std::string("/") + name), stored("text/html", std::string(1000, name[1])));
    }
    std::string body;
    EXPECT_TRUE(server_->content("p1.html", &body));
    EXPECT_TRUE(server_->content("p2.html", &body));
    EXPECT_FALSE(server_->content("p3.html", &body)) << "past the bound: served, not kept";
    // Not kept, so read again: a change on disk shows.
    root.write("p3.html", "new");
    EXPECT_EQ(http_get(port_, "/p3.html"), stored("text/html", "new"));
    // Content the program stores is not bounded by it.
    server_->set_content("flights.json", std::string(5000, 'f').c_str(), -1);
    EXPECT_EQ(http_body(http_get(port_, "/flights.json")), std::string(5000, 'f'));
}

TEST_F(HttpServerTest, ContentStore) {
    start();
    // Exactly the given length is copied: the source has no terminator.
    std::vector<char> three = {'a', 'b', 'c'};
    server_->set_content("x.txt", three.data(), 3);
    EXPECT_EQ(http_body(http_get(port_, "/x.txt")), "abc");
    server_->set_content("x.txt", "z", -1);  // shrinks in place
    EXPECT_EQ(http_body(http_get(port_, "/x.txt")), "z");
    // Larger than a worker's response buffer: served whole.
    std::string big(300000, 'q');
    big[299999] = 'Z';
    server_->set_content("x.txt", big.data(), static_cast<int>(big.size()));
    EXPECT_EQ(http_get(port_, "/x.txt"), stored("text/plain", big));
    std::string body;
    int hits = -1;
    server_->set_content("new.json", "{}", -1);
    ASSERT_TRUE(server_->content("new.json", &body, &hits));
    EXPECT_EQ(hits, 0);
    server_->clear_content();
    EXPECT_FALSE(server_->content("x.txt", &body));
    EXPECT_EQ(http_get(port_, "/"), fixed("HTTP/1.1 403 Forbidden", "FORBIDDEN :>"));
}

// With both workers busy and the one queue slot taken, the next requests
// wait in the listener instead of being closed unanswered: a busy moment
// delays a reply, it never drops one.
TEST_F(HttpServerTest, FullQueueMakesTheNextConnectionWait) {
    start();
    server_->set_content("ok.txt", "ok", -1);
    // Both workers held by the handler ...
    int a = http_connect(port_);
    http_send(a, "GET /block HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return state_.blocked.load() == 1; }));
    int b = http_connect(port_);
    http_send(b, "GET /block HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return state_.blocked.load() == 2; }));
    // ... one connection in the queue, more behind it.
    int queued = http_connect(port_);
    http_send(queued, "GET /ok.txt HTTP/1.1\r\n\r\n");
    std::vector<int> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(http_connect(port_));
        http_send(waiting.back(), "GET /ok.txt HTTP/1.1\r\n\r\n");
    }
    release();
    EXPECT_EQ(http_body(http_read_to_close(a)), "released");
    EXPECT_EQ(http_body(http_read_to_close(b)), "released");
    EXPECT_EQ(http_read_to_close(queued), stored("text/plain", "ok"));
    for (int fd : waiting) EXPECT_EQ(http_read_to_close(fd), stored("text/plain", "ok"));
    for (int fd : {a, b, queued}) ::close(fd);
    for (int fd : waiting) ::close(fd);
}

// Requests sent together on one connection: the second is answered (it
// used to be taken for part of the first one's headers), and those after
// the last one answered meet a clean close, which HTTP clients take as a
// reason to send them again; never a reset that would cut an answer short.
TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredOrRefused) {
    start();
    const std::string big(3u << 20, 'b');  // more than the sockets hold at once
    server_->set_content("a.txt", "first", -1);
    server_->set_content("big.txt", big.c_str(), static_cast<int>(big.size()));
    const std::string keep = "GET /a.txt HTTP/1.1\r\nConnection: keep-alive\r\nHost: h\r\n\r\n";
    const std::string last = "GET /a.txt HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string keep_big = "GET /big.txt HTTP/1.1\r\nConnection: keep-alive\r\nHost: h\r\n\r\n";
    struct Case {
        const char* legend;
        std::string requests;
        std::string replies;
    };
    const Case cases[] = {
        {"two", keep + last, stored("text/plain", "first", "keep-alive") + stored("text/plain", "first")},
        {"three, the third refused after a long answer", keep + keep_big + keep,
         stored("text/plain", "first", "keep-alive") + stored("text/plain", big, "keep-alive")},
        {"one more after a last request", last + keep, stored("text/plain", "first")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        // A small window keeps the end of a long answer on the server's
        // side until the client reads it.
        int fd = connect_with_window(port_, 4096);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(http_send(fd, c.requests));
        bool closed = false;
        const std::string got = http_read_to_close(fd, &closed);
        EXPECT_TRUE(got == c.replies) << got.size() << " bytes of " << c.replies.size() << ":\n"
                                      << got.substr(0, 300);
        EXPECT_TRUE(closed);
        ::close(fd);
    }
}

// A request that arrives while the connection's last answer is still on
// its way is not read; the close that follows must not reset the
// connection, which would throw away the end of that answer.
TEST_F(HttpServerTest, RequestAfterTheLastOneLeavesItsAnswerWhole) {
    start();
    const std::string big(3u << 20, 'b');
    const int fd = long_answer_begun(big);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(http_send(fd, "GET /big.txt HTTP/1.1\r\nHost: h\r\n\r\n"));
    bool closed = false;
    const std::string got = http_read_to_close(fd, &closed);
    EXPECT_TRUE(got == stored("text/plain", big)) << got.size() << " bytes";
    EXPECT_TRUE(closed);
    ::close(fd);
}

// A stop closes the connections the listener holds unanswered rather
// than letting them hold the stop up.
TEST_F(HttpServerTest, StopEndsTheWaitForTheSlot) {
    start();
    int a = http_connect(port_);
    http_send(a, "GET /block HTTP/1.1\r\n\r\n");
    int b = http_connect(port_);
    http_send(b, "GET /block HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return state_.blocked.load() == 2; }));
    int queued = http_connect(port_);
    int waiting = http_connect(port_);
    std::thread stopper([&] { server_->stop(); });
    // The stop waits for the blocked workers: let them go once it began.
    ASSERT_TRUE(wait_until([&] { return !server_->running(); }));
    release();
    stopper.join();
    bool closed = false;
    EXPECT_EQ(http_read_to_close(waiting, &closed), "");
    EXPECT_TRUE(closed);
    for (int fd : {a, b, queued, waiting}) ::close(fd);
}

namespace {
// A request deadline long enough that no trickling client is dropped
// while the test runs: what keeps the others served is not the deadline.
class HttpServerTrickleTest : public HttpServerTest {
    void timing_adjust(httpd_timing_t& t) override { t.request_deadline_ms = 600000; }
};

// Clients that each send a request head a byte at a time and never end
// it, some on a connection whose first request was answered.
struct Tricklers {
    Tricklers(uint16_t port, int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = http_connect(port);
            EXPECT_GE(fd, 0);
            if (i % 5 == 0) {
                http_send(fd, "GET /flights.json HTTP/1.1\r\nConnection: keep-alive\r\nHost: h\r\n\r\n");
                EXPECT_NE(http_read_reply(fd).find("Connection: keep-alive"), std::string::npos);
            }
            fds.push_back(fd);
        }
        thread = std::thread([this] {
            const std::string head = "GET /flights.json HTTP/1.1\r\nHost: h\r\nX-Slow: ";
            for (size_t sent = 0; !stop; ++sent) {
                const char byte = sent < head.size() ? head[sent] : 'z';
                for (int fd : fds) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                // The tricklers' pace, not a synchronisation.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~Tricklers() {
        stop = true;
        thread.join();
        for (int fd : fds) ::close(fd);
    }
    std::vector<int> fds;
    std::atomic<bool> stop{false};
    std::thread thread;
};
}  // namespace

// Reading a request ties up no worker: with fifty clients trickling their
// requests, another one's request is answered at once, every time.
TEST_F(HttpServerTrickleTest, TricklingClientsLeaveTheServerToOthers) {
    start();
    server_->set_content("flights.json", "{}", -1);
    Tricklers slow(port_, 50);
    ASSERT_TRUE(wait_until([&] { return server_->connections_reading() == 50; }));
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        const auto begun = std::chrono::steady_clock::now();
        const int fd = http_connect(port_);
        ASSERT_GE(fd, 0);
        http_send(fd, "GET /flights.json HTTP/1.1\r\nHost: h\r\n\r\n");
        const std::string reply = http_read_to_close(fd, nullptr, std::chrono::milliseconds(1000));
        ::close(fd);
        const auto took = std::chrono::steady_clock::now() - begun;
        if (reply == stored("application/json", "{}") && took <= std::chrono::seconds(1) * slow_factor()) ++answered;
    }
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(server_->connections_reading(), 50u) << "the tricklers were held all along";
}

// At the bound of connections being read, the one read longest gives way
// to a newcomer: however many clients trickle, one that sends its request
// at once gets in.
TEST_F(HttpServerTrickleTest, AtTheBoundTheLongestReadGivesWay) {
    connections_max_ = 4;
    start();
    server_->set_content("ok.txt", "ok", -1);
    std::vector<int> slow;
    for (int i = 0; i < 4; ++i) {
        slow.push_back(http_connect(port_));
        http_send(slow.back(), "GET /ok.txt HTTP/1.1\r\n");
        ASSERT_TRUE(wait_until([&] { return server_->connections_reading() == slow.size(); }));
    }
    EXPECT_EQ(http_get(port_, "/ok.txt"), stored("text/plain", "ok"));
    bool closed = false;
    EXPECT_EQ(http_read_to_close(slow[0], &closed), "");
    EXPECT_TRUE(closed) << "the oldest gave way";
    EXPECT_TRUE(wait_until([&] { return server_->connections_reading() == 3; }));
    for (int fd : slow) ::close(fd);
}

TEST_F(HttpServerTest, StartAndStopOnlyOnce) {
    start();
    EXPECT_EQ(server_->start(2), -1);
    EXPECT_EQ(server_->stop(), 0);
    EXPECT_EQ(server_->stop(), -1);
    EXPECT_FALSE(server_->running());
}

namespace {
// Waits long enough that a stop held up by a slow client would be seen.
class HttpServerStopTest : public HttpServerTest {
    void timing_adjust(httpd_timing_t& t) override {
        t.socket_timeout_s = 600;
        t.request_deadline_ms = 600000;
        t.reply_deadline_ms = 600000;
    }
};
}  // namespace

// Both workers held by slow clients, one that stopped reading a long
// answer and one still sending its request: a stop ends their reads and
// sends at once instead of waiting for the clients.
TEST_F(HttpServerStopTest, SlowClientsNeverHoldUpAStop) {
    start();
    const int reader = long_answer_begun(std::string(16u << 20, 'b'));
    ASSERT_GE(reader, 0);
    int sender = http_connect(port_);
    ASSERT_TRUE(http_send(sender, "GET /big.txt HTTP/1.1\r\nHost: "));  // and no more
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server_->stop();
        stopped = true;
    });
    EXPECT_TRUE(wait_until([&] { return stopped.load(); }));
    stopper.join();
    for (int fd : {reader, sender}) {
        bool closed = false;
        http_read_to_close(fd, &closed);
        EXPECT_TRUE(closed);
        ::close(fd);
    }
}

namespace {
class HttpServerDeadlineTest : public HttpServerTest {
    void timing_adjust(httpd_timing_t& t) override { t.request_deadline_ms = 300; }
};
}  // namespace

TEST_F(HttpServerDeadlineTest, TricklingClientIsDropped) {
    start();
    server_->set_content("ok.txt", "ok", -1);
    int fd = http_connect(port_);
    http_send(fd, "GET /ok.txt HTTP/1.1\r\n");  // and nothing more
    bool closed = false;
    EXPECT_EQ(http_read_to_close(fd, &closed), "");
    EXPECT_TRUE(closed);
    ::close(fd);
    EXPECT_EQ(http_get(port_, "/ok.txt"), stored("text/plain", "ok"));
}

namespace {
class HttpServerReplyDeadlineTest : public HttpServerTest {
    void timing_adjust(httpd_timing_t& t) override { t.reply_deadline_ms = 300; }
};

// A client that reads steadily but slowly: every send of the server
// progresses well within its time-out, yet the whole reply takes far
// longer than any client would wait for a worker.
struct SlowReader {
    explicit SlowReader(uint16_t port) {
        fd = connect_with_window(port, 65536);
        http_send(fd, "GET /big.bin HTTP/1.1\r\n\r\n");
        reader = std::thread([this] {
            std::vector<char> buf(65536);
            while (!stop) {
                // The reader's pace (about 1.3 MB/s), not a synchronisation.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;
                if (n > 0) received += n;
            }
        });
    }
    ~SlowReader() {
        stop = true;
        reader.join();
        ::close(fd);
    }
    int fd;
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::thread reader;
};
}  // namespace

TEST_F(HttpServerReplyDeadlineTest, SlowReadersOfDiskFilesCannotHoldTheWorkers) {
    TempDir root;
    root.write("big.bin", std::string(32u << 20, 'l'));
    root.write("small.txt", "small");
    use_store_ = false;  // every name from disk, as the log files are
    start(false, root.path());
    // Both workers serve a slow reader (each taken before the next comes:
    // the queue holds one); the whole reply's bound frees them, so a third
    // client is answered while the slow ones still read.
    SlowReader first(port_);
    ASSERT_TRUE(wait_until([&] { return first.received > 0; }));
    SlowReader second(port_);
    ASSERT_TRUE(wait_until([&] { return second.received > 0; }));
    EXPECT_EQ(http_get(port_, "/small.txt"), stored("text/plain", "small"));
}

TEST_F(HttpServerTest, ContentReplacedUnderLoad) {
    start();
    // Every version of the body is one repeated letter and its own length.
    auto version = [](int i) { return std::string(static_cast<size_t>(100 + (i * 37) % 5000), 'a' + i % 26); };
    server_->set_content("flights.json", version(0).c_str(), -1);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 1; !stop; ++i) {
            std::string v = version(i);
            server_->set_content("flights.json", v.c_str(), static_cast<int>(v.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a new version every few ms
        }
    });
    std::atomic<int> good{0}, bad{0}, refused{0};
    auto client = [&] {
        for (int i = 0; i < 150; ++i) {
            std::string r = http_get(port_, "/flights.json");
            // Two clients polling at once keep the one queue slot taken:
            // every request must still be answered.
            if (r.empty()) {
                ++refused;
                continue;
            }
            std::string body = http_body(r);
            bool ok = r.compare(0, 15, "HTTP/1.1 200 OK") == 0 && !body.empty() &&
                      body.find_first_not_of(body[0]) == std::string::npos &&
                      r.find("Content-Length: " + std::to_string(body.size()) + "\r\n") != std::string::npos;
            (ok ? good : bad)++;
        }
    };
    std::thread c1(client), c2(client);
    c1.join();
    c2.join();
    stop = true;
    writer.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(good.load(), 300);
}

// Log files: only a plain name, from the working directory. Runs in a
// child that changes its working directory.
TEST(HttpServerLogFiles, OnlyPlainNamesFromTheWorkingDirectory) {
    TempDir dir;
    dir.write("kestrad.log", "log line\n");
    ASSERT_EQ(::mkdir(dir.file("var").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("var/log").c_str(), 0755), 0);
    dir.write("var/log/x.log", "not for the web\n");
    dir.write("secret.login", "not a log file\n");
    ASSERT_EQ(::symlink(dir.file("var/log/x.log").c_str(), dir.file("passwd.log").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("d.log").c_str(), 0755), 0);
    auto child = [&] {
        int failures = 0;
        auto check = [&](const std::string& what, const std::string& got, const std::string& want) {
            if (got != want) {
                std::fprintf(stderr, "%s: got [%s]\n", what.c_str(), got.c_str());
                ++failures;
            }
        };
        cHTTPServer s;
        s.configure(loopback_httpd_config("[t]"));
        httpd_timing_t t;
        t.listen_poll_ms = 50;
        t.queue_wait_s = 1;
        s.set_timing(t);
        s.start(2);
        if (!wait_until([&] { return s.bound_port() != 0; })) _exit(100);
        uint16_t port = s.bound_port();
        const std::string forbidden = fixed("HTTP/1.1 403 Forbidden", "FORBIDDEN :>");
        if (::chdir("/") != 0) _exit(101);
        check("//etc/passwd", http_get(port, "//etc/passwd"), forbidden);
        check("//var/log/x.log", http_get(port, "//var/log/x.log"), forbidden);
        check("/var/log/x.log", http_get(port, "/var/log/x.log"), forbidden);
        if (::chdir(dir.path().c_str()) != 0) _exit(102);
        check("/var/log/x.log here", http_get(port, "/var/log/x.log"), forbidden);
        check("/kestrad.log", http_get(port, "/kestrad.log"), stored("text/plain", "log line\n"));
        check("/other.log", http_get(port, "/other.log"), fixed("HTTP/1.1 404 Not Found", "NOT FOUND :>"));
        // Only names that end in ".log", and only the files themselves.
        check("/secret.login", http_get(port, "/secret.login"), forbidden);
        check("/passwd.log", http_get(port, "/passwd.log"), forbidden);
        check("/d.log", http_get(port, "/d.log"), forbidden);
        s.stop();
        _exit(failures);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(HttpServerLog, LinesWithPrefixAndStreams) {
    cHTTPServer first, second;
    httpd_config_t c = loopback_httpd_config("[web]");
    c.quiet = 0;
    httpd_timing_t t;
    t.listen_poll_ms = 50;
    t.queue_wait_s = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    first.configure(c);
    first.set_timing(t);
    ASSERT_EQ(first.start(2), 2);
    ASSERT_TRUE(wait_until([&] { return first.bound_port() != 0; }));
    http_get(first.bound_port(), "/json2");
    // A second server on the same port cannot bind: its listener ends.
    c.port = first.bound_port();
    second.configure(c);
    second.set_timing(t);
    ASSERT_EQ(second.start(1), 1);
    // Stopping joins the second listener, so its bind is tried while the
    // first server still holds the port.
    EXPECT_EQ(second.stop(), 0);
    EXPECT_EQ(first.stop(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    for (const char* line : {"[web][i]Server started, listening on 127.0.0.1:0\n",
                             "[web][i]new connection accepted from 127.0.0.1:", "[web][d]Master thread terminated\n",
                             "[web][d]Client handler thread terminated\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_NE(err.find("[web][e]bind function failed, errno: 98\n"), std::string::npos) << err;
}
