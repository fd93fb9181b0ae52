// The uploader against a stand-in statistics endpoint: the request it
// posts, the replies it accepts, its back-off, and the thread's intervals,
// stop and concurrency. The clock is pinned and the sleeps either counted
// or held at a gate the test opens, so nothing waits in real time except
// where the test is about the real waits ending at a stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http_server.h"
#include "service/feed.h"
#include "service/service_link.h"
#include "stats_fixture.h"
#include "stats_gate.h"
#include "support/test_support.h"

using namespace stats_test;
using testing_support::wait_until;

namespace {

constexpr time_t kStart = StatsGate::kStart;

std::string http_length(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The body in the given chunks; without the last chunk when `open`.
std::string http_chunked(const std::vector<std::string>& chunks, bool open = false) {
    std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[16];
    for (const auto& c : chunks) {
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        r += size + c + "\r\n";
    }
    if (!open) r += "0\r\n\r\n";
    return r;
}

struct request_t {
    std::string path;  // before "?"
    std::map<std::string, std::string> query;
    std::string head;
    std::string body;
};

request_t parse_request(const std::string& raw) {
    request_t r;
    const size_t end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, end + 2);  // every header line with its CR LF
    r.body = end == std::string::npos ? "" : raw.substr(end + 4);
    const size_t sp1 = raw.find(' '), sp2 = raw.find(' ', sp1 + 1);
    const std::string target = raw.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    std::string rest = q == std::string::npos ? "" : target.substr(q + 1);
    size_t from = 0;
    while (from <= rest.size() && !rest.empty()) {
        size_t amp = rest.find('&', from);
        std::string kv = rest.substr(from, amp == std::string::npos ? std::string::npos : amp - from);
        size_t eq = kv.find('=');
        r.query[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
        if (amp == std::string::npos) break;
        from = amp + 1;
    }
    return r;
}

std::string repeated(const std::string& text, int times) {
    std::string r;
    for (int i = 0; i < times; ++i) r += text;
    return r;
}

// Replies in order, the last one repeated.
FakeHttpServer::responder_t scripted(std::vector<FakeHttpServer::reply_t> replies) {
    auto next = std::make_shared<std::atomic<size_t>>(0);
    return [replies, next](const std::string&) {
        size_t i = (*next)++;
        return replies[i < replies.size() ? i : replies.size() - 1];
    };
}

class StatsUpload : public StatsState {
protected:
    void TearDown() override {
        gate_.stop_thread();
        StatsState::TearDown();
    }

    void use(const FakeHttpServer& server) { gate_.use(server.port()); }
    void grant(unsigned seconds) { gate_.grant(seconds); }
    void unlimited() { gate_.unlimited(); }
    bool held() { return gate_.held(); }
    std::vector<unsigned> sleeps() { return gate_.sleeps(); }
    void stop_thread() { gate_.stop_thread(); }

    StatsGate gate_;
};

// Posts the current collection as a thread would and returns the log.
std::string upload_now(int* result, time_t now = kStart) {
    testing::internal::CaptureStdout();
    *result = stats_upload(stats_collection(0), now);
    return testing::internal::GetCapturedStdout();
}

std::string expected_payload(uint32_t now) {
    std::vector<uint8_t> b(kStatsPayloadSize);
    const size_t n = stats_build_payload(stats_collection(0), now, b.data(), b.size());
    return std::string(reinterpret_cast<const char*>(b.data()), n);
}

TEST_F(StatsUpload, PostsThePayloadWithItsDigestAndTheKeyInTheQuery) {
    struct case_t {
        const char* legend;
        const char* key;
        char letter;
        std::string i1, i4, i5;
    };
    const case_t cases[] = {
        // "abc" padded with a zero byte: 0x00636261.
        {"a short key", "abc", 'F', [] {
             char t[16];
             std::snprintf(t, sizeof t, "%x", 0x00636261u ^ static_cast<uint32_t>(kStart));
             return std::string(t);
         }(),
         "YWJj", "F"},
        {"a long key and the default letter", "0123456789ABCDEF", 0, [] {
             char t[16];
             std::snprintf(t, sizeof t, "%x", 0x33323130u ^ static_cast<uint32_t>(kStart));
             return std::string(t);
         }(),
         "MDEyMzQ1Njc4OUFCQ0RFRg==", "T"},
        {"no key", nullptr, 'F', [] {
             char t[16];
             std::snprintf(t, sizeof t, "%x", static_cast<uint32_t>(kStart));
             return std::string(t);
         }(),
         "", "F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        stats_reset_state(true);
        FakeHttpServer server(http_length("OK\n"));
        use(server);
        stats_configure(nullptr, nullptr, 600, c.key, c.letter);
        add(wire_record(0x4CA123, feet(35000), lat_of(18204), lon_of(-1000)) +
            wire_record(0x4CA123, feet(36000), lat_of(18304), lon_of(-1000)) +
            wire_record(0x3C0001, feet(1000), lat_of(100), lon_of(200)));
        int r = 0;
        const std::string log = upload_now(&r);
        EXPECT_EQ(r, 1);
        ASSERT_EQ(server.requests().size(), 1u);
        const request_t q = parse_request(server.requests()[0]);
        const std::string body = expected_payload(static_cast<uint32_t>(kStart));
        EXPECT_EQ(q.head.substr(0, 5), "POST ");
        EXPECT_NE(q.head.find("\r\nHost: " + std::string(kServiceFeedWebHost) + "\r\n"), std::string::npos);
        EXPECT_EQ(q.path, "/new-stats/new-stats.php");
        EXPECT_EQ(q.body, body);
        EXPECT_EQ(q.body.size(), 16u + 13 + 5 + 13);
        EXPECT_EQ(q.query.at("i1"), c.i1);
        EXPECT_EQ(q.query.at("i2"), "1700000000");
        EXPECT_EQ(q.query.at("i3"), sha1_hex(q.body));
        EXPECT_EQ(q.query.at("i4"), c.i4);
        EXPECT_EQ(q.query.at("i5"), c.i5);
        EXPECT_EQ(q.query.at("v"), "3");
        EXPECT_EQ(q.query.size(), 6u);
        EXPECT_EQ(log, "[stats][i]sent 47 bytes\n");
    }
}

TEST_F(StatsUpload, ConfiguredHostAndPathAreUsed) {
    FakeHttpServer server(http_length("OK\n"));
    use(server);
    stats_configure("stats.example", "/up.php", 600, "k", 'T');
    stats_configure(nullptr, nullptr, 600, "k", 'T');  // keeps host and path
    int r = 0;
    upload_now(&r);
    EXPECT_EQ(r, 1);
    ASSERT_EQ(server.requests().size(), 1u);
    const request_t q = parse_request(server.requests()[0]);
    EXPECT_EQ(q.path, "/up.php");
    EXPECT_NE(q.head.find("\r\nHost: stats.example\r\n"), std::string::npos);
    // An empty collection: the header alone, no entries.
    EXPECT_EQ(q.body.size(), 16u);
    EXPECT_EQ(get_le32(bytes(q.body) + 12), 0u);
    EXPECT_EQ(q.query.at("i3"), sha1_hex(q.body));
}

TEST_F(StatsUpload, RepliesTriesAndBackOff) {
    using reply_t = FakeHttpServer::reply_t;
    struct case_t {
        const char* legend;
        std::vector<reply_t> replies;
        int result;
        size_t requests;
        std::vector<unsigned> sleeps;
        std::string log;
        // Each read's wait: short only where a reply held open must end by
        // it; a loaded machine may pause a healthy sender for longer.
        int read_s = 10;
    };
    const std::string five_errors = "[stats][e]ERR\n[stats][e]ERR\n[stats][e]ERR\n[stats][e]ERR\n[stats][e]ERR\n";
    const case_t cases[] = {
        {"OK line with a Content-Length", {{http_length("OK\n")}}, 1, 1, {}, "[stats][i]sent 16 bytes\n"},
        {"OK ending a Content-Length body", {{http_length("OK")}}, 1, 1, {}, "[stats][i]sent 16 bytes\n"},
        {"OK line in a chunked body", {{http_chunked({"OK\n"})}}, 1, 1, {}, "[stats][i]sent 16 bytes\n"},
        {"OK ending a chunked body", {{http_chunked({"O", "K"})}}, 1, 1, {}, "[stats][i]sent 16 bytes\n"},
        {"ERR then OK in one body", {{http_length("ERR\nOK\n")}}, 1, 1, {},
         "[stats][e]ERR\n[stats][i]sent 16 bytes\n"},
        {"ERR then OK in chunks", {{http_chunked({"ERR\n", "OK\r\n"})}}, 1, 1, {},
         "[stats][e]ERR\n[stats][i]sent 16 bytes\n"},
        {"ERR held open, then OK", {{http_chunked({"ERR\n"}, true), false}, {http_length("OK\n")}}, 1, 2, {5},
         "[stats][e]ERR\n[stats][i]sent 16 bytes\n", 1},
        {"a refused status, then OK",
         {{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}, {http_length("OK\n")}}, 1, 2, {5},
         "[stats][i]sent 16 bytes\n"},
        {"an empty body, then OK", {{http_length("")}, {http_length("OK\n")}}, 1, 2, {5},
         "[stats][i]sent 16 bytes\n"},
        {"OK only on the fourth try", {{http_length("ERR\n")}, {http_length("ERR\n")}, {http_length("ERR\n")},
                                      {http_length("OK\n")}},
         1, 4, {5, 10, 15}, "[stats][e]ERR\n[stats][e]ERR\n[stats][e]ERR\n[stats][i]sent 16 bytes\n"},
        {"five failures, then dropped", {{http_length("ERR\n")}}, 0, 5, {5, 10, 15, 20, 25}, five_errors},
        {"error lines holding escapes, a bell and U+009B: shown as text",
         {{http_length("ERR\x1b]0;x\x07\x1b[2J\xC2\x9B" "31m\n[main][i]Terminated successfully\nOK\n")}}, 1, 1, {},
         "[stats][e]ERR?]0;x??[2J?31m\n[stats][e][main][i]Terminated successfully\n[stats][i]sent 16 bytes\n"},
        {"a lower-case ok is not OK", {{http_length("ok\n")}}, 0, 5, {5, 10, 15, 20, 25},
         "[stats][e]ok\n[stats][e]ok\n[stats][e]ok\n[stats][e]ok\n[stats][e]ok\n"},
        // A server gone wrong must not fill the log: five lines a try.
        {"OK after six error lines", {{http_length(repeated("ERR\n", 6) + "OK\n")}}, 1, 1, {},
         five_errors + "[stats][i]sent 16 bytes\n"},
        {"megabytes of error lines", {{http_length(repeated("ERR\n", 1 << 19))}}, 0, 5, {5, 10, 15, 20, 25},
         repeated(five_errors, 5)},
        {"megabytes of error lines, never framed", {{"HTTP/1.1 200 OK\r\n\r\n" + repeated("ERR\n", 1 << 19)}}, 0,
         5, {5, 10, 15, 20, 25}, repeated(five_errors, 5)},
        // One try receives 4 KiB at most, its head included.
        {"OK past the first 4 KiB", {{http_length(repeated("\n", 4096) + "OK\n")}, {http_length("OK\n")}}, 1, 2,
         {5}, "[stats][e]\n[stats][e]\n[stats][e]\n[stats][e]\n[stats][e]\n[stats][i]sent 16 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        FakeHttpServer server(scripted(c.replies));
        use(server);
        stats_hooks().reply_timeout_s = c.read_s;
        unlimited();
        gate_.clear_sleeps();
        int r = -1;
        const std::string log = upload_now(&r);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(server.requests().size(), c.requests);
        EXPECT_EQ(sleeps(), c.sleeps);
        EXPECT_EQ(log, c.log);
    }
}

// stats_upload on a thread of its own, so that a test tells a try that
// ends from one that never does. Started after the stand-in server, and
// declared before it: the server goes first, which ends any exchange with
// it, and the upload can then be joined.
class UploadThread {
public:
    ~UploadThread() {
        if (thread_.joinable()) thread_.join();
        if (capturing_) testing::internal::GetCapturedStdout();
    }
    void start() {
        testing::internal::CaptureStdout();
        capturing_ = true;
        thread_ = std::thread([this] {
            result_ = stats_upload(stats_collection(0), kStart);
            done_ = true;
        });
    }
    // Whether the upload ends within a bound far above what it needs.
    bool ends() { return wait_until([this] { return done_.load(); }, std::chrono::milliseconds(10000)); }
    int result() const { return result_; }
    std::string log() {
        thread_.join();
        capturing_ = false;
        return testing::internal::GetCapturedStdout();
    }

private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<int> result_{-1};
    bool capturing_ = false;
};

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A server that never stops answering, one piece at a time, each well
// within the reply time-out: the try ends at its own deadline (a second
// here) wherever the reply trickles, and the next try goes ahead.
TEST_F(StatsUpload, AReplyThatKeepsTricklingEndsAtTheTrysDeadline) {
    using reply_t = FakeHttpServer::reply_t;
    struct case_t {
        const char* legend;
        reply_t first;
    };
    const case_t cases[] = {
        {"an error line every 100 ms", reply_t::dripping("HTTP/1.1 200 OK\r\n\r\n", "ERR\n", 100)},
        {"a head that never ends", reply_t::dripping("HTTP/1.1 200 OK\r\n", "X-Wait: 1\r\n", 100)},
        {"a line that never ends", reply_t::dripping("HTTP/1.1 200 OK\r\n\r\n", "E", 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        UploadThread upload;
        FakeHttpServer server(scripted({c.first, {http_length("OK\n")}}));
        use(server);
        unlimited();
        gate_.clear_sleeps();
        stats_hooks().try_timeout_s = 1;
        upload.start();
        ASSERT_TRUE(upload.ends());
        const std::string log = upload.log();
        EXPECT_EQ(upload.result(), 1);
        EXPECT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(sleeps(), std::vector<unsigned>{5});
        EXPECT_LE(count_of(log, "[stats][e]"), 5u) << log;
        EXPECT_EQ(log.substr(log.size() - 24), "[stats][i]sent 16 bytes\n") << log;
    }
}

// The stop ends a try in progress (whose deadline is far off) and no
// other try follows.
TEST_F(StatsUpload, AStopEndsATryInProgress) {
    UploadThread upload;
    FakeHttpServer server(scripted({FakeHttpServer::reply_t::dripping("HTTP/1.1 200 OK\r\n\r\n", "ERR\n", 100)}));
    use(server);
    unlimited();
    upload.start();
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }));
    stats_stop();
    ASSERT_TRUE(upload.ends());
    upload.log();
    EXPECT_EQ(upload.result(), 0);
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(StatsUpload, NoServerFailsEveryTry) {
    uint16_t port = 0;
    int fd = testing_support::bind_loopback_tcp(&port);  // refuses connections
    ASSERT_GE(fd, 0);
    gate_.use(port);
    unlimited();
    testing::internal::CaptureStderr();
    int r = -1;
    upload_now(&r);
    testing::internal::GetCapturedStderr();
    ::close(fd);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(sleeps(), (std::vector<unsigned>{5, 10, 15, 20, 25}));
}

TEST_F(StatsUpload, ARequestPathThatDoesNotFitIsNotSent) {
    FakeHttpServer server(http_length("OK\n"));
    use(server);
    unlimited();
    stats_configure(nullptr, nullptr, 600, std::string(400, 'k').c_str(), 'T');
    int r = -1;
    const std::string log = upload_now(&r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(server.connections(), 0);
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(log.rfind("[stats][e]", 0), 0u) << log;
}

TEST_F(StatsUpload, ACollectionPastTheBufferPostsWhatFits) {
    FakeHttpServer server(http_length("OK\n"));
    use(server);
    std::string records;
    for (uint32_t a = 1; a <= 10003; ++a) records += wire_record(a, feet(1000), lat_of(10), lon_of(10));
    add(records);
    int r = 0;
    upload_now(&r);
    EXPECT_EQ(r, 1);
    ASSERT_EQ(server.requests().size(), 1u);
    const request_t q = parse_request(server.requests()[0]);
    EXPECT_EQ(q.body.size(), 16u + 13u * 10002);
    EXPECT_EQ(get_le32(bytes(q.body) + 12), 10002u);
    EXPECT_EQ(q.query.at("i3"), sha1_hex(q.body));
}

TEST_F(StatsUpload, TheThreadUploadsEachIntervalAndFillsTheOtherCollectionMeanwhile) {
    FakeHttpServer server(http_length("OK\n"));
    use(server);
    stats_configure(nullptr, nullptr, 10, "key", 'F');
    add(wire_record(0x111111, feet(1000), lat_of(10), lon_of(10)));
    testing::internal::CaptureStdout();
    stats_start();
    ASSERT_TRUE(stats_started());
    grant(8);
    ASSERT_TRUE(wait_until([&] { return held() && gate_.now() == kStart + 8; }));
    EXPECT_EQ(server.connections(), 0);  // not before the interval
    grant(2);
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1 && held(); }));
    // The thread waits at the gate: it has emptied the collection it left.
    EXPECT_EQ(stats_current_index(), 1);
    EXPECT_TRUE(stats_collection(0).empty());
    add(wire_record(0x222222, feet(1000), lat_of(10), lon_of(10)));
    EXPECT_EQ(stats_collection(1).count(0x222222), 1u);
    grant(10);
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 2 && held(); }));
    stop_thread();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "[stats][i]Stats thread started\n[stats][i]sent 29 bytes\n[stats][i]sent 29 bytes\n");

    const request_t first = parse_request(server.requests()[0]);
    const request_t second = parse_request(server.requests()[1]);
    EXPECT_EQ(first.query.at("i2"), std::to_string(kStart + 10));
    EXPECT_EQ(get_le32(bytes(first.body)), 0x03030303u);
    EXPECT_EQ(get_le32(bytes(first.body) + 16), 0x111111u);
    EXPECT_EQ(second.query.at("i2"), std::to_string(kStart + 20));
    EXPECT_EQ(get_le32(bytes(second.body) + 16), 0x222222u);
    // Every wait of the loop is one 2-s step.
    for (unsigned s : sleeps()) EXPECT_EQ(s, 2u);
}

