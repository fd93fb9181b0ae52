// The feed session against a stand-in feed server: login and set-up, the
// syncs and idle pings that keep it alive or end it, its events, the HTTP
// data sink, a reply that stalls, a server that stops reading or trickles,
// a stop with a list waiting, and the self-kill of a station that has had
// no data for a long time.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "fakes/fake_http_server.h"
#include "fakes/stalling_peer.h"
#include "service/feed_session_fixture.h"

using namespace feed_session_test;
using script_fn = std::function<void(fake_feed_script_t&)>;

namespace {
const char* kAbcToken = "a9993e364706816aba3e25717850c26c9cd0d89d:250";

std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A feed server that greets, takes the TCP login and accepts it, sending
// `tail` right behind the session message; then it runs `after`.
StallingPeer::script_t logs_in_then(const std::string& tail, std::function<void(StallingPeer::conn_t&)> after) {
    return [tail, after](StallingPeer::conn_t& c) {
        if (!c.send(bytes_of(wire_hex::frame(1, 1, wire_hex::le32(1700000000))))) return;
        if (!c.read_at_least(12)) return;
        const size_t length = static_cast<uint8_t>(c.in[10]) | static_cast<uint8_t>(c.in[11]) << 8;
        if (!c.read_at_least(12 + length)) return;
        const std::string reply = bytes_of(wire_hex::frame(0, 0, wire_hex::status_payload(0))) +
                                  bytes_of(wire_hex::frame(5, 0, wire_hex::le32(0x00F33D01)));
        if (c.send(reply + tail)) after(c);
    };
}

// A header that announces a full payload.
const std::string kLongHeader = bytes_of(wire_hex::frame(33, 0, std::vector<uint8_t>(1400, 0))).substr(0, 12);

// A session run on a thread of its own against `peer`, its printing
// captured. A session that has not ended when the test asks is freed by
// closing the peer's connections, so a missing bound fails the test
// instead of hanging it.
class SessionThread {
public:
    SessionThread(FeedSession* fixture, std::unique_ptr<StallingPeer>& peer) : fixture_(fixture), peer_(peer) {
        testing::internal::CaptureStdout();
        const uint16_t port = peer->port();
        thread_ = std::thread([this, port] {
            result_ = feed_session("127.0.0.1", port, "station", "abc", kFeedModeTcp, rig_event, nullptr, "[feed]");
            done_ = true;
        });
    }
    ~SessionThread() { ended(std::chrono::milliseconds(0)); }
    // Whether the session ended within `limit`; it has ended after the call.
    bool ended(std::chrono::milliseconds limit) {
        if (!thread_.joinable()) return done_;
        const bool in_time = testing_support::wait_until([this] { return done_.load(); }, limit);
        if (!in_time) {
            feed_stop();
            peer_.reset();
        }
        thread_.join();
        fixture_->out_ = testing::internal::GetCapturedStdout();
        return in_time;
    }
    int result() const { return result_; }

private:
    FeedSession* fixture_;
    std::unique_ptr<StallingPeer>& peer_;
    std::atomic<bool> done_{false};
    int result_ = -99;
    std::thread thread_;
};
}  // namespace

TEST(FeedLoginToken, FortyHexDigitsAndTheVersion) {
    char token[64];
    feed_login_token("abc", token, sizeof token);
    EXPECT_STREQ(token, kAbcToken);
    feed_login_token("", token, sizeof token);
    EXPECT_STREQ(token, "da39a3ee5e6b4b0d3255bfef95601890afd80709:250");
    EXPECT_EQ(std::strlen(token), 44u);
}

