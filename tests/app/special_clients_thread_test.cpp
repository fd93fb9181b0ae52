// The FLARM client over real UDP on loopback (stand-in sender, forward
// target and ICAO/FLARM server) and the AIS client against a scripted
// stand-in vessel service. Waits of the clients advance pinned clocks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/special_clients.h"
#include "special_clock.h"
#include "support/planted.h"

using namespace flarm_test;
using namespace special_test;

namespace {

// Binds a UDP socket to the given address and port. Returns -1 if the socket cannot be made or
// bound, and closes the socket when only the bind fails.
int udp_socket(const char* ip, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The client has bound its port once the kernel lists a UDP socket on it.
// Read from the table rather than probed with a bind of our own: a probe
// that holds the port for a moment makes the client's own bind fail.
bool bound(uint16_t port, const char* ip = "127.0.0.1") {
    // Each row of /proc/net/udp after the heading begins with a slot number and then the local
    // address:port in hex, which the loop compares whole.
    std::ifstream table("/proc/net/udp");
    // The table prints the address as the 32-bit word it is in memory.
    in_addr address{};
    inet_pton(AF_INET, ip, &address);
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", static_cast<unsigned>(address.s_addr),
                  static_cast<unsigned>(port));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        // Only the second field, the local endpoint, matters. The remote endpoint and the rest of
        // the row are left unread.
        fields >> slot >> local;
        if (local == wanted) return true;
    }
    return false;
}

void send_to(int fd, uint16_t port, const std::string& bytes) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// Waits up to 5 s, scaled by the slow factor, for one datagram. It returns "" on timeout or error,
// so a forward that never arrives fails the EXPECT_EQ instead of hanging the test. Anything past
// 2048 bytes is cut.
std::string receive(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 5000 * testing_support::slow_factor()) <= 0) return "";
    char buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

struct Entry {
    uint32_t stamp;
    std::string bytes;
};
// Parses the record file as a run of entries, each an 8-byte header (little-endian stamp, then
// length) followed by that many bytes. A 10-byte datagram takes 18 bytes. A trailing entry that is
// not yet complete is left out, so reading a file mid-write gives only whole entries.
std::vector<Entry> entries(const std::string& file) {
    std::vector<Entry> out;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data());
    size_t at = 0;
    while (at + 8 <= file.size()) {
        const uint32_t length = get_le32(p + at + 4);
        if (at + 8 + length > file.size()) break;
        out.push_back({get_le32(p + at), file.substr(at + 8, length)});
        at += 8 + length;
    }
    return out;
}

// Counts overlapping hits, since each search resumes one past the last hit: needle "aa" in "aaa"
// counts 2.
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

time_t pinned_feed_clock() { return 1234567; }

}  // namespace

class FlarmClient : public SpecialFixture {
protected:
    void SetUp() override {
        SpecialFixture::SetUp();
        // Three OGN entries: two gliders and 0x4B0001, which the ICAO/FLARM reply in db_ marks 'A'
        // and the client then ignores.
        dir_.write("ogn.csv", ogn_line(0xDD1234, "'D-1234'") + ogn_line(0xDD5678, "'D-5678'", "'2'") +
                                  ogn_line(0x4B0001, "'D-EABC'"));
        setting("flarm-addr-db", "http://127.0.0.1/flarm-icao.php");
        feed_set_clock(pinned_feed_clock);
        reserved_ = testing_support::ReservedPort();
        port_ = reserved_.port();
        ASSERT_NE(port_, 0);
        options_.bind_address = "127.0.0.1";
        options_.db_port = db_.port();
        // Short receive wait, so the client notices feed_stop soon after stop() is called.
        options_.receive_wait_ms = 50;
    }
    // Runs the client on its own thread, then waits until the kernel lists its port on the bind
    // address (00000000 when none is set). The wait also ends if the client has already returned,
    // for example after a failed bind, so the test does not sit out the timeout.
    ClientThread* start() {
        client_.reset(new ClientThread([this] {
            return flarm_client(port_, dir_.file("ogn.csv").c_str(), record_event, nullptr, options_);
        }));
        const char* ip = options_.bind_address != nullptr ? options_.bind_address : "0.0.0.0";
        EXPECT_TRUE(testing_support::wait_until([this, ip] { return bound(port_, ip) || client_->done(); }));
        return client_.get();
    }
    // Resetting the client first makes its destructor stop the feed and join while the fixture's
    // hooks and clocks are still in place.
    void TearDown() override {
        client_.reset();
        SpecialFixture::TearDown();
    }

