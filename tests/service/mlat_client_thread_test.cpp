// The MLAT thread's passes against a stand-in MLAT server with a pinned
// program clock: registration bytes and replies, the timestamp class, a
// disabled service, the exchanges and their schedules, temporary servers,
// pings, and the GPS position when a GPS receiver is used.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "fakes/fake_gps_receiver.h"
#include "fakes/fake_mlat_server.h"
#include "service/gps_bytes.h"
#include "service/mlat_client_fixture.h"
#include "support/test_support.h"

using namespace mlat_test;
using Reg = FakeMlatServer::registration_reply;
using Ping = FakeMlatServer::ping_reply;

namespace {

// Returns the float's IEEE bits low byte first whatever the host's byte order, the layout the
// registration payload is compared in; memcpy takes the bits without a pointer cast.
std::vector<uint8_t> f32(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return {static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b >> 16),
            static_cast<uint8_t>(b >> 24)};
}

}  // namespace

TEST_F(MlatClient, RegistersWithTheDecoderPositionAsVolunteer) {
    args({"--mlat-force-timesync"});
    cMlatClient c(mlat_link());
    bool ok = false;
    // begin only starts the client; the registration waits for the first pass.
    const std::string start = begin(c, &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(has(start, "[mlat][i]Waiting for MLAT configuration\n"));
    EXPECT_EQ(status("mlat-started"), "YES");

    // One pass reads the configuration, takes the decoder's position and registers over UDP.
    const std::string out = passes(c, 1);
    EXPECT_TRUE(has(out, "[mlat][i]MLAT configuration received, service ENABLED\n")) << out;
    EXPECT_TRUE(has(out, "[mlat][i]Starting MLAT with preconfigured position: 51.50,4.25,30.0\n"));
    EXPECT_TRUE(has(out, "[mlat][i]Configuring UDP connection udp://127.0.0.1:" + std::to_string(server_.port())));
    EXPECT_TRUE(has(out, "[mlat][i]Registering MLAT station: SUCCESS\n")) << out;
    EXPECT_FALSE(has(out, "Timebase")) << "no GPS receiver";
    EXPECT_TRUE(c.registered());
    EXPECT_TRUE(mlat_active());
    EXPECT_EQ(status("mlat-ok"), "YES");
    EXPECT_EQ(status("mlat-mode"), "UDP");

    const auto reg = server_.received(0x43);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].subtype, 11);
    // Expected payload: latitude and longitude as little-endian floats, 30 in the first of eight
    // bytes, the alias in 32 zero-padded bytes, the hardware address in 20, then four closing
    // bytes, 72 bytes in all.
    std::vector<uint8_t> want = f32(51.5f);
    for (uint8_t b : f32(4.25f)) want.push_back(b);
    for (uint8_t b : {30, 0, 0, 0, 0, 0, 0, 0}) want.push_back(b);
    const std::string alias = "TEST", hw = "02:00:00:00:00:07";
    for (size_t i = 0; i < 32; ++i) want.push_back(i < alias.size() ? static_cast<uint8_t>(alias[i]) : 0);
    for (size_t i = 0; i < 20; ++i) want.push_back(i < hw.size() ? static_cast<uint8_t>(hw[i]) : 0);
    // The first of these four bytes is 1 here and 0 in a registration made with a GPS receiver.
    for (uint8_t b : {1, 1, 1, 0}) want.push_back(b);
    EXPECT_EQ(reg[0].payload, want);

    // The first exchange 10 s after the start carries the session.
    pass_at(c, c.next_exchange());
    const auto seen = server_.received(0x40);
    ASSERT_EQ(seen.size(), 1u);
    // The session is the one the configured test server's registration reply gave; the master test
    // checks it on every data packet too.
    EXPECT_EQ(seen[0].session, 0x1234ABCDu);
}