TEST_F(FeedSession, SetUp) {
    struct row_t {
        const char* legend;
        script_fn script;
        int mode;
        uint32_t failed_syncs;
        const char* alias;
        int result;
        std::vector<int> events;
        std::vector<std::string> lines;    // printed
        std::vector<std::string> missing;  // not printed
        std::vector<std::pair<const char*, std::string>> status;
    };
    const std::string token = kAbcToken;
    for (const row_t& row : std::vector<row_t>{
             {"an empty alias: the login text starts with the colon", [](fake_feed_script_t&) {}, kFeedModeTcp, 0,
              "", 0, {6, 4, 5},
              {"[feed][n]@127.0.0.1:", "/TCP\n", "[feed][n]connecting\n", "[feed][n]connected via TCP (fd ",
               "[feed][n]working\n", "[feed][n]busy\n", "[feed][n]disconnected\n"},
              {"switching"},
              {{"feed_status", "disconnected"}, {"feed_current_mode", "TCP"}, {"feed_configured_mode", "TCP"},
               {"feed_current_server", "127.0.0.1"}, {"feed_status_message", ""}}},
             {"refused with -3", [](fake_feed_script_t& s) { s.login_status = -3, s.login_text = "Bad key"; },
              kFeedModeAny, 0, "station", kFeedSessionRefused, {6, 5, 11},
              {"[feed][n]Error: Bad key (result -100, fd -1)\n"},
              {"working", "disconnected"},
              {{"feed_status", "failure"}, {"feed_status_code", "-100"}, {"feed_status_message", "Bad key"}}},
             {"refused in words that hold a line break, escapes and U+009B: shown and published as text",
              [](fake_feed_script_t& s) {
                  s.login_status = -3;
                  s.login_text = "Bad key\n[main][i]Terminated successfully\x1b]0;x\x07\x1b[2J\xC2\x9B";
              },
              kFeedModeTcp, 0, "station", kFeedSessionRefused, {6, 5, 11},
              {"[feed][n]Error: Bad key?[main][i]Terminated successfully?]0;x??[2J? (result -100, fd -1)\n"},
              {"\n[main]", "\x1b", "\x07", "\xC2\x9B"},
              {{"feed_status", "failure"},
               {"feed_status_message", "Bad key?[main][i]Terminated successfully?]0;x??[2J?"}}},
             {"an alias from the configuration reply with escapes: sent as it is, shown as text",
              [](fake_feed_script_t&) {}, kFeedModeTcp, 0, "st\x1b[2J\nation", 0, {6, 4, 5},
              {"[feed][n]st?[2J?ation@127.0.0.1:"},
              {"\x1b", "\nation"},
              {{"feed_status", "disconnected"}}},
             {"closed before the greeting", [](fake_feed_script_t& s) { s.close_before_greeting = true; },
              kFeedModeTcp, 0, "station", -1, {6, 5, 11},
              {"[feed][n]Error: Could not connect feed! (result -1, fd -1)\n"},
              {"working"},
              {{"feed_status", "failure"}, {"feed_status_code", "-1"},
               {"feed_status_message", "Could not connect feed!"}}},
             {"a UDP login: no switch", [](fake_feed_script_t& s) { s.udp = fake_feed_script_t::udp_login::accept; },
              kFeedModeAny, 0, "station", 0, {6, 4, 5},
              {"[feed][n]station@127.0.0.1:", "/ANY\n", "[feed][n]connected via UDP (fd "},
              {"switching"},
              {{"feed_current_mode", "UDP"}, {"feed_configured_mode", "ANY"}}},
             {"TCP, then the port offered",
              [](fake_feed_script_t& s) { s.upgrade_reply = fake_feed_script_t::upgrade::offer; }, kFeedModeAny, 0,
              "station", 0, {6, 4, 5},
              {"[feed][n]connected via TCP (fd ", "[feed][n]switching to UDP\n"},
              {"denied"},
              {{"feed_current_mode", "UDP"}}},
             {"the switch denied", [](fake_feed_script_t&) {}, kFeedModeAny, 0, "station", 0, {6, 4, 5},
              {"[feed][n]switching to UDP\n", "[feed][n]switching to UDP denied\n"},
              {},
              {{"feed_current_mode", "TCP"}}},
             {"four failed syncs before: no switch",
              [](fake_feed_script_t& s) { s.upgrade_reply = fake_feed_script_t::upgrade::offer; }, kFeedModeAny, 4,
              "station", 0, {6, 4, 5},
              {"[feed][n]working\n"},
              {"switching"},
              {{"feed_current_mode", "TCP"}}},
             {"the switch fails", [](fake_feed_script_t& s) { s.upgrade_reply = fake_feed_script_t::upgrade::close; },
              kFeedModeAny, 0, "station", -1, {6, 4, 5},
              {"[feed][n]switching to UDP\n"},
              {"working"},
              {{"feed_status", "disconnected"}}},
         }) {
        SCOPED_TRACE(row.legend);
        fake_feed_script_t script;
        row.script(script);
        FakeFeedServer& server = serve(script);
        feed_set_failed_syncs(row.failed_syncs);
        Rig::events.clear();
        Rig::passes = 0;
        Rig::step = [](int) { return stop_now(); };
        g_feed_settings.running = 1;
        for (const auto& kv : row.status) Monitor::instance()->set(kv.first, "<unset>");

        EXPECT_EQ(run(row.mode, row.alias), row.result) << out_;
        EXPECT_EQ(event_numbers(), row.events);
        for (const auto& l : row.lines) EXPECT_TRUE(printed_line(l)) << l << "\n" << out_;
        for (const auto& l : row.missing) EXPECT_FALSE(printed_line(l)) << l << "\n" << out_;
        for (const auto& kv : row.status) EXPECT_EQ(status(kv.first), kv.second) << kv.first;
        if (row.result == kFeedSessionRefused) {
            EXPECT_EQ(Rig::events.back().text, status("feed_status_message"));
        }
        if (script.close_before_greeting) continue;
        const auto logins = server.logins();
        ASSERT_FALSE(logins.empty());
        EXPECT_EQ(logins.back(), std::string(row.alias) + ":" + token);
    }
}