    testing_support::TempDir dir_;
    // Two ICAO/FLARM lines, hence the "2 records" message expected in the log.
    FakeHttpServer db_{FakeHttpServer::ok("DD5678;F;0\n4B0001;A;0\n")};
    // The client's port: the client binds it itself.
    testing_support::ReservedPort reserved_;
    uint16_t port_ = 0;
    flarm_options_t options_;
    std::unique_ptr<ClientThread> client_;
};

TEST_F(FlarmClient, FeedsForwardsAndRecordsAcceptedDatagrams) {
    setting("fwd-flarm", "127.0.0.2");
    setting("flarm-record", dir_.file("flarm.rec"));
    const int target = udp_socket("127.0.0.2", port_);
    ASSERT_GE(target, 0);
    const int sender = testing_support::bound_udp_socket("127.0.0.1");
    ASSERT_GE(sender, 0);

    Fix glider, tow, other, unknown;
    tow.address = 0xDD5678;
    other.address = 0x4B0001;
    unknown.address = 0x3D9999;
    // The first datagram holds all four fixes. The second holds only the glider at its new
    // altitude, so the glider's master record shows which datagram was processed last.
    const std::string first = datagram({glider, tow, other, unknown});
    glider.altitude_m = 2000;
    const std::string second = datagram({glider});

    ::testing::internal::CaptureStdout();
    ClientThread* c = start();
    send_to(sender, port_, first);
    // A 48-byte prefix of the first datagram, which must be neither forwarded nor recorded.
    send_to(sender, port_, first.substr(0, 48));
    send_to(sender, port_, second);
    feed_ac_record r;
    const bool moved = testing_support::wait_until(
        [&] { return master_record(0xDD1234, &r) && r.u16(feed_layout::kAltitude) == 2000 + 6561; });
    const std::string forwarded_first = receive(target);
    const std::string forwarded_second = receive(target);
    // Stopping before reading the captured output ensures every line the client prints is in out.
    EXPECT_TRUE(c->stop());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::close(target);
    ::close(sender);
    // Asserted only after the sockets are closed and capture has ended, so a failure leaves
    // nothing open.
    ASSERT_TRUE(moved);

    EXPECT_EQ(forwarded_first, first);
    EXPECT_EQ(forwarded_second, second) << "the 48-byte datagram is dropped, not forwarded";
    const std::vector<Entry> recorded = entries(dir_.read("flarm.rec"));
    // Two entries: the truncated datagram was not recorded.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].stamp, 1234567u);
    EXPECT_EQ(recorded[0].bytes, first);
    EXPECT_EQ(recorded[1].bytes, second);

    EXPECT_EQ(g_feed_state.extended.load(), 1);
    // All four fixes reach the master map. Only the two gliders the OGN file knows, and the
    // ICAO/FLARM list does not mark 'A', reach the write list.
    EXPECT_EQ(feed_master_map()->size(), 4u);
    EXPECT_EQ(write_list().size(), 2u);
    EXPECT_EQ(write_list().count(feed_key(0x4B0001)), 0u);
    EXPECT_EQ(write_list().count(feed_key(0x3D9999)), 0u);
    const feed_ac_record& t = write_list().at(feed_key(0xDD5678));
    EXPECT_EQ(text(t, feed_layout::kCallsign, 8), "D-5678");
    EXPECT_EQ(text(t, 68, 5), "TRIN");
    EXPECT_EQ(t.u16(56), 16 | 4 | 8);

    const std::vector<std::string> lines = {
        "[i]OGN database loaded: 3 records\n", "[i]ICAO/FLARM database loaded: 2 records\n",
        "[i]FLARM client started on port " + std::to_string(port_) + "\n", "Not a glider, will be ignored: 4b0001/A\n",
        "No OGN record, will be ignored: 3d9999/?\n"};
    // Each message must appear exactly once, so re-processing a datagram or reloading a database
    // would fail here.
    for (const std::string& line : lines)
        EXPECT_EQ(count(out, line), 1u) << line << out;
    ASSERT_EQ(db_.requests().size(), 1u);
    // rfind with position 0 tests that the request starts with this line.
    EXPECT_EQ(db_.requests()[0].rfind("GET /flarm-icao.php HTTP/1.1\r\n", 0), 0u);
}