TEST_F(MlatClient, WaitsForTheDecoderPositionBeforeRegistering) {
    g_decoder.clear_position();
    cMlatClient c(mlat_link());
    bool ok = false;
    begin(c, &ok);
    // With no decoder position three passes send nothing, log no position and stay unregistered.
    std::string out = passes(c, 3);
    EXPECT_FALSE(has(out, "preconfigured position"));
    EXPECT_EQ(server_.received().size(), 0u);
    EXPECT_FALSE(c.registered());
    // Once a position is set the very next pass registers, and the payload opens with the new
    // latitude.
    g_decoder.set_position(-33.9f, 151.2f, 5.0f);
    out = passes(c, 1);
    EXPECT_TRUE(has(out, "[mlat][i]Starting MLAT with preconfigured position: -33.90,151.20, 5.0\n")) << out;
    ASSERT_TRUE(c.registered());
    const std::vector<uint8_t> reg = server_.received(0x43).at(0).payload;
    EXPECT_EQ(std::vector<uint8_t>(reg.begin(), reg.begin() + 4), f32(-33.9f));
}

TEST_F(MlatClient, BadRegistrationRepliesFailAndTheNextPassTriesAgain) {
    struct row_t {
        const char* legend;
        Reg reply;
    };
    // Each row gets its own test server with one faulty registration reply; the fixture's server
    // stays unused.
    for (const row_t& r : std::vector<row_t>{
             {"refused", Reg::refuse},
             {"silence", Reg::silence},
             {"a status and no session", Reg::status_only},
             {"a session of 3 bytes", Reg::short_session},
             {"counters where the session belongs", Reg::wrong_second},
         }) {
        SCOPED_TRACE(r.legend);
        FakeMlatServer s;
        s.set_registration(r.reply);
        configure(s.port());
        // Statuses from the previous row are dropped so each row's checks read only its own.
        forget_status();
        cMlatClient c(mlat_link());
        bool ok = false;
        begin(c, &ok);
        // Silent, so the silence row waits 1 s rather than 20.
        silent(true);
        const std::string out = passes(c, 1);
        silent(false);
        EXPECT_TRUE(has(out, "[mlat][i]Registering MLAT station: FAILURE\n"));
        EXPECT_FALSE(c.registered());
        EXPECT_FALSE(mlat_active());
        EXPECT_EQ(status("mlat-ok"), "NO");
        // Every faulty reply, not only silence, is reported as udp-firewall, and the link is
        // closed, its fd back to -1.
        EXPECT_EQ(status("mlat_problem"), "udp-firewall");
        EXPECT_EQ(mlat_link().fd(), -1);
        // Once the server accepts, the next pass registers again without a new begin; two
        // registrations reached it.
        s.set_registration(Reg::accept);
        passes(c, 1);
        EXPECT_TRUE(c.registered());
        EXPECT_EQ(s.received(0x43).size(), 2u);
        // Drops the registration so the next row starts from none.
        mlat_deactivate(true);
    }
}

TEST_F(MlatClient, NoServerPortConnectsNowhere) {
    apply(R"({"mlat":{"enabled":"1","server":"127.0.0.1"}})");
    cMlatClient c(mlat_link());
    bool ok = false;
    begin(c, &ok);
    const std::string out = passes(c, 1);
    // Without server-port the URL carries port 0 and nothing registers.
    EXPECT_TRUE(has(out, "udp://127.0.0.1:0\n"));
    EXPECT_FALSE(c.registered());
    EXPECT_EQ(status("mlat-ok"), "NO");
}