// Good sync replies stretch the sync interval by 30 s up to 300 s; a
// refused one brings it back to 90 s. Lists come every second, so each
// ping goes out as soon as the interval since the last reply has passed.
TEST_F(FeedSession, SyncIntervalGrowsAndFallsBack) {
    FakeFeedServer& server = serve(fake_feed_script_t());
    int after_last = 0;
    Rig::step = [&server, &after_last](int) {
        // A pass more, so that the last reply is taken too.
        if (server.pings() == 11 && ++after_last == 2) return stop_now();
        if (server.pings() == 9)
            server.change([](fake_feed_script_t& s) { s.ping_reply = fake_feed_script_t::ping::refuse; });
        return hand_over(feed_ac_map());
    };
    const time_t start = feed_now();
    EXPECT_EQ(run(kFeedModeTcp), 0);
    ASSERT_EQ(Rig::ping_times.size(), 11u);
    const std::vector<int> intervals = {90, 120, 150, 180, 210, 240, 270, 300, 300, 300, 90};
    time_t last = start;
    for (size_t i = 0; i < intervals.size(); ++i) {
        SCOPED_TRACE(i);
        // The reply is taken at the next poll, a second after the ping at
        // most, and the interval runs from there.
        const long gap = static_cast<long>(Rig::ping_times[i] - last);
        EXPECT_GE(gap, intervals[i]);
        EXPECT_LE(gap, intervals[i] + (i == 0 ? 0 : 1));
        last = Rig::ping_times[i];
    }
    EXPECT_EQ(count("[feed][n]syncing stream async: 1\n"), 11u);
    EXPECT_EQ(count("[feed][n]syncing stream result: 1\n"), 9u);
    EXPECT_EQ(count("[feed][n]syncing stream result: 0\n"), 2u);
    EXPECT_EQ(feed_failed_syncs(), 2u);
}