// The forward address is this host: every forward reaches the client's own
// socket again, from the forward address itself or, bound on all
// addresses, from the one the system picks (127.0.0.1 for the loopback
// net). One datagram in stays one datagram: recorded, processed and
// forwarded once. A genuine sender is never taken for the client, not even
// one of this host that sends from the same port number.
TEST_F(FlarmClient, ItsOwnForwardComingBackIsDropped) {
    // One client run per row, bound and forwarding as the row says.
    struct case_t {
        const char* legend;
        const char* bind;     // null: all addresses
        const char* forward;
        const char* sender;   // the sender's address
        bool same_port;       // the sender sends from the client's port number
    };
    const case_t cases[] = {
        {"forwarding to its own address", "127.0.0.1", "127.0.0.1", "127.0.0.3", false},
        {"bound on all, forwarding to 127.0.0.2", nullptr, "127.0.0.2", "127.0.0.3", false},
        {"bound on all, forwarding to 127.0.1.1", nullptr, "127.0.1.1", "127.0.0.3", false},
        {"a local sender on the client's port number", "127.0.0.1", "127.0.0.1", "127.0.0.3", true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.legend);
        // Each case checks the master record afresh, so the lists left by the previous case are
        // cleared.
        feed_lists_reset();
        // A fresh port per case, so one case's forwards or bind cannot touch the next.
        reserved_ = testing_support::ReservedPort();
        port_ = reserved_.port();
        ASSERT_NE(port_, 0);
        options_.bind_address = c.bind;
        setting("fwd-flarm", c.forward);
        setting("flarm-record", dir_.file("flarm.rec"));
        ::unlink(dir_.file("flarm.rec").c_str());
        const int sender = c.same_port ? udp_socket(c.sender, port_) : testing_support::bound_udp_socket(c.sender);
        ASSERT_GE(sender, 0);
        Fix a, b;
        b.altitude_m = 300;
        ::testing::internal::CaptureStdout();
        ClientThread* client = start();
        // A forward is sent before its datagram is recorded, so a forward
        // coming back is queued before the test sends the next datagram.
        send_to(sender, port_, record(a));
        // Waiting for the first entry means any forward of a has already come back and is queued
        // before b is sent.
        EXPECT_TRUE(testing_support::wait_until([&] { return entries(dir_.read("flarm.rec")).size() >= 1; }));
        send_to(sender, port_, record(b));
        EXPECT_TRUE(testing_support::wait_until([&] { return entries(dir_.read("flarm.rec")).size() >= 2; }));
        feed_ac_record r;
        EXPECT_TRUE(master_record(0xDD1234, &r));
        // If a returning copy of a had been processed after b, this altitude would be a's.
        EXPECT_EQ(r.u16(feed_layout::kAltitude), 2000 + 984) << "the second datagram was the last one processed";
        EXPECT_TRUE(client->stop());
        // Joined and released here, before the next iteration starts a new client.
        client_.reset();
        ::testing::internal::GetCapturedStdout();
        ::close(sender);
        const std::vector<Entry> recorded = entries(dir_.read("flarm.rec"));
        // Exactly the two sent datagrams: no returning forward was recorded.
        ASSERT_EQ(recorded.size(), 2u);
        EXPECT_EQ(recorded[0].bytes, record(a));
        EXPECT_EQ(recorded[1].bytes, record(b));
    }
}

// The record file's default lies in a world-writable directory: whatever a
// user puts under its name, a file of their own included, is not written,
// and the feed goes on.
class FlarmRecordFile : public FlarmClient, public ::testing::WithParamInterface<testing_support::Planted> {};