TEST_F(MlatClient, TimestampClassOneEndsTheThreadAtItsStart) {
    // Set before begin, class 1 makes begin fail and marks the thread finished.
    set_receiver_timestamp_class(1);
    cMlatClient c(mlat_link());
    bool ok = true;
    const std::string out = begin(c, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(has(out, "[mlat][e]Receiver not compatible with MLAT, timestamps in wrong format!"));
    EXPECT_EQ(status("mlat_problem"), "rx-incompatible");
    EXPECT_EQ(status("mlat-started"), "FINISHED");
}

TEST_F(MlatClient, TimestampClassOneLaterDropsTheRegistrationWithoutGps) {
    cMlatClient c(mlat_link());
    registered(c);
    // Class 1 after registering: each pass drops the registration and makes it again.
    set_receiver_timestamp_class(1);
    const std::string out = passes(c, 1);
    EXPECT_TRUE(has(out, "timestamps in wrong format!"));
    // Dropped, then registered again in the same pass, as the loop does.
    EXPECT_EQ(server_.received(0x43).size(), 2u);
    // Every pass says it again: the line is summed, not repeated once a
    // second for as long as the receiver sends such timestamps.
    // So is the registration that each pass drops and makes again.
    const std::string later = passes(c, 3);
    // Repeated lines are held as counts, so three more passes print nothing while three more
    // registrations arrive, 2 + 3 = 5.
    EXPECT_EQ(later, "") << later;
    EXPECT_EQ(server_.received(0x43).size(), 5u);
    EXPECT_TRUE(c.registered());
    // Usable timestamps again: the held counts come out, and the next
    // registration is logged as usual.
    set_receiver_timestamp_class(4);
    // With class 4 back, the held counts are printed: three more of each line.
    const std::string after = passes(c, 1);
    EXPECT_TRUE(has(after, "timestamps in wrong format!: 3 more in the last")) << after;
    EXPECT_TRUE(has(after, "[mlat][i]Registering MLAT station: SUCCESS: 3 more in the last")) << after;
}

TEST_F(MlatClient, ADisabledServiceOrAMobileStationEndsTheThread) {
    struct row_t {
        const char* legend;
        const char* doc;
        uint8_t mobile;
    };
    for (const row_t& r : std::vector<row_t>{
             {"enabled 0", R"({"mlat":{"enabled":"0"}})", 0},
             {"mobile station", R"({"mlat":{"enabled":"1","server":"127.0.0.1"}})", 1},
         }) {
        SCOPED_TRACE(r.legend);
        // The mobile flag is set and the configuration cleared per row, so each row reads only its
        // own document.
        feed_set_mobile(r.mobile);
        mlat_config_reset();
        apply(r.doc);
        cMlatClient c(mlat_link());
        bool ok = false;
        begin(c, &ok);
        bool more = true;
        // pass returns false to end the thread, end(true) then writes the finished statuses, and
        // nothing reached the server.
        const std::string out = passes(c, 1, &more);
        EXPECT_FALSE(more);
        EXPECT_TRUE(has(out, "[mlat][i]MLAT configuration received, service DISABLED\n"));
        c.end(true);
        EXPECT_EQ(status("mlat-ok"), "NOT-PERMITTED");
        EXPECT_EQ(status("mlat_problem"), "mlat-disabled");
        EXPECT_EQ(status("mlat-started"), "FINISHED");
        EXPECT_EQ(server_.received().size(), 0u);
    }
}

TEST_F(MlatClient, NothingBeforeAConfiguration) {
    mlat_config_reset();
    cMlatClient c(mlat_link());
    bool ok = false;
    begin(c, &ok);
    EXPECT_EQ(status("mlat_problem"), "no-config");
    bool more = false;
    // Without a configuration each pass returns true, prints nothing and sleeps once: three
    // passes, three sleeps.
    const std::string out = passes(c, 3, &more);
    EXPECT_TRUE(more);
    EXPECT_EQ(out, "");
    EXPECT_EQ(g_sleeps, 3);
}

TEST_F(MlatClient, ExchangesEveryFiveSecondsAndNoticesFromTheServer) {
    server_.set_requests({0x3C6586, 0x4840D6});
    cMlatClient c(mlat_link());
    registered(c);
    const int64_t first = c.next_exchange();
    // The notice carries -12 as an unsigned word; the pass reads it back as signed.
    server_.queue_notice(FakeMlatServer::frame(0x48, 0, FakeMlatServer::words({static_cast<uint32_t>(-12)})));
    std::string out = pass_at(c, first);
    EXPECT_TRUE(has(out, "[mlat][e]Received MLAT timestamp error: -12 seconds!\n"));
    // The next exchange is due 5 s later; the requested aircraft stays requested until 45 s after
    // this exchange.
    EXPECT_EQ(c.next_exchange(), first + 5);
    mlat_interest_t i;
    ASSERT_TRUE(mlat_interest_find(0x4840D6, &i));
    EXPECT_EQ(i.requested_until, first + 45);
    EXPECT_EQ(status("mlat-number-seen"), "0");

    // At first + 4 the exchange is not yet due; at first + 5 it is, and the stats record that
    // time.
    pass_at(c, first + 4);
    EXPECT_EQ(server_.received(0x40).size(), 1u) << "not before 5 s";
    pass_at(c, first + 5);
    EXPECT_EQ(server_.received(0x40).size(), 2u);
    EXPECT_EQ(status("mlat-time-stats"), std::to_string(first + 5));
    EXPECT_EQ(status("mlat-uplink-stats"), "0.00");
}

TEST_F(MlatClient, VolunteerTimeReferences) {
    cMlatClient c(mlat_link());
    registered(c);
    struct row_t {
        const char* legend;
        std::vector<uint32_t> accepted;
        bool reply;
        int64_t next;
        const char* line;
    };
    int64_t t = c.next_exchange();
    // Three accepted references schedule the next list 60 s later; none accepted or no reply, 10
    // s.
    for (const row_t& r : std::vector<row_t>{
             {"three accepted: 60 s", {0x000100, 0x000300, 0xABCDEF}, true, 60,
              "[mlat][i]Received ADS-B time references AC:\n[mlat][i] 000100\n[mlat][i] 000300\n[mlat][i] ABCDEF\n"},
             {"none accepted: 10 s", {}, true, 10, "[mlat][i]No ADS-B time reference available (0/2)\n"},
             {"no reply: 10 s", {}, false, 10, "[mlat][i]No ADS-B time reference available (0/2)\n"},
         }) {
        SCOPED_TRACE(r.legend);
        server_.set_accepted(r.accepted, r.reply);
        // The no-reply row is silent so its wait lasts 1 s.
        silent(!r.reply);
        const size_t before = server_.received(0x4A).size();
        // Re-sent each row so the positions stay fresh at t.
        airborne({0x000300, 0x000100}, t);
        const std::string out = pass_at(c, t);
        EXPECT_TRUE(has(out, r.line)) << out;
        EXPECT_EQ(c.next_time_refs(), t + r.next);
        const auto sent = server_.received(0x4A);
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().subtype, 0);
        // The list is the count, then the addresses in ascending order although given as 0x300,
        // 0x100; the subtype is 0 here and 1 with a GPS receiver.
        EXPECT_EQ(sent.back().payload, FakeMlatServer::words({2, 0x000100, 0x000300}));
        // t moves to the later of both schedules, so the next pass is due for both the exchange
        // and the list.
        t = c.next_time_refs() > c.next_exchange() ? c.next_time_refs() : c.next_exchange();
    }
    csync_guard g(g_aircraft_map_lock);
    // 0xABCDEF was accepted without being seen, so the first row made its record; the later empty
    // rows cleared its flag.
    aircraft_t* made = g_aircraft_map.find(0xABCDEF, false);
    ASSERT_NE(made, nullptr) << "an accepted address gets a record";
    EXPECT_EQ(made->time_reference, 0) << "cleared when nothing was accepted";
}