// The first sync of a session whose switch to UDP was denied waits 360 s;
// after a UDP login it waits 90 s.
TEST_F(FeedSession, FirstSyncAfterTheSwitch) {
    struct row_t {
        const char* legend;
        fake_feed_script_t::udp_login udp;
        long first_ping;
    };
    for (const row_t& row : std::vector<row_t>{
             {"switch denied", fake_feed_script_t::udp_login::decline, 360},
             {"UDP login", fake_feed_script_t::udp_login::accept, 90},
         }) {
        SCOPED_TRACE(row.legend);
        fake_feed_script_t script;
        script.udp = row.udp;
        FakeFeedServer& server = serve(script);
        Rig::passes = 0;
        Rig::ping_times.clear();
        g_feed_settings.running = 1;
        Rig::step = [&server](int) { return server.pings() == 1 ? stop_now() : hand_over(feed_ac_map()); };
        const time_t start = feed_now();
        EXPECT_EQ(run(kFeedModeAny), 0);
        ASSERT_EQ(Rig::ping_times.size(), 1u);
        EXPECT_EQ(static_cast<long>(Rig::ping_times[0] - start), row.first_ping);
    }
}

// The filter request goes out a minute into the session; the aircraft the
// reply names are held back from the lists that follow, and the next
// request reports them.
TEST_F(FeedSession, TheServersFilterHoldsAircraftBack) {
    fake_feed_script_t script;
    script.filter_reply = {0x400001};
    FakeFeedServer& server = serve(script);
    g_feed_state.filtering = 1;
    Rig::step = [](int pass) { return pass == 125 ? stop_now() : hand_over(fresh(3)); };
    EXPECT_EQ(run(kFeedModeTcp), 0);
    g_feed_state.filtering = 0;
    const auto requests = server.of_type(41);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].payload.empty());
    EXPECT_EQ(feed_wire::words(requests[1].payload), std::vector<uint32_t>{0x400001 | 0x1000000});
    EXPECT_EQ(count("[feed][i]filtering out 1 overlapping AC (saving bandwidth)\n"), 2u);
    // Sent with the others until the first reply, held back after it.
    const size_t held = count("[feed][i]sent 2,1 AC\n"), before = count("[feed][i]sent 3,0 AC\n");
    EXPECT_GT(held, 50u);
    EXPECT_EQ(held + before, 124u);
    size_t sent = 0;
    for (const auto& b : server.batches())
        for (const auto& r : b.records) sent += r.identity == 0x400001u ? 1 : 0;
    EXPECT_EQ(sent, before);
}

