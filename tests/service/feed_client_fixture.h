// The feed client under test: the feed module reset (feed_fixture.h), the
// program clock and the feed clock pinned, the command line and the
// selection chosen per test, the client's status values forgotten, and
// its hooks back to the defaults afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "pipeline/decoder.h"
#include "pipeline/settings.h"
#include "service/feed_client.h"
#include "service/feed_fixture.h"
#include "support/command_line.h"
#include "support/monitor_value.h"

namespace feed_client_test {

struct ClientPins {
    static inline std::atomic<time_t> now{1700000000};
};

inline void pinned_time(struct timeval* out) {
    out->tv_sec = ClientPins::now.load();
    out->tv_usec = 0;
}
inline time_t pinned_feed_clock() { return ClientPins::now.load(); }

// What a call printed on standard output.
template <class Fn>
std::string printed(Fn fn) {
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class FeedClientFixture : public feed_test::FeedFixture {
protected:
    void SetUp() override {
        FeedFixture::SetUp();
        reset_settings();
        args({});
        libcommon_impl::ArgsData::instance()->config.clear();
        ClientPins::now = 1700000000;
        set_clock_hooks({pinned_time, feed_test::pinned_mono});
        feed_set_clock(pinned_feed_clock);
        feed_set_link_up(false);
        feed_set_mobile(0);
        g_feed_state.stats_started = 0;
        reset_feed_hooks();
        for (const char* k : {"feed_last_config_attempt", "feed_last_config_result", "feed_last_config_info",
                              "feed_alias"})
            Monitor::instance()->set(k, "<unset>");
        feed_set_monitor(Monitor::instance());
    }
    void TearDown() override {
        reset_feed_hooks();
        feed_set_clock(nullptr);
        feed_set_mobile(0);
        g_feed_state.stats_started = 0;
        libcommon_impl::ArgsData::instance()->reset();
        reset_settings();
        FeedFixture::TearDown();
    }

    // The command line after the program name.
    void args(std::vector<std::string> a) {
        a.insert(a.begin(), "kestrad");
        cmd_.set(a);
    }
    static std::string status(const char* key) { return testing_support::monitor_value(key); }

private:
    testing_support::CommandLine cmd_;
};

}  // namespace feed_client_test