// The real waits: a stop ends the 2-s step and the back-off at once, with
// no further try.
TEST_F(StatsUpload, AStopEndsTheWaitAndTheBackOff) {
    struct case_t {
        const char* legend;
        bool failing_server;
    };
    for (const case_t& c : {case_t{"waiting for the interval", false}, case_t{"in the back-off", true}}) {
        SCOPED_TRACE(c.legend);
        stats_reset_state(false);
        FakeHttpServer server(http_length("ERR\n"));
        stats_hooks_t& h = stats_hooks();
        h.connect_host = "127.0.0.1";
        h.port = server.port();
        // Failing: a clock that always runs an interval ahead, so the thread
        // uploads at once and fails into its 5-s back-off.
        static std::atomic<time_t> racing{kStart};
        h.now = c.failing_server ? +[] { return racing += 1000; } : +[] { return kStart; };
        testing::internal::CaptureStdout();
        stats_start();
        ASSERT_TRUE(stats_started());
        if (c.failing_server) {
            ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1; }));
        }
        stats_stop();
        EXPECT_TRUE(stats_join(2));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(server.requests().size(), c.failing_server ? 1u : 0u);
        reset_stats_hooks();
    }
}

TEST_F(StatsUpload, TestHookSendsUploadsToTheLocalPortAtItsInterval) {
    FakeHttpServer server(http_length("OK\n"));
    gate_.use(server.port());
    stats_hooks().connect_host = nullptr;  // the test hook points it
    stats_hooks().port = 80;
    const std::string value = std::to_string(server.port()) + ",4";
    ::setenv(kTestStatsVariable, value.c_str(), 1);
    testing::internal::CaptureStdout();
    stats_start();
    ::unsetenv(kTestStatsVariable);
    stats_configure(nullptr, nullptr, 600, "key", 'F');  // the hook's interval holds
    EXPECT_EQ(stats_interval(), 4);
    grant(4);
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1 && held(); }));
    stop_thread();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.rfind("[stats][w]", 0), 0u) << log;
    EXPECT_EQ(log.find("[stats][w]", 1), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1:" + std::to_string(server.port())), std::string::npos) << log;
    // The Host header stays the configured host.
    EXPECT_NE(server.requests()[0].find("\r\nHost: " + std::string(kServiceFeedWebHost) + "\r\n"),
              std::string::npos);
}