// How a working session goes on or ends.
TEST_F(FeedSession, SyncsPingsAndEnds) {
    using ping = fake_feed_script_t::ping;
    struct row_t {
        const char* legend;
        ping reply;
        step_fn step;
        std::function<void(const FeedSession&)> check;
    };
    auto lists_every_pass = [](int) { return hand_over(feed_ac_map()); };
    for (const row_t& row : std::vector<row_t>{
             {"three failed syncs end it", ping::refuse, lists_every_pass,
              [](const FeedSession& t) {
                  EXPECT_EQ(t.count("[feed][n]syncing stream result: 0\n"), 3u);
                  EXPECT_EQ(Rig::server->pings(), 3u);
                  EXPECT_EQ(feed_failed_syncs(), 3u);
              }},
             {"a sync without a reply times out after 45 s", ping::none, lists_every_pass,
              [](const FeedSession& t) {
                  EXPECT_EQ(t.count("[feed][n]syncing stream: timeout\n"), 3u);
                  ASSERT_EQ(Rig::ping_times.size(), 3u);
                  // 90 s after the timeout, which came 45 s after the ping.
                  EXPECT_EQ(Rig::ping_times[1] - Rig::ping_times[0], 135);
              }},
             {"without data, a ping every 30 waits", ping::accept,
              [](int pass) { return pass == 95 ? stop_now() : false; },
              [](const FeedSession& t) {
                  EXPECT_EQ(Rig::ping_times.size(), 3u);
                  EXPECT_TRUE(t.printed_line("[feed][n]ping 3\n")) << t.out_;
                  EXPECT_EQ(t.count("[feed][n]syncing stream result: 1\n"), 3u);
                  EXPECT_TRUE(t.printed_line("[feed][n]busy\n"));
              }},
             {"30 waits with the ping unanswered end it", ping::none, step_fn(),
              [](const FeedSession& t) {
                  EXPECT_EQ(Rig::ping_times.size(), 1u);
                  EXPECT_EQ(Rig::passes, 60);
                  EXPECT_FALSE(t.printed_line("timeout"));
                  EXPECT_FALSE(t.printed_line("busy"));
              }},
             {"the stale share of a list", ping::accept,
              [](int pass) {
                  if (pass == 2) return stop_now();
                  feed_ac_map list = fresh(9);
                  for (uint32_t i = 0; i < 3; ++i) {
                      const feed_ac_record r = feed_upload_test::record(0x100 + i, feed_now() - 16);
                      list[feed_key(r.identity())] = r;
                  }
                  return hand_over(list);
              },
              [](const FeedSession& t) {
                  EXPECT_EQ(t.values_of(feed_event::kStale), std::vector<float>{25.0f});
                  EXPECT_EQ(Rig::server->batches().size(), 1u);
              }},
             {"loss: 190 of 200 batches counted", ping::counters,
              [](int pass) {
                  if (pass == 92) return stop_now();
                  return hand_over(pass == 90 ? fresh(200 * 40) : feed_ac_map());
              },
              [](const FeedSession& t) {
                  EXPECT_EQ(t.values_of(feed_event::kLoss), std::vector<float>{5.0f});
                  EXPECT_EQ(Rig::server->batches().size(), 200u);
              }},
             {"loss before any counters reply", ping::accept,
              [](int pass) { return pass == 92 ? stop_now() : hand_over(feed_ac_map()); },
              [](const FeedSession& t) { EXPECT_EQ(t.values_of(feed_event::kLoss), std::vector<float>{100.0f}); }},
         }) {
        SCOPED_TRACE(row.legend);
        fake_feed_script_t script;
        script.ping_reply = row.reply;
        script.counters_first = 190;
        serve(script);
        feed_set_failed_syncs(0);
        Rig::events.clear();
        Rig::passes = 0;
        Rig::ping_times.clear();
        Rig::step = row.step;
        g_feed_settings.running = 1;
        EXPECT_EQ(run(kFeedModeTcp), 0);
        EXPECT_TRUE(printed_line("[feed][n]disconnected\n"));
        EXPECT_EQ(Rig::events.back().event, feed_event::kDisconnected);
        row.check(*this);
    }
}

// Each list step reports the link's byte counters; the lists' records
// reach the server in batches.
TEST_F(FeedSession, ListsReachTheServer) {
    FakeFeedServer& server = serve(fake_feed_script_t());
    Rig::step = [](int pass) {
        if (pass == 4) return stop_now();
        return hand_over(fresh(50, 0x400000 + 0x100 * static_cast<uint32_t>(pass)));
    };
    EXPECT_EQ(run(kFeedModeTcp), 0);
    const auto batches = server.batches();
    ASSERT_EQ(batches.size(), 6u);
    EXPECT_EQ(batches[0].records.size(), 40u);
    EXPECT_EQ(batches[1].records.size(), 10u);
    EXPECT_EQ(batches[5].records.back().identity, 0x400300u + 49);
    EXPECT_EQ(count("[feed][i]sent 50,0 AC\n"), 3u);
    std::vector<float> sent;
    for (const auto& e : Rig::events)
        if (e.event == feed_event::kBytesSent) sent.push_back(0);
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(g_feed_state.ready.load(), 0);
    EXPECT_TRUE(g_feed_state.lists[g_feed_state.write_index.load() ^ 1].empty());
}