TEST_P(FlarmRecordFile, OnlyAFileOfItsOwnIsWritten) {
    // Planting a file owned by someone else needs root, so the case is skipped without it.
    if (testing_support::plantable({GetParam()}).empty()) GTEST_SKIP() << "needs root, to give a file away";
    testing_support::Victim victim(dir_);
    ASSERT_TRUE(victim.plant(GetParam(), dir_.file("flarm.rec")));
    setting("flarm-record", dir_.file("flarm.rec"));
    const int sender = testing_support::bound_udp_socket("127.0.0.1");
    ::testing::internal::CaptureStdout();
    ClientThread* c = start();
    send_to(sender, port_, record(Fix()));
    feed_ac_record r;
    EXPECT_TRUE(testing_support::wait_until([&] { return master_record(0xDD1234, &r); }));
    EXPECT_TRUE(c->stop());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::close(sender);
    EXPECT_TRUE(victim.unchanged());
    EXPECT_NE(out.find("[e]Could not open FLARM record file " + dir_.file("flarm.rec")), std::string::npos) << out;
}

// One run per kind of planted file: symlink, hard link, FIFO, and another user's file.
INSTANTIATE_TEST_SUITE_P(Planted, FlarmRecordFile,
                         ::testing::Values(testing_support::Planted::kSymlink, testing_support::Planted::kHardLink,
                                           testing_support::Planted::kReadFifo,
                                           testing_support::Planted::kOthersFile));

// The port is held by another socket first, so the client's bind fails. The client is called on
// the test thread because it returns at once with -1.
TEST_F(FlarmClient, PortInUseIsReported) {
    const int holder = udp_socket("127.0.0.1", port_);
    ASSERT_GE(holder, 0);
    ::testing::internal::CaptureStdout();
    const int r = flarm_client(port_, dir_.file("ogn.csv").c_str(), nullptr, nullptr, options_);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::close(holder);
    EXPECT_EQ(r, -1);
    // errno 98 is EADDRINUSE on Linux.
    EXPECT_NE(out.find("[e]Could not bind FLARM socket to port " + std::to_string(port_) + ", errno 98\n"),
              std::string::npos)
        << out;
}

// ---- AIS ----------------------------------------------------------------------

class AisClient : public SpecialFixture {
protected:
    // The 200 ms idle limit makes a silent reply be given up, and the 65536-byte cap cuts an
    // endless one (see the stalled test). With 100-ms pinned steps, the idle message reports 0 s.
    ais_options_t options(uint16_t port) const {
        ais_options_t o;
        o.host = "127.0.0.1";
        o.port = port;
        o.connect_timeout_s = 5;
        o.read_wait_ms = 20;
        o.idle_limit_ms = 200;
        o.max_bytes = 65536;
        return o;
    }
};

namespace {
const char kRows[] =
    "<?xml version=\"1.0\"?>\n"
    "<row MMSI=\"211000001\" NAME=\"A\"/>\n"
    "<row NAME=\"no number\"/>\n"
    "<table><row MMSI=\"999\"/></table>\n"
    "<row MMSI=\"2110\x01 2\"></row>\n";
// Its only row is nested, so a reply with this body prints nothing.
const char kNoRows[] = "<?xml version=\"1.0\"?>\n<table><row MMSI=\"999\"/></table>\n";
}  // namespace

TEST_F(AisClient, PrintsTheNumberOfEachTopLevelRowAndAsksAgainAtOnce) {
    // The stop ends the reply being read: the third request gets no rows.
    Script script({ok(kRows), ok(kRows), ok(kRows, true)});
    FakeHttpServer server(script.responder());
    const std::string out = run_to_end([&] { return ais_client("k y/1", options(server.port())); });
    EXPECT_EQ(out, "211000001\n2110? 2\n211000001\n2110? 2\n");
    // A reply with rows is followed by the next request at once: all three come at 0 s and no wait
    // step is taken.
    EXPECT_EQ(script.times(), (std::vector<int64_t>{0, 0, 0}));
    EXPECT_EQ(Clock::steps.load(), 0);
    ASSERT_EQ(script.lines().size(), 3u);
    // The key is percent-encoded in the path: the space becomes %20 and the slash %2F.
    EXPECT_EQ(script.lines()[0], "GET /api/exportvessels/k%20y%2F1/protocol:xml/timespan:60 HTTP/1.1");
}