// The feed client's call at each configuration download: the key and
// letter every time, the thread once.
TEST_F(StatsUpload, TheFeedConfiguresEveryTimeAndStartsTheThreadOnce) {
    FakeHttpServer server(http_length("OK\n"));
    use(server);
    g_feed_state.stats_started.store(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(feed_enable_stats("feed-1", 'F', false), 0);
    EXPECT_FALSE(stats_started());
    EXPECT_EQ(stats_interval(), 600);
    EXPECT_EQ(feed_enable_stats("feed-2", 'T', true), 0);
    EXPECT_TRUE(stats_started());
    EXPECT_EQ(feed_enable_stats("feed-3", 'F', true), 0);
    grant(600);
    ASSERT_TRUE(wait_until([&] { return server.requests().size() == 1 && held(); }));
    stop_thread();
    const std::string log = testing::internal::GetCapturedStdout();
    g_feed_state.stats_started.store(0);
    EXPECT_EQ(log, "[stats][i]Stats thread started\n[stats][i]sent 16 bytes\n");  // one thread
    const request_t q = parse_request(server.requests()[0]);
    EXPECT_EQ(q.query.at("i4"), "ZmVlZC0z");  // the last key, "feed-3"
    EXPECT_EQ(q.query.at("i5"), "F");
}

TEST(StatsTestHook, ParsesPortAndSeconds) {
    struct case_t {
        const char* text;
        bool ok;
        uint16_t port;
        int seconds;
    };
    const case_t cases[] = {
        {"8080,5", true, 8080, 5},     {"1,1", true, 1, 1},      {"65535,86400", true, 65535, 86400},
        {"0,5", false, 0, 0},          {"65536,5", false, 0, 0}, {"8080,0", false, 0, 0},
        {"8080", false, 0, 0},         {"8080,", false, 0, 0},   {",5", false, 0, 0},
        {"8080,5x", false, 0, 0},      {"-1,5", false, 0, 0},    {"8080,-5", false, 0, 0},
        {" 8080,5", false, 0, 0},      {"", false, 0, 0},        {"99999999999999999999,5", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint16_t port = 7;
        int seconds = 7;
        EXPECT_EQ(parse_test_stats(c.text, &port, &seconds), c.ok);
        EXPECT_EQ(port, c.ok ? c.port : 7);
        EXPECT_EQ(seconds, c.ok ? c.seconds : 7);
    }
    EXPECT_FALSE(parse_test_stats(nullptr, nullptr, nullptr));
}

// Records added from two threads and the configuration rewritten while the
// thread switches collections and uploads: every record ends up in exactly
// one upload or in what is left at the stop.
TEST_F(StatsUpload, RecordsAddedWhileTheThreadSwitchesAndUploadsAreNeverLost) {
    FakeHttpServer server(http_length("OK\n"));
    use(server);
    stats_hooks().reply_timeout_s = 5;
    stats_configure(nullptr, nullptr, 4, "key", 'F');
    testing::internal::CaptureStdout();
    stats_start();
    // Uploads every other step while the records come in; stopped only
    // once the steps are used up, as a stop may cut an upload short.
    grant(100);
    constexpr int kCalls = 300, kBatch = 10, kAircraft = 50;
    std::vector<std::thread> adders;
    for (int t = 0; t < 2; ++t) {
        adders.emplace_back([t] {
            for (int i = 0; i < kCalls; ++i) {
                std::string batch;
                for (int k = 0; k < kBatch; ++k)
                    batch += wire_record(static_cast<uint32_t>(1 + (i * kBatch + k) % kAircraft), feet(1000 + i),
                                         lat_of(100 + i + t), lon_of(200 - i));
                add(batch);
            }
        });
    }
    std::thread configurer([] {
        for (int i = 0; i < 200; ++i)
            stats_configure(nullptr, nullptr, 4, i % 2 ? "a-much-longer-key" : "k", i % 2 ? 'F' : 'T');
    });
    for (auto& a : adders) a.join();
    configurer.join();
    ASSERT_TRUE(wait_until([&] { return held(); }, std::chrono::milliseconds(30000)));
    ASSERT_GE(server.requests().size(), 2u);
    stop_thread();
    testing::internal::GetCapturedStdout();

    uint64_t total = 0;
    for (const std::string& raw : server.requests()) {
        const request_t q = parse_request(raw);
        ASSERT_EQ(q.query.at("i3"), sha1_hex(q.body));
        const uint8_t* b = bytes(q.body);
        size_t off = 16;
        for (uint32_t i = 0; i < get_le32(b + 12); ++i) {
            total += get_le16(b + off + 4);
            off += 13 + 5 * get_le16(b + off + 6);
        }
        EXPECT_EQ(off, q.body.size());
    }
    for (int i = 0; i < 2; ++i)
        for (const auto& kv : stats_collection(i)) total += kv.second.records;
    EXPECT_EQ(total, 2u * kCalls * kBatch);
}

}  // namespace