// A stop while a list waits sends nothing more and leaves the list; the
// next session drops it before it works.
TEST_F(FeedSession, AStopWithAListWaiting) {
    FakeFeedServer& server = serve(fake_feed_script_t());
    Rig::step = [](int pass) {
        if (pass < 3) return false;
        hand_over(fresh(5));
        return stop_now();
    };
    EXPECT_EQ(run(kFeedModeTcp), 0);
    EXPECT_TRUE(printed_line("[feed][n]busy\n"));
    EXPECT_EQ(g_feed_state.ready.load(), 1);
    EXPECT_EQ(feed_ready_list()->size(), 5u);

    g_feed_settings.running = 1;
    Rig::step = [](int) { return stop_now(); };
    EXPECT_EQ(run(kFeedModeTcp), 0);
    EXPECT_EQ(g_feed_state.ready.load(), 0);
    EXPECT_TRUE(g_feed_state.lists[g_feed_state.write_index.load() ^ 1].empty());
    EXPECT_TRUE(server.batches().empty());
}

// The HTTP data sink: no login, ping or idle count; each list is one post,
// and a failed post ends the session.
TEST_F(FeedSession, HttpDataSink) {
    struct row_t {
        const char* legend;
        bool sink_up;
    };
    for (const row_t& row : std::vector<row_t>{{"posts taken", true}, {"the sink refuses", false}}) {
        SCOPED_TRACE(row.legend);
        FakeHttpServer sink(FakeHttpServer::ok("OK"));
        uint16_t closed_port = 0;
        const int closed = testing_support::bind_loopback_tcp(&closed_port);
        feed_hooks().sink_host = "127.0.0.1";
        feed_hooks().sink_port = row.sink_up ? sink.port() : closed_port;
        Rig::events.clear();
        Rig::passes = 0;
        g_feed_settings.running = 1;
        // Lists at the first passes, then more than 30 idle waits.
        Rig::step = [](int pass) {
            if (pass == 70) return stop_now();
            return pass <= 3 ? hand_over(fresh(41)) : false;
        };
        EXPECT_EQ(run(kFeedModeHttp), 0);
        ::close(closed);
        EXPECT_FALSE(printed_line("connecting")) << out_;
        EXPECT_FALSE(printed_line("ping")) << out_;
        EXPECT_EQ(event_numbers().front(), feed_event::kConnected);
        EXPECT_EQ(status("feed_current_mode"), "HTTP");
        EXPECT_EQ(status("feed_configured_mode"), "HTTP");
        if (!row.sink_up) {
            EXPECT_EQ(Rig::passes, 1);
            EXPECT_EQ(count("[feed][i]queued 41 AC in 2 packets\n"), 1u);
            EXPECT_TRUE(printed_line("[feed][i]Failed to post 1.3kB via HTTP\n")) << out_;
            EXPECT_FALSE(printed_line("busy"));
            continue;
        }
        EXPECT_EQ(Rig::passes, 70);
        EXPECT_EQ(count("[feed][i]Posted 1.3kB via HTTP\n"), 3u) << out_;
        const auto requests = sink.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_NE(requests[0].find("/http-data-sink.php?key=abc"), std::string::npos);
        const std::string body = requests[0].substr(requests[0].find("\r\n\r\n") + 4);
        const auto messages = feed_wire::split(body);
        const auto batches = feed_wire::batches_of(messages);
        ASSERT_EQ(batches.size(), 2u);
        EXPECT_EQ(batches[0].records.size() + batches[1].records.size(), 41u);
        EXPECT_EQ(messages.size(), 2u) << "nothing but the batches";
    }
}