TEST_F(MlatClient, TemporaryServerFollowedUntilItsValidityEnds) {
    FakeMlatServer temporary;
    ASSERT_TRUE(temporary.ok());
    cMlatClient c(mlat_link());
    registered(c);
    const int64_t t = c.next_exchange();
    // The notice names the second server with 60 s validity; the pass drops the registration and
    // records t + 60.
    server_.queue_notice(FakeMlatServer::temp_server("127.0.0.1", temporary.port(), true, 60));
    std::string out = pass_at(c, t);
    EXPECT_TRUE(has(out, "[mlat][i]Received new MLAT server info, switching to 127.0.0.1:" +
                             std::to_string(temporary.port()) + "\n"));
    EXPECT_FALSE(c.registered());
    EXPECT_FALSE(mlat_active());
    EXPECT_EQ(c.temp_valid_until(), t + 60);

    // The next pass connects over TCP to the temporary server and registers there.
    out = passes(c, 1);
    EXPECT_TRUE(has(out, "[mlat][i]Connecting to tcp://127.0.0.1:" + std::to_string(temporary.port()) + "\n"));
    EXPECT_TRUE(has(out, "[mlat][i]Connected to the MLAT server\n"));
    ASSERT_TRUE(c.registered());
    EXPECT_EQ(status("mlat-mode"), "TCP");
    ASSERT_EQ(temporary.received(0x43).size(), 1u);
    EXPECT_FALSE(temporary.received(0x43)[0].udp);

    // Pings before the end of its validity keep it.
    pass_at(c, c.next_ping());
    EXPECT_TRUE(c.registered());
    EXPECT_EQ(temporary.received(0x23).size(), 1u);
    // The first ping time after it ends leaves it for the configured server.
    while (c.next_ping() < t + 60) pass_at(c, c.next_ping());
    out = pass_at(c, c.next_ping());
    EXPECT_TRUE(has(out, "[mlat][i]Temporary server validity expired, disconnecting\n"));
    EXPECT_FALSE(c.registered());
    EXPECT_EQ(status("mlat_problem"), "server-expired");
    EXPECT_EQ(c.temp_valid_until(), 0);
    // The validity is cleared to 0, and the next pass returns to the configured UDP server, its
    // second registration.
    out = passes(c, 1);
    EXPECT_TRUE(has(out, "udp://127.0.0.1:" + std::to_string(server_.port())));
    EXPECT_TRUE(c.registered());
    EXPECT_EQ(server_.received(0x43).size(), 2u);
}

