// The satellite link under test: the program clock pinned, the link's
// state and the global aircraft map emptied, the receiver position
// forgotten, and a stand-in modem whose pty the link has opened. Commands
// go to a recorder for the scope of a SatelliteActionsScope.
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/satellite.h"
#include "fakes/fake_modem.h"
#include "pipeline/aircraft_map.h"
#include "pipeline/decoder.h"
#include "service/program_clock.h"

namespace satellite_test {

// What the commands asked for, in order: "run <command>" and "terminate".
class ActionLog {
public:
    static ActionLog& instance() {
        static ActionLog log;
        return log;
    }
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(mu_);
        entries_.push_back(s);
    }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> g(mu_);
        return entries_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        entries_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::string> entries_;
};

class SatelliteActionsScope {
public:
    SatelliteActionsScope() {
        ActionLog::instance().clear();
        previous_ = satellite_set_actions({record_run, record_terminate});
    }
    ~SatelliteActionsScope() { satellite_set_actions(previous_); }
    SatelliteActionsScope(const SatelliteActionsScope&) = delete;
    SatelliteActionsScope& operator=(const SatelliteActionsScope&) = delete;

private:
    static void record_run(const char* command) { ActionLog::instance().add(std::string("run ") + command); }
    static void record_terminate() { ActionLog::instance().add("terminate"); }
    satellite_actions_t previous_{};
};

// The pinned program clock, in whole seconds.
inline std::atomic<int64_t>& pinned_seconds() {
    static std::atomic<int64_t> s{1700000000};
    return s;
}
inline void pinned_time(struct timeval* out) {
    out->tv_sec = static_cast<time_t>(pinned_seconds().load());
    out->tv_usec = 0;
}
inline int64_t pinned_monotonic() { return 1000 * 1000000000LL; }

// The link's state, the map, the receiver position and the clock as at load.
inline void clear_world() {
    satellite_state_reset();
    {
        csync_guard g(g_aircraft_map_lock);
        g_aircraft_map.clear();
    }
    g_confirmation_map.clear();
    g_decoder.clear_position();
    clock_state_reset();
}

// ... with the clock pinned at `now`.
inline void reset_world(int64_t now) {
    clear_world();
    pinned_seconds() = now;
    set_clock_hooks({pinned_time, pinned_monotonic});
}

inline void restore_world() {
    set_clock_hooks(default_clock_hooks());
    clear_world();
}

class SatelliteFixture : public ::testing::Test {
protected:
    static constexpr int64_t kStart = 1700000000;

    void SetUp() override {
        reset_world(kStart);
        ASSERT_TRUE(modem_.ok());
        fd_ = satellite_uart_open(modem_.path().c_str());
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override { restore_world(); }

    void advance(int64_t seconds) { pinned_seconds() += seconds; }
    int64_t now() const { return pinned_seconds().load(); }

    // A record with a position reported at `position_time`.
    aircraft_t& add(uint32_t address, double lat, double lon, uint64_t changed, int64_t position_time) {
        csync_guard g(g_aircraft_map_lock);
        aircraft_t* a = g_aircraft_map.get_or_create(address);
        a->lat = lat;
        a->lon = lon;
        a->changed = changed;
        a->position_time.tv_sec = static_cast<time_t>(position_time);
        return *a;
    }
    uint64_t changed(uint32_t address) {
        csync_guard g(g_aircraft_map_lock);
        return g_aircraft_map.find(address, false)->changed;
    }
    // The first report only notes the start second; this starts the uplink
    // and moves to the next report, one minute on.
    void start_uplink() {
        ASSERT_EQ(satellite_uplink_report(), 0);
        advance(60);
    }

    FakeModem modem_;
    int fd_ = -1;  // the link's descriptor
};

inline std::vector<uint8_t> bytes_of(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

}  // namespace satellite_test