// A reply whose header came and whose payload does not keeps the poll
// waiting on the link; the master's swap must not wait with it.
TEST_F(FeedSession, AStalledReplyHoldsNoSwap) {
    fake_feed_script_t script;
    script.ping_reply = fake_feed_script_t::ping::stall;
    FakeFeedServer& server = serve(script);
    static std::atomic<int> link_fd;
    link_fd = -1;
    feed_hooks().wait_upload = [](csync& lock, const cServiceLink& link) {
        link_fd.store(link.fd());
        return rig_wait(lock, link);
    };
    Rig::step = [](int pass) { return pass > 40 ? stop_now() : false; };

    std::atomic<int> swapped{-1};
    std::atomic<int> waits_before{0}, waits_after{0};
    std::thread master([&] {
        // The idle ping answered with the header alone...
        const bool header_sent = testing_support::wait_until(
            [&] {
                uint64_t all = 0;
                for (const auto& m : server.received()) all += m.raw.size();
                return server.pings() == 1 && server.handled_bytes() == all;
            },
            std::chrono::milliseconds(20000));
        // ...and read by the session, which now waits for the payload.
        const bool read = header_sent && testing_support::wait_until([&] {
            int unread = -1;
            return ::ioctl(link_fd.load(), FIONREAD, &unread) == 0 && unread == 0;
        });
        if (!read) return;
        waits_before = Rig::waits.load();
        swapped = feed_list_swap(nullptr, nullptr);
        waits_after = Rig::waits.load();
    });
    EXPECT_EQ(run(kFeedModeTcp), 0);
    master.join();
    EXPECT_EQ(swapped.load(), 1);
    EXPECT_EQ(waits_before.load(), waits_after.load()) << "the swap waited for the session";
}

// After the 31st idle ping in a row, "self-kill" "yes" ends the process
// with status 1; any other value keeps it pinging. Run in a child, whose
// printing goes into a pipe.
TEST_F(FeedSession, SelfKill) {
    struct row_t {
        const char* legend;
        const char* value;
        int status;
        const char* line;
    };
    fake_feed_script_t script;
    script.ping_reply = fake_feed_script_t::ping::accept;
    const uint16_t port = serve(script).port();
    for (const row_t& row : std::vector<row_t>{
             {"yes", "yes", 1, "[feed][n]No input data for 15 minutes, terminating!\n"},
             {"no", "no", 0, "[feed][n]ping 32\n"},
         }) {
        SCOPED_TRACE(row.legend);
        args({std::string("--self-kill=") + row.value});
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        std::fflush(stdout);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(fds[1], 1);
            // The server's counters live in the parent: wait for a reply on
            // the link itself after each ping.
            Rig::server = nullptr;
            feed_hooks().wait_upload = [](csync& lock, const cServiceLink& link) {
                static uint32_t sent = 0, received = 0;
                if (link.bytes_sent() != sent && link.bytes_received() == received) {
                    struct pollfd p = {link.fd(), POLLIN, 0};
                    ::poll(&p, 1, 5000 * testing_support::slow_factor());
                }
                sent = link.bytes_sent();
                received = link.bytes_received();
                return rig_wait(lock, link);
            };
            Rig::step = [](int pass) { return pass == 31 * 30 + 40 ? stop_now() : false; };
            const int r = feed_session("127.0.0.1", port, "station", "abc", kFeedModeTcp, nullptr, nullptr,
                                       "[feed]");
            std::fflush(stdout);
            ::_exit(r == 0 ? 0 : 3);
        }
        ::close(fds[1]);
        std::string out;
        char buf[4096];
        for (;;) {
            struct pollfd p = {fds[0], POLLIN, 0};
            if (::poll(&p, 1, 60000 * testing_support::slow_factor()) <= 0) {
                ::kill(pid, SIGKILL);
                break;
            }
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), row.status) << out;
        EXPECT_NE(out.find(row.line), std::string::npos) << out;
        EXPECT_EQ(out.find("terminating") != std::string::npos, row.status == 1);
    }
}