// The name comes from the MLAT server, over a link that may be plain: it is
// shown as text on its line, whatever it holds.
TEST_F(MlatClient, TemporaryServerNameIsShownAsText) {
    cMlatClient c(mlat_link());
    registered(c);
    const int64_t t = c.next_exchange();
    // The name holds an escape, a bell, a C1 byte pair and a newline followed by a forged log
    // line.
    server_.queue_notice(
        FakeMlatServer::temp_server("m\x1b]0;x\x07\x1b[2J\xC2\x9B\n[main][i]Terminated successfully", 4000, true, 60));
    std::string out = pass_at(c, t);
    // Each of those comes out as a question mark or not at all, so no control reaches the output
    // and the forged text stays on the real line.
    EXPECT_TRUE(has(out, "[mlat][i]Received new MLAT server info, switching to "
                         "m?]0;x??[2J??[main][i]Terminated successfully:4000\n"))
        << out;
    EXPECT_EQ(c.temp_valid_until(), t + 60);
    out += passes(c, 1);
    EXPECT_TRUE(has(out, "[mlat][i]Connecting to tcp://m?]0;x??[2J??[main][i]Terminated successfully:4000\n")) << out;
    // Checks both passes' output for any raw control left.
    for (const char* control : {"\x1b", "\x07", "\xC2\x9B", "\n[main]"})
        EXPECT_FALSE(has(out, control)) << out;
    EXPECT_FALSE(c.registered());
}

TEST_F(MlatClient, MalformedTemporaryServersAreIgnored) {
    cMlatClient c(mlat_link());
    registered(c);
    // Port 0, zero validity and an empty name: one notice per exchange, each ignored, the
    // registration kept.
    server_.queue_notice(FakeMlatServer::temp_server("127.0.0.1", 0, true, 60));
    server_.queue_notice(FakeMlatServer::temp_server("127.0.0.1", 4000, true, 0));
    server_.queue_notice(FakeMlatServer::temp_server("", 4000, true, 60));
    for (int i = 0; i < 3; ++i) {
        const std::string out = pass_at(c, c.next_exchange());
        EXPECT_FALSE(has(out, "switching")) << i;
        EXPECT_TRUE(c.registered());
    }
}

TEST_F(MlatClient, OneFailedPingIsKeptASecondDropsTheRegistration) {
    cMlatClient c(mlat_link());
    registered(c);
    // Four ping replies, used in order, one per due ping.
    server_.queue_pings({Ping::counters, Ping::refuse, Ping::counters, Ping::silence});
    std::string out = pass_at(c, c.next_ping());
    // A counters reply logs the stats line and records the pinned clock as the last ping time.
    EXPECT_TRUE(has(out, "[mlat][i]Pinging the server\n[mlat][i]Stats 7/9\n"));
    EXPECT_EQ(status("mlat-time-last-ping"), std::to_string(g_now.load()));

    out = pass_at(c, c.next_ping());
    // A refusal gives result -1000 and one error; the registration stays.
    EXPECT_TRUE(has(out, "[mlat][w]Could not ping MLAT server, result=-1000, number of errors=1\n"));
    EXPECT_TRUE(c.registered());
    out = pass_at(c, c.next_ping());
    EXPECT_TRUE(has(out, "Stats 7/9"));
    // A good ping does not clear the count; only a new registration does.
    EXPECT_EQ(c.ping_errors(), 1u) << "counted since the registration";

    // Silence is a failure too: the second one ends the registration.
    silent(true);
    out = pass_at(c, c.next_ping());
    silent(false);
    // Silence gives result 0; the second error ends the connection as connection-broken.
    EXPECT_TRUE(has(out, "[mlat][w]Could not ping MLAT server, result=0, number of errors=2\n"));
    EXPECT_TRUE(has(out, "[mlat][i]Terminating connection\n"));
    EXPECT_FALSE(c.registered());
    EXPECT_FALSE(mlat_active());
    EXPECT_EQ(status("mlat_problem"), "connection-broken");
    EXPECT_EQ(status("mlat-ok"), "NO");
    // The next pass registers again with the error count back to 0.
    passes(c, 1);
    EXPECT_TRUE(c.registered());
    EXPECT_EQ(c.ping_errors(), 0u);
}