TEST_F(AisClient, BacksOffAfterFailuresAndDocumentsWithoutRows) {
    Script script({not_found(), ok(kNoRows), not_found(), ok(kRows), not_found(), ok(kRows, true)});
    FakeHttpServer server(script.responder());
    const std::string out = run_to_end([&] { return ais_client("key", options(server.port())); });
    // After failures the gap doubles: 5, 10, 20 s. A document without rows does not reset the gap,
    // but one with rows does: the next request comes at once, and the next failure waits 5 s
    // again.
    EXPECT_EQ(script.times(), (std::vector<int64_t>{0, 5, 15, 35, 35, 40}));
    EXPECT_EQ(count(out, "[e]AIS Helicopters error sending request\n"), 3u) << out;
}

TEST_F(AisClient, RefusedConnectsBackOffUpToFiveMinutes) {
    uint16_t port = 0;
    const int closed = testing_support::bind_loopback_tcp(&port);
    ASSERT_GE(closed, 0);
    // Stops the feed from the client's thread once the pinned time passes 1000 s, since no request
    // ever succeeds.
    Clock::on_step = [] {
        if (Clock::seconds() >= kStart + 1000) feed_stop();
    };
    // The gaps run 5, 10, 20, 40, 80, 160 s and then hold at 300 s. The tenth request would come
    // at 1215 s, after the stop at 1000 s.
    const std::string out = run_to_end([&] { return ais_client("key", options(port)); });
    ::close(closed);
    // Requests at 0, 5, 15, 35, 75, 155, 315, 615 and 915 s.
    EXPECT_EQ(count(out, "[e]AIS Helicopters error sending request\n"), 9u) << out;
}

TEST_F(AisClient, StalledAndEndlessRepliesAreGivenUp) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    std::string endless = head + "<row MMSI=\"7\"/>\n<feed>";
    while (endless.size() < 200000) endless += "<!-- more -->";
    struct Case {
        const char* legend;
        std::string reply;
        const char* message;
        std::vector<int64_t> times;
    };
    // The times show the back-off. A row already read counts as success, so the next request comes
    // at 0 s; a stall before any row waits 5 s. The endless reply carries a row before the cap
    // cuts it.
    const std::vector<Case> cases = {
        {"stalled after a row", head + "<row MMSI=\"7\"/>\n<feed>", "[e]AIS reply silent for 0 s, request abandoned\n",
         {0, 0}},
        {"stalled before a row", head + "<feed>", "[e]AIS reply silent for 0 s, request abandoned\n", {0, 5}},
        {"endless, cut at the byte cap", endless, "", {0, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.legend);
        feed_lists_reset();
        // The previous case advanced the pinned clock, and the recorded times are taken from
        // kStart.
        Clock::now_us = kStart * 1000000;
        // The scripted reply first, then a 404 that stops the feed.
        Script script({Script::Step{{k.reply, false}, false, nullptr}, not_found(true)});
        FakeHttpServer server(script.responder());
        const std::string out = run_to_end([&] { return ais_client("key", options(server.port())); });
        EXPECT_EQ(script.times(), k.times);
        // An empty message means no log line is checked for that case.
        if (k.message[0] != '\0') {
            EXPECT_NE(out.find(k.message), std::string::npos) << out;
        }
    }
}

TEST_F(AisClient, StopEndsAStalledReply) {
    Script script({Script::Step{{"HTTP/1.1 200 OK\r\n\r\n<feed>", false}, false, nullptr}});
    FakeHttpServer server(script.responder());
    ais_options_t o = options(server.port());
    // The idle limit is raised so high that only the stop can end the stalled reply.
    o.idle_limit_ms = 600000;
    ::testing::internal::CaptureStdout();
    ClientThread c([&] { return ais_client("key", o); });
    EXPECT_TRUE(testing_support::wait_until([&] { return server.requests().size() == 1; }));
    EXPECT_TRUE(c.stop());
    ::testing::internal::GetCapturedStdout();
    // Only the one request was made: the stop ended the client rather than a retry.
    EXPECT_EQ(script.times().size(), 1u);
}
