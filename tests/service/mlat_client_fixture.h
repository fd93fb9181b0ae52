// The MLAT thread's passes against a stand-in MLAT server, with a pinned
// program clock that each pass's one-second sleep moves on: the client
// started without a GPS receiver, the decoder's position and a
// configuration that names the stand-in.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_mlat_server.h"
#include "pipeline/decoder.h"
#include "pipeline/settings.h"
#include "service/mlat_client.h"
#include "service/mlat_fixture.h"
#include "support/command_line.h"

namespace mlat_test {

constexpr int kAnswerWaitS = 20;

class MlatClient : public MlatFixture {
protected:
    // The receive waits while a test expects no answer.
    static void silent(bool on) { mlat_hooks().max_wait_s = on ? 1 : kAnswerWaitS; }
    void SetUp() override {
        MlatFixture::SetUp();
        ASSERT_TRUE(server_.ok());
        g_settings.running = 1;
        g_sel.mlat_without_gps = 1;
        g_sel.gps_nmea = 1;
        set_receiver_timestamp_class(4);
        g_decoder.set_position(51.5f, 4.25f, 30.0f);
        // A stand-in that answers does so at once; one that is silent on
        // purpose is waited for only a second (silent()).
        mlat_hooks().max_wait_s = kAnswerWaitS;
        args({});
        configure(server_.port());
    }
    void TearDown() override {
        g_sel.mlat_without_gps = 0;
        g_sel.gps_nmea = 0;
        set_receiver_timestamp_class(0);
        g_decoder.clear_position();
        gps_time_reset();
        libcommon_impl::ArgsData::instance()->reset();
        MlatFixture::TearDown();
    }
    // The command line after the program name; the hardware address is
    // always given, so no test reads this machine's.
    void args(std::vector<std::string> a) {
        a.insert(a.begin(), {"kestrad", "--hwaddr=02:00:00:00:00:07"});
        cmdline_.set(a);
    }
    static void configure(uint16_t port, const std::string& extra = "") {
        apply(R"({"mlat":{"enabled":"1","server":"127.0.0.1","server-port":")" + std::to_string(port) +
              R"(","mode":"udp","alias":"TEST")" + extra + "}}");
    }
    // Runs passes with the standard output captured.
    static std::string passes(cMlatClient& c, int n, bool* last = nullptr) {
        bool r = true;
        const std::string out = captured([&] {
            for (int i = 0; i < n; ++i) r = c.pass();
        });
        if (last) *last = r;
        return out;
    }
    static std::string begin(cMlatClient& c, bool* ok) {
        return captured([&] { *ok = c.begin(); });
    }
    // A started client registered with the stand-in.
    void registered(cMlatClient& c) {
        bool ok = false;
        begin(c, &ok);
        ASSERT_TRUE(ok);
        const std::string out = passes(c, 1);
        ASSERT_TRUE(c.registered()) << out;
    }
    // One pass that finds the pinned clock at `t` (without a GPS receiver
    // the pass sleeps one second first).
    std::string pass_at(cMlatClient& c, int64_t t) {
        g_now = g_sel.mlat_without_gps ? t - 1 : t;
        return passes(c, 1);
    }
    // Aircraft with fresh positions of good integrity at `t`.
    static void airborne(const std::vector<uint32_t>& addresses, int64_t t) {
        csync_guard g(g_aircraft_map_lock);
        for (uint32_t a : addresses) {
            aircraft_t* r = g_aircraft_map.get_or_create(a);
            r->known = acbit::kPosition | acbit::kAltitude;
            r->altitude = 30000;
            r->nic = 9;
            r->lat = 51.0;
            r->lon = -114.0;
            r->position_time.tv_sec = static_cast<time_t>(t);
        }
    }

    FakeMlatServer server_;
    testing_support::CommandLine cmdline_;
};

}  // namespace mlat_test