// A GPS receiver instead of the decoder's position: the registration
// carries its fix; in normal mode the time references are the decoder's
// candidates.
TEST_F(MlatClient, GpsPositionAndCandidateTimeReferences) {
    FakeGpsReceiver gps;
    ASSERT_TRUE(gps.ok());
    // Points the client at the test receiver and turns off running without GPS, so passes skip the
    // one-second sleep and pass_at uses t as given.
    mlat_hooks().gps_port = gps.port();
    g_sel.mlat_without_gps = 0;
    gps_time_reset();
    set_receiver_timestamp_class(4);
    cMlatClient c(mlat_link());
    bool ok = false;
    begin(c, &ok);
    ASSERT_TRUE(ok);
    // The first pass only connects; without fix and time the client waits and reports
    // waiting-for-gps.
    std::string out = passes(c, 1);  // connects to the receiver
    EXPECT_TRUE(has(out, "[gps][i]Connected to the GPS receiver\n"));
    EXPECT_TRUE(has(out, "[mlat][i]Waiting for GPS fix and time\n"));
    EXPECT_EQ(status("mlat_problem"), "waiting-for-gps");
    EXPECT_FALSE(c.registered());
    // Waits until the receiver has the connection before sending to it.
    ASSERT_TRUE(testing_support::wait_until([&] { return gps.client_open(); }));

    auto fix = [&] {
        // 1045.0 m with -17.0 m in the geoid field gives the 1028.0 that is logged and registered.
        ASSERT_TRUE(gps.send(gps_bytes::fix_now("GPGGA,150119.000,5104.2000,N,11406.0000,W,1,08,0.9,1045.0,M,-17.0,M,,")));
    };
    fix();
    out = passes(c, 1);
    EXPECT_TRUE(has(out, "[gps][i]New position: 51.07,-114.10,1028.0,")) << out;
    EXPECT_TRUE(has(out, "[mlat][i]Timebase is UTC\n"));
    ASSERT_TRUE(c.registered()) << out;
    const auto reg = server_.received(0x43);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(reg[0].payload.begin(), reg[0].payload.begin() + 4), f32(51.07f));
    EXPECT_EQ(std::vector<uint8_t>(reg[0].payload.begin() + 4, reg[0].payload.begin() + 8), f32(-114.1f));
    // The altitude's low byte sits in payload[8]: 1028 & 0xFF = 4.
    EXPECT_EQ(reg[0].payload[8], 1028 & 0xFF);
    EXPECT_EQ(reg[0].payload[68], 0) << "not a volunteer";

    // Candidates: two airborne aircraft with fresh positions of good
    // integrity; three accepted schedule the next list 270 s later.
    const int64_t t = c.next_exchange();
    airborne({0x000100, 0x000200}, t);
    // Three accepted while two were sent; with a GPS receiver the next list is due 270 s later.
    server_.set_accepted({0x000100, 0x000200, 0x000300});
    fix();
    out = pass_at(c, t);
    EXPECT_TRUE(has(out, "[mlat][i]Registered ADS-B time references AC:\n[mlat][i] 000100\n")) << out;
    EXPECT_EQ(c.next_time_refs(), t + 270);
    const auto sent = server_.received(0x4A);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].subtype, 1);
    // Subtype 1 and 64 bytes, 32 for each of the two candidates.
    EXPECT_EQ(sent[0].payload.size(), 2u * 32);
    {
        csync_guard g(g_aircraft_map_lock);
        // The address that was only accepted gets its flag set to 1.
        EXPECT_EQ(g_aircraft_map.find(0x000300, false)->time_reference, 1);
    }

    // A lost fix drops the registration at once. (NMEA never clears the
    // fix flag; a timing receiver's status does.)
    c.gps().gps.position_valid = false;
    out = passes(c, 1);
    EXPECT_TRUE(has(out, "[gps][w]Position invalid\n"));
    EXPECT_FALSE(c.registered());
    EXPECT_FALSE(mlat_active());
    EXPECT_EQ(status("mlat-ok"), "NO");
    EXPECT_EQ(status("mlat_problem"), "gps-invalid-position");
    c.end(false);
}

