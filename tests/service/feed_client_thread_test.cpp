// The feed client against a stand-in configuration server: the download
// and its failures, then the thread's loops with a scripted session and
// waits that advance the pinned clock instead of sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http_server.h"
#include "fakes/stalling_peer.h"
#include "service/feed_client_fixture.h"
#include "service/feed_session.h"
#include "service/stats.h"
#include "support/test_support.h"

using namespace feed_client_test;

namespace {

// A refusal reply. The download prints its info text and stores it as the status info. The retry
// test also serves it as every failing body.
const char kError[] = "{\"result\":\"error\",\"info\":\"Invalid key\"}";
// A configuration with a primary server, one alternative, protocol tcp, skey SK and alias AL.
// Sessions driven by it are recorded as "feed-a:8099 AL SK 0 [feed]", and rotation alternates with
// feed-c:8100.
const char kTwoServers[] =
    "{\"result\":\"success\",\"feed\":{\"server\":\"feed-a\",\"port\":\"8099\",\"server_alt\":"
    "[{\"server\":\"feed-c\",\"port\":\"8100\"}],\"protocol\":\"tcp\",\"skey\":\"SK\",\"alias\":\"AL\"}}";

// A JSON document of exactly n bytes.
std::string document_of(size_t n) {
    // Starts from a valid document and pads it with trailing spaces, so the JSON stays valid at
    // any exact size at or above its own length. Below that length, resize would truncate it into
    // invalid JSON.
    std::string d = "{\"result\":\"success\",\"feed\":{}}";
    // Padding with spaces lets the Download table probe the 8190/8191-byte boundary with bodies
    // that differ only in length.
    d.resize(n, ' ');
    return d;
}

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Restarting the search at at + 1 also counts overlapping matches: "aa" in "aaa" counts 2. The
    // needles used here cannot overlap, so each hit is one printed line.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The thread's outside world, scripted. Only the feed thread touches it
// while the thread runs; the test reads it after the join.
struct Script {
    // One scripted session outcome: the value the session hook returns and how far the clock moves
    // during it.
    struct session_t {
        int result;
        int seconds;  // the session's length on the pinned clock
    };
    // Session i takes results[i]. Once the list runs out, session() falls back to session_t{-1,
    // 10}.
    static inline std::vector<session_t> results;  // later sessions: -1 after 10 s
    // Each session's arguments, formatted as "host:port alias key mode prefix". An empty alias or
    // key leaves a double space.
    static inline std::vector<std::string> sessions;
    // Each requested wait in call order, as asked for, before any conversion to seconds.
    static inline std::vector<unsigned> waits;  // milliseconds
    // The thread stops at this many waits. The default of 1 ends a test at the thread's first
    // wait.
    static inline size_t stop_after_waits = 1;

    static void reset() {
        results.clear();
        sessions.clear();
        waits.clear();
        stop_after_waits = 1;
    }
    static void sleep_ms(unsigned ms) {
        waits.push_back(ms);
        // Integer division adds whole seconds only, so 5500 ms moves the clock by 5 s. The retry
        // waits asserted later are whole seconds, so nothing is lost there.
        ClientPins::now += ms / 1000;
        // Clearing running after the chosen wait makes the thread's loops end without any real
        // sleeping.
        if (waits.size() >= stop_after_waits) g_settings.running = 0;
    }
    static int session(const char* host, uint16_t port, const char* alias, const char* key, int mode,
                       feed_event_fn callback, void* user, const char* prefix) {
        // The call's index is the number of sessions so far, which selects this call's scripted
        // outcome.
        const size_t i = sessions.size();
        sessions.push_back(std::string(host) + ":" + std::to_string(port) + " " + alias + " " + key + " " +
                           std::to_string(mode) + " " + prefix);
        // The thread must hand the session its own event callback with a null user pointer.
        EXPECT_EQ(callback, feed_event_callback);
        EXPECT_EQ(user, nullptr);
        const session_t s = i < results.size() ? results[i] : session_t{-1, 10};
        // Moving the pinned clock by the session's length is what the thread measures. Sessions of
        // 30 s and 600 s are treated as long; 29 s is treated as short.
        ClientPins::now += s.seconds;
        // A script that never stops must not spin for ever.
        if (sessions.size() > 50) g_settings.running = 0;
        // Returns the scripted result, or -1 once the script runs out.
        return s.result;
    }
};

}  // namespace