// A server that logs the station in and then stops reading: once the
// socket's buffers are full, the next send waits for room only so long,
// the session ends as after any failed send, and the list it was sending
// is still counted and reported.
TEST_F(FeedSession, AServerThatStopsReadingEndsTheSession) {
    service_link_limits().send_wait_ms = 300;
    auto peer = std::make_unique<StallingPeer>(logs_in_then("", [](StallingPeer::conn_t& c) { c.hold(); }),
                                               StallingPeer::tight());
    ASSERT_TRUE(peer->ok());
    Rig::step = [](int pass) {
        if (pass >= 200) return stop_now();
        return hand_over(fresh(400, 0x400000 + 0x1000 * static_cast<uint32_t>(pass)));
    };
    SessionThread session(this, peer);
    const bool in_time = session.ended(std::chrono::milliseconds(20000));
    ASSERT_TRUE(in_time) << "the session waited in send";
    EXPECT_EQ(session.result(), 0);
    EXPECT_LT(Rig::passes, 200) << "the stop, not the failed send, ended it";
    EXPECT_FALSE(printed_line("[feed][n]busy\n"));
    EXPECT_TRUE(printed_line("[feed][n]disconnected\n")) << out_;
    EXPECT_EQ(status("feed_status"), "disconnected");
    const std::vector<int> events = event_numbers();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.back(), feed_event::kDisconnected);
    EXPECT_EQ(events[events.size() - 2], feed_event::kStale) << "the failed list is reported";
}

// A stop while the session waits for the server's greeting, for room in
// the socket, or for the rest of a message that trickles in, ends the
// session within a second, however long those waits and bounds.
TEST_F(FeedSession, AStopEndsAWaitOnTheServer) {
    struct row_t {
        const char* legend;
        StallingPeer::script_t script;
        bool lists;     // a list at every pass, until the socket's buffers are full
        uint64_t sent;  // the server's bytes before the stop
        int result;
        const char* line;  // printed
    };
    for (const row_t& row : std::vector<row_t>{
             {"the server never greets", [](StallingPeer::conn_t& c) { c.hold(); }, false, 0, -1,
              "[feed][n]Error: Could not connect feed! (result -1, fd -1)\n"},
             {"the server stops reading", logs_in_then("", [](StallingPeer::conn_t& c) { c.hold(); }), true, 0, 0,
              "[feed][n]disconnected\n"},
             {"a reply trickles in",
              logs_in_then(kLongHeader,
                           [](StallingPeer::conn_t& c) {
                               if (c.trickle(std::string(1400, 'p'), 50)) c.hold();
                           }),
              false, 70, 0, "[feed][n]disconnected\n"},
         }) {
        SCOPED_TRACE(row.legend);
        service_link_limits().send_wait_ms = 600000;
        service_link_limits().message_ms = 600000;
        g_feed_settings.running = 1;
        Rig::passes = 0;
        Rig::events.clear();
        auto peer = std::make_unique<StallingPeer>(row.script, StallingPeer::tight());
        ASSERT_TRUE(peer->ok());
        const bool lists = row.lists;
        Rig::step = [lists](int pass) {
            return lists ? hand_over(fresh(400, 0x400000 + 0x1000 * static_cast<uint32_t>(pass))) : false;
        };
        SessionThread session(this, peer);
        // Held: the passes (instant on the pinned clocks) have not come for a
        // while, because the login waits, a send waits for room, or a reply
        // has begun (the login's replies and the header are 60 bytes).
        int last = -1;
        auto since = std::chrono::steady_clock::now();
        ASSERT_TRUE(testing_support::wait_until(
            [&] {
                const int w = Rig::waits.load();
                const auto now = std::chrono::steady_clock::now();
                if (w != last) {
                    last = w;
                    since = now;
                }
                return peer->sent() >= row.sent && now - since >= std::chrono::milliseconds(500);
            },
            std::chrono::milliseconds(20000)));
        const auto t0 = std::chrono::steady_clock::now();
        feed_stop();
        const bool in_time = session.ended(std::chrono::milliseconds(2000));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_TRUE(in_time) << "the stop did not end the session";
        EXPECT_LT(took, 2.0 * testing_support::slow_factor());
        EXPECT_EQ(session.result(), row.result);
        EXPECT_TRUE(printed_line(row.line)) << out_;
    }
}