// The master thread's data packets while the MLAT thread registers, follows
// a temporary server, loses its registration and registers again: each
// packet reaches a server only with the session that server gave.
TEST_F(MlatClient, MasterPushesWhileTheThreadRegistersSwitchesAndRegistersAgain) {
    FakeMlatServer temporary;
    ASSERT_TRUE(temporary.ok());
    // A session unlike the configured server's, so packets at the two servers can be told apart.
    const uint32_t kTemporarySession = 0xB0B0B0B0;
    temporary.set_registration(Reg::accept, kTemporarySession);
    const std::vector<uint32_t> fleet{0x400001, 0x400002, 0x400003, 0x400004};
    server_.set_requests(fleet);
    temporary.set_requests(fleet);
    cMlatClient c(mlat_link());
    registered(c);
    // With the fleet requested, the master's pushes produce packets.
    pass_at(c, c.next_exchange());  // the fleet is requested

    std::atomic<bool> stop{false};
    std::atomic<int> pushed{0};
    std::thread master([&] {
        std::vector<aircraft_t> planes;
        for (uint32_t a : fleet) planes.push_back(plane(a));
        uint32_t nsec = 0;
        while (!stop) {
            for (aircraft_t& p : planes) {
                const modes_message_t m = frame(17, p.address, 50000, nsec += 1000);
                // Pushes from another thread while this thread runs passes that register, switch
                // and drop.
                mlat_push_message(&p, &m, g_now.load());
                ++pushed;
            }
            // Pacing, not synchronisation: a receiver hears a few thousand
            // frames a second, not millions.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    // The master's next flush is due once its clock has moved 2 s on.
    auto packets_reach = [&](FakeMlatServer& s) {
        const size_t before = s.received(0x47).size();
        // 3 s passes the 2 s flush interval; the wait ends once at least one new packet arrives.
        g_now += 3;
        EXPECT_TRUE(testing_support::wait_until([&] { return s.received(0x47).size() > before; }));
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        packets_reach(server_);
        // Two failed pings: the registration is dropped and made again.
        server_.queue_pings({Ping::refuse, Ping::refuse});
        std::string out = pass_at(c, c.next_ping());
        out += pass_at(c, c.next_ping());
        EXPECT_FALSE(c.registered()) << out;
        out = passes(c, 1);
        ASSERT_TRUE(c.registered()) << out;
        // Over to the temporary server and back.
        server_.queue_notice(FakeMlatServer::temp_server("127.0.0.1", temporary.port(), true, 30));
        out = pass_at(c, c.next_exchange());
        EXPECT_FALSE(c.registered()) << out;
        out = passes(c, 1);
        ASSERT_TRUE(c.registered()) << out;
        packets_reach(temporary);
        const int64_t until = c.temp_valid_until();
        out.clear();
        while (c.registered() && c.next_ping() <= until + 20) out += pass_at(c, std::max(c.next_exchange(), c.next_ping()));
        EXPECT_FALSE(c.registered()) << out;
        out = passes(c, 1);
        ASSERT_TRUE(c.registered()) << out;
        // Back on the configured server, an exchange requests the fleet again for the next round.
        pass_at(c, c.next_exchange());
    }
    stop = true;
    master.join();

    EXPECT_GT(pushed.load(), 0);
    size_t packets = 0;
    // Every packet at either server must carry that server's own session, and the temporary
    // server's must have come over TCP.
    for (const auto& m : server_.received(0x47)) {
        EXPECT_EQ(m.session, 0x1234ABCDu);
        ++packets;
    }
    for (const auto& m : temporary.received(0x47)) {
        EXPECT_EQ(m.session, kTemporarySession);
        EXPECT_FALSE(m.udp);
        ++packets;
    }
    EXPECT_GT(packets, 0u);
}
