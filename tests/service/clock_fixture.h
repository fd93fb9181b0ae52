// A program clock under test: the system and monotonic clocks pinned, the
// one-second sleeps of the GPS wait counted (and advancing the monotonic
// clock), NTP and the service's time server scripted, the GPS time state
// and the command line chosen per test. Nothing reads or sets the real clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/monitor.h"
#include "pipeline/settings.h"
#include "service/program_clock.h"
#include "support/monitor_value.h"

// Each scripted value is static so the plain hook functions and captureless lambdas can reach it;
// SetUp resets every one before each test.
class ClockFixture : public ::testing::Test {
public:
    // When ok is false the hooks report failure and leave the caller's offset untouched; offset is
    // in seconds, converted by to_tv.
    struct ntp_answer_t {
        bool ok;
        double offset;
    };

    // Shared with the hooks, which are plain functions.
    static struct timeval now;
    // Only counted_sleep moves it, so the monotonic time elapsed in a test equals the seconds
    // slept.
    static int64_t mono_ns;
    // Raised before the comparisons in counted_sleep, so the first sleep counts as 1 and a trigger
    // of 0 never fires.
    static int sleeps;
    static int set_from_gps_at;  // the reader answers during this sleep (0: never)
    static int stop_at_sleep;    // the program is stopped during this sleep (0: never)
    static bool stop_in_ntp;     // ... or while NTP is asked
    static struct timeval gps_time;
    static bool gps_valid;
    static int gps_requests;
    static std::deque<ntp_answer_t> ntp;
    static int ntp_calls;
    static std::deque<ntp_answer_t> service;
    static std::vector<std::string> service_calls;  // "host:port"

protected:
    void SetUp() override {
        now = {1700000000, 250000};
        mono_ns = 1000000000000;
        sleeps = 0;
        set_from_gps_at = 0;
        stop_at_sleep = 0;
        stop_in_ntp = false;
        // running is put back to 1 because counted_sleep and scripted_ntp clear it to stop the
        // program.
        g_settings.running = 1;
        gps_time = {0, 0};
        gps_valid = false;
        gps_requests = 0;
        ntp.clear();
        ntp_calls = 0;
        service.clear();
        service_calls.clear();
        clock_state_reset();
        set_clock_hooks({pinned_time, pinned_mono});
        // Passed in order: counted sleep, NTP script, service script, a GPS validity check reading
        // gps_valid and a GPS request that only counts.
        set_time_sync_hooks({counted_sleep, scripted_ntp, scripted_service, [] { return gps_valid; },
                             [] { ++gps_requests; }});
        args({});
        libcommon_impl::ArgsData::instance()->config.clear();
        g_sel.builtin_system = 0;
        feed_set_timestamps_required(false);
    }
    void TearDown() override {
        set_clock_hooks(default_clock_hooks());
        set_time_sync_hooks(default_time_sync_hooks());
        clock_state_reset();
        // ArgsData's argv points into argv_, which is destroyed with the fixture, so it is reset
        // here.
        libcommon_impl::ArgsData::instance()->reset();
        g_sel.builtin_system = 0;
        g_settings.running = 1;
        feed_set_timestamps_required(false);
    }

    // The command line after the program name.
    void args(const std::vector<std::string>& a) {
        // argv_ holds pointers into argv_store_'s strings and is rebuilt whole, since insert may
        // move them; args({"-x"}) gives argc 2 and a null after "-x".
        argv_store_ = {"kestrad"};
        argv_store_.insert(argv_store_.end(), a.begin(), a.end());
        argv_.clear();
        for (auto& s : argv_store_) argv_.push_back(&s[0]);
        argv_.push_back(nullptr);
        libcommon_impl::ArgsData::instance()->argv = argv_.data();
        libcommon_impl::ArgsData::instance()->argc = static_cast<int>(argv_store_.size());
    }

    static std::string status(const char* key) { return testing_support::monitor_value(key); }
    static void forget_status() {
        // "<unset>" lets a test tell what time_sync wrote from what an earlier call left.
        for (const char* k : {"timing_time_last_attempt", "timing_last_result", "timing_last_offset",
                              "timing_last_drift", "timing_is_valid", "timing_time_since_last_success",
                              "timing_time_last_success", "timing_source"})
            Monitor::instance()->set(k, "<unset>");
    }

    // time_sync with its standard output.
    static int sync(std::string* out) {
        ::testing::internal::CaptureStdout();
        int r = time_sync();
        // Flushed before the capture ends so buffered output from time_sync is included.
        std::fflush(stdout);
        *out = ::testing::internal::GetCapturedStdout();
        return r;
    }
    static double seconds(const struct timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

private:
    static void pinned_time(struct timeval* out) { *out = now; }
    static int64_t pinned_mono() { return mono_ns; }
    static void counted_sleep(unsigned s) {
        ++sleeps;
        mono_ns += static_cast<int64_t>(s) * 1000000000;
        // With both triggers on the same sleep, the clock is set before the program stops.
        if (sleeps == set_from_gps_at) clock_set_from_gps(gps_time);
        if (sleeps == stop_at_sleep) g_settings.running = 0;
    }
    static struct timeval to_tv(double d) {
        struct timeval tv;
        // Seconds truncate toward zero and the fraction rounds to the nearest microsecond with the
        // sign of d: 0.75 gives {0, 750000} and -1.25 gives {-1, -250000}.
        tv.tv_sec = static_cast<time_t>(d);
        tv.tv_usec = static_cast<suseconds_t>((d - static_cast<double>(tv.tv_sec)) * 1e6 + (d < 0 ? -0.5 : 0.5));
        return tv;
    }
    static int scripted_ntp(struct timeval* offset) {
        ++ntp_calls;
        // running is cleared before the answer is taken, so the stop falls during the query.
        if (stop_in_ntp) g_settings.running = 0;
        if (ntp.empty()) return 0;
        ntp_answer_t a = ntp.front();
        ntp.pop_front();
        if (a.ok) *offset = to_tv(a.offset);
        return a.ok ? 1 : 0;
    }
    static int scripted_service(const char* host, uint16_t port, struct timeval* offset) {
        // The address is recorded before the queue is checked, so every attempt shows up in
        // service_calls even with no answer scripted.
        service_calls.push_back(std::string(host) + ":" + std::to_string(port));
        if (service.empty()) return -1;
        ntp_answer_t a = service.front();
        service.pop_front();
        if (a.ok) *offset = to_tv(a.offset);
        // Unlike scripted_ntp, success is 0 and failure -1.
        return a.ok ? 0 : -1;
    }

    std::vector<std::string> argv_store_;
    std::vector<char*> argv_;
};

inline struct timeval ClockFixture::now;
inline int64_t ClockFixture::mono_ns;
inline int ClockFixture::sleeps;
inline int ClockFixture::set_from_gps_at;
inline int ClockFixture::stop_at_sleep;
inline bool ClockFixture::stop_in_ntp;
inline struct timeval ClockFixture::gps_time;
inline bool ClockFixture::gps_valid;
inline int ClockFixture::gps_requests;
inline std::deque<ClockFixture::ntp_answer_t> ClockFixture::ntp;
inline int ClockFixture::ntp_calls;
inline std::deque<ClockFixture::ntp_answer_t> ClockFixture::service;
inline std::vector<std::string> ClockFixture::service_calls;
