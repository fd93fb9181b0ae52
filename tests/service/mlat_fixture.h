// What the MLAT tests share: a pinned program clock whose sleeps advance it,
// aircraft records and frames made to order, the status store read back,
// and the MLAT data path, configuration and hooks put back after each test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/json_reader.h"
#include "foundation/monitor.h"
#include "pipeline/aircraft.h"
#include "pipeline/aircraft_map.h"
#include "pipeline/master_hooks.h"
#include "pipeline/modes_message.h"
#include "service/feed.h"
#include "service/gps_time.h"
#include "service/mlat.h"
#include "service/program_clock.h"
#include "service/service_link.h"
#include "support/monitor_value.h"

namespace mlat_test {

// The program clock, in whole seconds; the MLAT sleeps advance it.
inline std::atomic<int64_t> g_now{1700000000};
inline std::atomic<int> g_sleeps{0};

inline void pinned_time(struct timeval* out) {
    out->tv_sec = static_cast<time_t>(g_now.load());
    out->tv_usec = 0;
}
inline int64_t pinned_mono() { return g_now.load() * 1000000000; }
inline void advancing_sleep(unsigned seconds) {
    ++g_sleeps;
    g_now += seconds;
}

inline std::string status(const char* key) { return testing_support::monitor_value(key); }

inline void forget_status() {
    for (const char* k : {"mlat-started", "mlat-ok", "mlat_problem", "mlat-mode", "mlat-time-last-ping",
                          "mlat-uplink-stats", "mlat-time-stats", "mlat-number-seen", "mlat-time-last-seen",
                          "mlat-time-last-push", "mlat-time-last-push_count", "mlat-packets-dropped", "gps-status",
                          "gps-latitude", "gps-longitude", "gps-altitude", "gps-last-update", "gps-antenna-connected",
                          "gps-antenna-shorted"})
        Monitor::instance()->set(k, "<unset>");
}

inline bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

// What `fn` writes to standard output.
template <class Fn>
std::string captured(Fn fn) {
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// An airborne aircraft with a known altitude, decoded just now.
inline aircraft_t plane(uint32_t address) {
    aircraft_t a;
    a.address = address;
    a.known = acbit::kAltitude;
    a.altitude = 35000;
    return a;
}

// A frame of downlink format `df` for `address`, received at second of
// day `sod` and `nsec` nanoseconds. Long frames carry the address in
// bytes 1-3; the rest of the bytes are a pattern of the address.
inline modes_message_t frame(int df, uint32_t address, uint32_t sod, uint32_t nsec = 0) {
    modes_message_t m;
    m.data[0] = static_cast<uint8_t>(df << 3 | (df == 17 ? 5 : 0));
    m.data[1] = static_cast<uint8_t>(address >> 16);
    m.data[2] = static_cast<uint8_t>(address >> 8);
    m.data[3] = static_cast<uint8_t>(address);
    for (int i = 4; i < 14; ++i) m.data[i] = static_cast<uint8_t>(address + i);
    m.ts_sod = sod;
    m.ts_nsec = nsec;
    m.ts_type = TS_TYPE_BEAST_12MHZ;
    return m;
}

// A request list (0x40) for the addresses, as received.
inline void request(const std::vector<uint32_t>& addresses) {
    ASSERT_LE(addresses.size(), 350u) << "a payload holds 1400 bytes";
    svc::service_msg_t m;
    svc::msg_init(m, 0x40, 0, static_cast<uint16_t>(4 * addresses.size()));
    for (size_t i = 0; i < addresses.size(); ++i)
        for (int b = 0; b < 4; ++b) m.payload()[4 * i + b] = static_cast<uint8_t>(addresses[i] >> (8 * b));
    mlat_handle_request_list(&m);
}

inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// One data-packet entry as read back from a payload.
struct entry_t {
    uint32_t word;
    std::vector<uint8_t> frame;
    uint8_t offset;
};
inline std::vector<entry_t> entries(const std::vector<uint8_t>& payload) {
    std::vector<entry_t> out;
    size_t at = 8;
    while (at + 4 <= payload.size()) {
        const uint32_t w = le32(&payload[at]);
        const size_t n = (w & 0x80000000u) ? 14 : 7;
        entry_t e{w, std::vector<uint8_t>(payload.begin() + at + 4, payload.begin() + at + 4 + n), payload[at + 4 + n]};
        out.push_back(e);
        at += (w & 0x80000000u) ? 20 : 12;
    }
    return out;
}

// The clock, the hooks and the data path around each test.
class MlatFixture : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1700000000;
        g_sleeps = 0;
        set_clock_hooks({pinned_time, pinned_mono});
        reset_mlat_hooks();
        mlat_hooks().sleep_s = advancing_sleep;
        mlat_hooks().mac_file = "";  // no MAC address of this machine
        mlat_data_reset();
        mlat_config_reset();
        feed_set_mobile(0);
        forget_status();
    }
    void TearDown() override {
        mlat_deactivate(true);
        mlat_data_reset();
        mlat_config_reset();
        reset_mlat_hooks();
        set_clock_hooks(default_clock_hooks());
        csync_guard g(g_aircraft_map_lock);
        g_aircraft_map.clear();
    }
    static void apply(const std::string& doc) {
        cjson j;
        ASSERT_EQ(j.parse(doc.c_str()), 1) << doc;
        mlat_apply_config(j.node("mlat"));
    }
};

}  // namespace mlat_test