class FeedClientThread : public FeedClientFixture {
protected:
    // Installs the scripted sleep and session hooks, so the thread under test neither waits in
    // real time nor opens feed connections.
    void SetUp() override {
        FeedClientFixture::SetUp();
        Script::reset();
        feed_hooks().sleep_ms = Script::sleep_ms;
        feed_hooks().session = Script::session;
        // A loaded machine may pause a healthy stand-in for more than a
        // second; a test about a reply held open sets its own.
        feed_hooks().http_timeout_s = 10;
    }
    void TearDown() override {
        // Removes the variables point_at set, so the next test starts without them.
        unsetenv("QORVAUTHIP");
        unsetenv("QORVAUTHPORT");
        FeedClientFixture::TearDown();
    }

    // Directs the configuration download at a loopback port through two environment variables.
    // These are read at download time, so they must be set before the download or thread starts.
    void point_at(uint16_t port) {
        setenv("QORVAUTHIP", "127.0.0.1", 1);
        setenv("QORVAUTHPORT", std::to_string(port).c_str(), 1);
    }

    // Runs the thread to its end; what it printed.
    static std::string run_thread() {
        return printed([] {
            // The thread function must return null. The join completes before printed returns, so
            // the Script vectors are safe to read afterwards.
            std::thread t([] { EXPECT_EQ(th_network_client_feed(nullptr), nullptr); });
            t.join();
        });
    }
};

// Each case serves one canned reply. It then checks the return value, the printed text and three
// status entries, plus the exact request line.
TEST_F(FeedClientThread, Download) {
    const struct {
        const char* legend;
        FakeHttpServer::reply_t reply;
        int result;
        const char* printed;
        const char* status;
        const char* info;
        // Each read's wait: short only where a reply held open must end by it.
        int read_s = 10;
    } cases[] = {
        {"success", {FakeHttpServer::ok(kTwoServers), true}, 0, "", "success", ""},
        {"refused", {FakeHttpServer::ok(kError), true}, -1, "ERROR\n[error]: Invalid key\n", "error", "Invalid key"},
        {"no feed object", {FakeHttpServer::ok("{\"result\":\"success\"}"), true}, 0, "", "success", ""},
        {"malformed", {FakeHttpServer::ok("{\"result\":\"success\""), true}, -1, "ERROR\n[]: \n", "error", ""},
        {"body of 8190 bytes", {FakeHttpServer::ok(document_of(8190)), true}, 0, "", "success", ""},
        {"body of 8191 bytes", {FakeHttpServer::ok(document_of(8191)), true}, -1, "", "error", "<unset>"},
        {"body cut short", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":", true}, -1, "", "error",
         "<unset>"},
        {"body held open", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":", false}, -1, "", "error",
         "<unset>", 1},
        {"not found", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true}, -1,
         "ERROR\n[e]Could not retrieve configuration from Taldoria\n", "error", "connection error"},
        {"no reply at all", {"", false}, -1, "ERROR\n[e]Could not retrieve configuration from Taldoria\n", "error",
         "connection error", 1},
    };
    // Each case gets a fresh server. The statuses are preset to "<unset>", so an untouched entry
    // shows; a body of 8191 bytes leaves the info unset.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Only the two cases whose reply is held open shorten the read wait to 1 s. That wait
        // alone ends their download.
        feed_hooks().http_timeout_s = c.read_s;
        FakeHttpServer server([&](const std::string&) { return c.reply; });
        point_at(server.port());
        for (const char* k : {"feed_last_config_attempt", "feed_last_config_result", "feed_last_config_info"})
            Monitor::instance()->set(k, "<unset>");
        // Advancing the clock by 7 s per case makes each attempt time distinct. The attempt status
        // must equal the advanced clock value.
        ClientPins::now += 7;
        cjson doc;
        cjsonnode* feed = nullptr;
        int r = 0;
        // The extra arguments "&x=1" are appended after the version in the request line.
        const std::string out = printed([&] { r = feed_download_config("KEY", &feed, &doc, "&x=1"); });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(status("feed_last_config_result"), c.status);
        EXPECT_EQ(status("feed_last_config_info"), c.info);
        EXPECT_EQ(status("feed_last_config_attempt"), std::to_string(ClientPins::now.load()));
        // The feed pointer is set exactly when the download returns 0.
        EXPECT_EQ(feed != nullptr, r == 0);
        const auto requests = server.requests();
        // Exactly one request per download, including on failure, so feed_download_config never
        // retries by itself.
        ASSERT_EQ(requests.size(), 1u);
        // rfind with position 0 tests for a prefix. The request line must carry the key, version
        // 250, the extra arguments and receiver=unknown, in that order.
        EXPECT_EQ(requests[0].rfind("GET /key.php?key=KEY&version=250&x=1&receiver=unknown HTTP/1.1\r\n", 0), 0u)
            << requests[0];
        EXPECT_TRUE(has(requests[0], "\r\nHost: data.qorv.net\r\n")) << requests[0];
    }
}

TEST_F(FeedClientThread, DownloadPortIsSixteenBits) {
    FakeHttpServer server(FakeHttpServer::ok(kTwoServers));
    point_at(static_cast<uint16_t>(server.port()));
    // Setting the port to 65536 above the real one tests wrapping. For a server on port 40000 the
    // variable reads "105536", and only a download that keeps the low 16 bits reaches the server.
    setenv("QORVAUTHPORT", std::to_string(server.port() + 65536).c_str(), 1);
    cjson doc;
    cjsonnode* feed = nullptr;
    ASSERT_EQ(feed_download_config("KEY", &feed, &doc, ""), 0);
    // The first server of the parsed feed confirms the whole configuration arrived.
    EXPECT_STREQ(feed->node_text("server", 0), "feed-a");
}

// A configuration host that sends its reply a byte at a time: each byte
// comes well within the read time-out, so only the download's overall
// deadline ends it, or, sooner, a stop of the program.
TEST_F(FeedClientThread, TrickledDownloadEndsAtItsDeadlineOrAtTheStop) {
    const struct {
        const char* legend;
        std::string head;     // sent at once
        std::string trickle;  // then one byte every 100 ms
        bool stop;            // the program stops during the download
        const char* printed;
    } cases[] = {
        {"the head trickles", "", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(100, 'p'), false,
         "ERROR\n[e]Could not retrieve configuration from Taldoria\n"},
        {"the body trickles", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", std::string(100, ' '), false, ""},
        {"the body trickles, and the program stops", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
         std::string(100, ' '), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Trickling 100 bytes at one every 100 ms would take about 10 s. A 400-ms deadline must
        // cut it short, while the 600000-ms deadline leaves only the stop to end that case
        // quickly.
        feed_hooks().download_deadline_ms = c.stop ? 600000 : 400;
        g_settings.running = 1;
        auto peer = std::make_unique<StallingPeer>([&c](StallingPeer::conn_t& conn) {
            // The peer reads the whole request head before sending the head and then the trickle.
            // If either step fails, it sends nothing further.
            if (conn.read_until("\r\n\r\n") && conn.send(c.head)) conn.trickle(c.trickle, 100);
        });
        ASSERT_TRUE(peer->ok());
        point_at(peer->port());
        std::atomic<bool> done{false};
        int r = 0;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const auto t0 = std::chrono::steady_clock::now();
        std::thread download([&] {
            cjson doc;
            r = feed_download_config("KEY", nullptr, &doc, "");
            done = true;
        });
        auto from = t0;
        if (c.stop) {
            // Waits until more than two trickled bytes have gone, so the stop lands mid-body. The
            // stopwatch then restarts from the stop.
            EXPECT_TRUE(testing_support::wait_until([&] { return peer->sent() > c.head.size() + 2; }));
            from = std::chrono::steady_clock::now();
            g_settings.running = 0;
        }
        // If the download has not finished after 3 s, destroying the peer closes its connection,
        // so the join below cannot hang.
        const bool in_time = testing_support::wait_until([&] { return done.load(); }, std::chrono::milliseconds(3000));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        if (!in_time) peer.reset();
        download.join();
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        g_settings.running = 1;
        EXPECT_TRUE(in_time) << "the download outlasted its bounds";
        // The bound scales with slow_factor: 2 s measured from the stop, or 3 s from the start.
        EXPECT_LT(took, (c.stop ? 2.0 : 3.0) * testing_support::slow_factor());
        // Every case fails. Only the trickled head prints the connection-error line; a trickled
        // body fails silently.
        EXPECT_EQ(r, -1);
        EXPECT_EQ(out, c.printed);
        EXPECT_EQ(status("feed_last_config_result"), "error");
    }
}

TEST_F(FeedClientThread, DownloadConnectionRefused) {
    uint16_t port = 0;
    // A loopback port is bound here but nothing is served on it. The descriptor stays open until
    // after the download, and the download must then report a connection error.
    const int fd = testing_support::bind_loopback_tcp(&port);
    ASSERT_GE(fd, 0);
    point_at(port);
    cjson doc;
    int r = 0;
    const std::string out = printed([&] { r = feed_download_config("KEY", nullptr, &doc, ""); });
    close(fd);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out, "ERROR\n[e]Could not retrieve configuration from Taldoria\n");
    EXPECT_EQ(status("feed_last_config_info"), "connection error");
}

// A refused download waits 120 s; five short sessions wait 10-14 s and
// longer, rotating through the servers unless debugging, and then the
// configuration is fetched again; a later failed download waits 30 s.
TEST_F(FeedClientThread, RetriesBackOffAndRotation) {
    const struct {
        const char* legend;
        std::vector<std::string> args;
        std::vector<const char*> hosts;
    } cases[] = {
        {"rotating", {}, {"feed-a:8099", "feed-c:8100", "feed-a:8099", "feed-c:8100", "feed-a:8099"}},
        {"debug keeps the server", {"--debug=yes"}, {"feed-a:8099", "feed-a:8099", "feed-a:8099", "feed-a:8099",
                                                      "feed-a:8099"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        args(c.args);
        Script::reset();
        // Seven waits: 120 s after the first refusal, five back-offs after the five failed
        // sessions, then 30 s after the third download fails.
        Script::stop_after_waits = 7;
        g_settings.running = 1;
        const std::vector<std::string> bodies = {kError, kTwoServers, kError};
        std::atomic<size_t> served{0};
        FakeHttpServer server([&](const std::string&) {
            const size_t i = served++;
            return FakeHttpServer::reply_t{FakeHttpServer::ok(i < bodies.size() ? bodies[i] : kError), true};
        });
        point_at(server.port());
        const std::string out = run_thread();

        EXPECT_EQ(server.requests().size(), 3u);
        ASSERT_EQ(Script::waits.size(), 7u);
        EXPECT_EQ(Script::waits[0], 120000u);
        // Back-off i lies between 5000(i+1) and 5000(i+1)+4000 ms in whole seconds. For i = 1 that
        // is 10 to 14 s; for i = 5 it is 30 to 34 s.
        for (unsigned i = 1; i <= 5; ++i) {
            SCOPED_TRACE(i);
            EXPECT_GE(Script::waits[i], 5000 * (i + 1));
            EXPECT_LE(Script::waits[i], 5000 * (i + 1) + 4000);
            EXPECT_EQ(Script::waits[i] % 1000, 0u);
        }
        EXPECT_EQ(Script::waits[6], 30000u);
        // Without --debug the sessions alternate between the primary and the alternative server.
        // With it they stay on the primary.
        ASSERT_EQ(Script::sessions.size(), 5u);
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(Script::sessions[i], std::string(c.hosts[i]) + " AL SK 0 [feed]");

        EXPECT_EQ(count(out, "[feed][i]Downloading configuration\n"), 3u);
        EXPECT_EQ(count(out, "[feed][i]Failed on start, Sleeping 120 seconds\n"), 1u);
        EXPECT_EQ(count(out, "[feed][i]Failed, Sleeping 30 seconds\n"), 1u);
        // A "waiting" line is printed once for each of the five back-offs.
        EXPECT_EQ(count(out, "[feed][n]waiting "), 5u);
        EXPECT_TRUE(has(out, "[feed][i]defined 2 servers\n"));
        // The printed number of seconds for the first back-off matches the wait actually
        // requested.
        EXPECT_TRUE(has(out, "[feed][n]waiting " + std::to_string(Script::waits[1] / 1000) + " seconds\n"));
        EXPECT_TRUE(has(out, "[feed][x]Feeding thread terminated\n"));
        // The termination line must be the last output.
        EXPECT_EQ(out.rfind("[feed][x]Feeding thread terminated\n"),
                  out.size() - std::string("[feed][x]Feeding thread terminated\n").size());
    }
}

TEST_F(FeedClientThread, RefusedKeyWaitsAMinuteAndDownloadsAgain) {
    // A refused session after 1 s leads to a 60-s wait. The second wait stops the thread after the
    // second session.
    Script::results = {{kFeedSessionRefused, 1}};
    Script::stop_after_waits = 2;
    FakeHttpServer server(FakeHttpServer::ok(kTwoServers));
    point_at(server.port());
    run_thread();
    // Two requests: the refusal made the thread download its configuration again.
    EXPECT_EQ(server.requests().size(), 2u);
    ASSERT_EQ(Script::waits.size(), 2u);
    EXPECT_EQ(Script::waits[0], 60000u);
    ASSERT_EQ(Script::sessions.size(), 2u);
    // The fresh configuration starts again at its first server.
    EXPECT_EQ(Script::sessions[1].substr(0, 11), "feed-a:8099");
}

TEST_F(FeedClientThread, LongSessionsKeepTheServerAndTheShortestWait) {
    // Two successful sessions of 30 s and 600 s, then a failure after 29 s. Long sessions keep the
    // current server and a wait of at most 9 s.
    Script::results = {{0, 30}, {0, 600}, {-1, 29}};
    Script::stop_after_waits = 3;
    FakeHttpServer server(FakeHttpServer::ok(kTwoServers));
    point_at(server.port());
    run_thread();
    ASSERT_EQ(Script::sessions.size(), 3u);
    EXPECT_EQ(Script::sessions[0].substr(0, 11), "feed-a:8099");
    EXPECT_EQ(Script::sessions[1].substr(0, 11), "feed-a:8099");
    EXPECT_EQ(Script::sessions[2].substr(0, 11), "feed-a:8099");
    ASSERT_EQ(Script::waits.size(), 3u);
    EXPECT_LE(Script::waits[0], 9000u);
    EXPECT_LE(Script::waits[1], 9000u);
    // 29 s still counts as short.
    EXPECT_GE(Script::waits[2], 10000u);
}

TEST_F(FeedClientThread, SessionModeKeyAndFlags) {
    const struct {
        const char* legend;
        std::vector<std::string> args;
        std::string feed;
        const char* session;
        uint8_t extended;
        uint8_t filtering;
    } cases[] = {
        {"tcp", {}, "\"protocol\":\"tcp\",\"skey\":\"S\",\"http_key\":\"H\"", "s:1  S 0 [feed]", 0, 1},
        {"udp", {}, "\"protocol\":\"udp\",\"skey\":\"S\"", "s:1  S 1 [feed]", 0, 1},
        {"http", {}, "\"protocol\":\"http\",\"skey\":\"S\",\"http_key\":\"H\"", "s:1  H 2 [feed]", 0, 1},
        {"anything else", {}, "\"protocol\":\"sctp\",\"skey\":\"S\"", "s:1  S 3 [feed]", 0, 1},
        {"no protocol, no key", {}, "", "s:1   3 [feed]", 0, 1},
        {"net-proto wins", {"--net-proto=http"}, "\"protocol\":\"tcp\",\"skey\":\"S\",\"http_key\":\"H\"",
         "s:1  H 2 [feed]", 0, 1},
        {"extended from the configuration", {}, "\"extended-mode-s\":\"1\",\"no-filtering\":\"0\"", "s:1   3 [feed]", 1,
         1},
        {"extended from the command line", {"--extended-mode-s=yes"}, "", "s:1   3 [feed]", 1, 1},
        {"no filtering", {}, "\"no-filtering\":\"2\",\"alias\":\"X\"", "s:1 X  3 [feed]", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        args(c.args);
        Script::reset();
        g_settings.running = 1;
        // Filtering is preset to 7, which no case expects. A match therefore shows the thread
        // wrote the value from the configuration.
        feed_set_extended(0);
        feed_set_filtering(7);
        // The feed always names server s on port 1. A comma precedes the case's fields only when
        // there are any.
        FakeHttpServer server(
            FakeHttpServer::ok("{\"result\":\"success\",\"feed\":{\"server\":\"s\",\"port\":\"1\"" +
                    std::string(c.feed.empty() ? "" : ",") + c.feed + "}}"));
        point_at(server.port());
        // With the default stop_after_waits of 1, the thread runs exactly one session and ends at
        // the following wait.
        run_thread();
        ASSERT_EQ(Script::sessions.size(), 1u);
        // Mode is 0 for tcp, 1 for udp, 2 for http and 3 otherwise. Http sends http_key in place
        // of skey, and --net-proto overrides the configuration.
        EXPECT_EQ(Script::sessions[0], c.session);
        EXPECT_EQ(g_feed_state.extended.load(), c.extended);
        // no-filtering "2" yields filtering 0 and "0" yields 1. Extended mode comes from the
        // configuration or the command line.
        EXPECT_EQ(g_feed_state.filtering.load(), c.filtering);
    }
}

TEST_F(FeedClientThread, NetworkDisabledEndsTheThread) {
    args({"--net-host=disabled"});
    // The master map is cleared first. The later check then shows the thread installed it before
    // ending.
    feed_set_master_map(nullptr);
    FakeHttpServer server(FakeHttpServer::ok(kTwoServers));
    point_at(server.port());
    const std::string out = run_thread();
    EXPECT_TRUE(Script::sessions.empty());
    EXPECT_TRUE(Script::waits.empty());
    EXPECT_TRUE(has(out, "[feed][i]Network disabled by --net-host=disabled\n[feed][x]Feeding thread terminated\n"));
    EXPECT_EQ(g_feed_filter.master_map.load(), feed_master_map());
    // The configuration is still downloaded successfully before the thread ends.
    EXPECT_EQ(status("feed_last_config_result"), "success");
}

// The uploader starts only from the first configuration; the stand-in
// uploader thread is stopped again before the test ends.
TEST_F(FeedClientThread, StatisticsStartOnlyFromTheFirstConfiguration) {
    // The uploader starts only when stats is "1" on the first configuration and no-stats appears
    // neither on the command line, with any value, nor in the file.
    const struct {
        const char* legend;
        std::vector<std::string> args;
        const char* file_key;  // a key of the configuration file, or null
        const char* stats;
        bool first;
        bool started;
    } cases[] = {
        {"enabled, later configuration", {}, nullptr, "1", false, false},
        {"not enabled", {}, nullptr, "0", true, false},
        {"no-stats on the command line", {"--no-stats"}, nullptr, "1", true, false},
        {"no-stats with a value", {"--no-stats=no"}, nullptr, "1", true, false},
        {"no-stats in the file", {}, "no-stats", "1", true, false},
        {"enabled, first configuration", {}, nullptr, "1", true, true},
    };
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        args(c.args);
        // Clearing the file configuration stops a previous case's no-stats key from leaking into
        // the next case.
        libcommon_impl::ArgsData::instance()->config.clear();
        if (c.file_key) libcommon_impl::ArgsData::instance()->config[c.file_key] = "1";
        // Resetting the flag per case means only this case's start can set it.
        g_feed_state.stats_started = 0;
        cjson doc;
        feed_server_list_t servers;
        const std::string text = std::string("{\"result\":\"success\",\"feed\":{\"stats\":\"") + c.stats +
                                 "\",\"feed_id\":\"abc\"}}";
        // feed_accept_config parses the text into doc. feed_apply_config then acts on it with the
        // case's first flag.
        ASSERT_EQ(feed_accept_config(text.c_str(), nullptr, &doc), 0);
        feed_apply_config(&doc, c.first, &servers);
        EXPECT_EQ(g_feed_state.stats_started.load() != 0, c.started);
        EXPECT_EQ(stats_started(), c.started);
    }
    // Stops the uploader started by the last case and checks that stats_join(10) reports it ended.
    stats_stop();
    EXPECT_TRUE(stats_join(10));
    testing::internal::GetCapturedStdout();
}

// The real waits: a stop during the 120-s retry ends the thread at once.
TEST_F(FeedClientThread, StopDuringAWaitEndsTheThread) {
    // Restores the real sleep and session hooks, so this thread really waits.
    reset_feed_hooks();
    FakeHttpServer server(FakeHttpServer::ok(kError));
    point_at(server.port());
    std::atomic<bool> done{false};
    testing::internal::CaptureStdout();
    std::thread t([&] {
        th_network_client_feed(nullptr);
        done = true;
    });
    // Once the first failure is recorded, the thread is in or entering its 120-s wait.
    EXPECT_TRUE(testing_support::wait_until([&] { return status("feed_last_config_result") == "error"; }));
    g_settings.running = 0;
    // A 3-s bound, far below 120 s, shows that clearing running cut the wait short.
    EXPECT_TRUE(testing_support::wait_until([&] { return done.load(); }, std::chrono::milliseconds(3000)));
    t.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(has(out, "[feed][i]Failed on start, Sleeping 120 seconds\n[feed][x]Feeding thread terminated\n"))
        << out;
}

TEST_F(FeedClientThread, SleepEndsWhenRunningClears) {
    g_settings.running = 0;
    // With running already clear, the sleep returns without waiting at all.
    feed_sleep_ms(60000);  // returns at once
    g_settings.running = 1;
    std::atomic<bool> done{false};
    std::thread t([&] {
        feed_sleep_ms(600000);
        done = true;
    });
    // Running may clear before or during the 600-s sleep. Either way the sleep must end within 3
    // s.
    g_settings.running = 0;
    EXPECT_TRUE(testing_support::wait_until([&] { return done.load(); }, std::chrono::milliseconds(3000)));
    t.join();
}
