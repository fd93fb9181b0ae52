// Process-wide settings and the results of receiver and output selection.
// The program shell fills them on the main thread before any worker starts;
// the workers only read them afterwards. The flags that change later
// (running, restart) are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/http_server.h"
#include "pipeline/output_server.h"

// Output modes of the master thread's text output.
enum : int {
    kOutputModeFields = 16,       // field lines to standard output
    kOutputModeBaseStation = 32,  // BaseStation text records to the "bs" clients
    kOutputModeNone = 128,
};

struct settings_t {
    const char* version = "1.0.18-9";
    output_server_t raw_server{nullptr, 30334, &g_raw_clients};
    output_server_t bs_server{nullptr, 30003, &g_bs_clients};
    int output_mode = 0;
    uint16_t basestation_port = 20072;
    std::atomic<uint8_t> running{1};
    const char* receiver_name = "unknown";
    int gt = 600;                  // seconds without acceptable data before a reconnect
    int confirm_threshold = 2;     // DF11/17/18 messages before an address is used
    int time_sync_interval = 600;  // seconds
    int max_clock_step = 120000;   // milliseconds
};
extern settings_t g_settings;
extern std::atomic<uint8_t> g_restart;

// Reader kinds; the reader maps each to its driver.
enum : int {
    kReaderNone = 0,
    kReaderSbsTcp = 1,
    kReaderSbsUsb = 2,
    kReaderBeastAvr = 5,
    kReaderBeastBox = 6,
    kReaderAir = 7,
    kReaderMicroAdsb = 8,
};

// SBS type codes; 0 (none chosen) is read like 1.
enum : int { kSbsType1 = 1, kSbsType3 = 3, kSbsTypeBaseStation = 10 };

struct selection_t {
    uint8_t online = 0;
    uint8_t offline = 0;
    uint8_t builtin_system = 0;  // the two receiver boxes and a Radarcape system
    int reader_kind = kReaderNone;
    uint8_t reader_flag = 0;
    std::string receiver_url;
    std::string beast_cfg = "CE";
    int sbs_type = 0;
    uint16_t sbs_tcp_port = 0;
    uint8_t mlat = 0;
    uint8_t text_rx_timestamp = 0;  // text outputs print the receiver timestamp
    uint8_t mlat_without_gps = 0;
    int gps_nmea = 0;  // the GPS receiver speaks NMEA
    int piaware = 0;   // 1: piaware installed; 2: its local Beast feed is used
    uint8_t out_json = 0;
    uint8_t out_raw = 0;
    uint8_t out_bs = 0;
    uint8_t out_raw_record = 0;
    uint8_t out_mpx = 0;
    std::string json_path;
    FILE* json_file = nullptr;
    FILE* stats_file = nullptr;  // "/tmp/stats.bin" on the receiver boxes
    uint8_t httpd_started = 0;
    uint8_t docroot_in_use = 0;
    std::string feed_mode = "mms2";
    httpd_config_t httpd{};
    FILE* text_output = nullptr;
    uint8_t text_to_stdout = 0;
};
extern selection_t g_sel;

// Back to the values at load (tests; open files are not closed).
void reset_settings();

// Publishes the status value "shutdown" as "yes" and clears the running
// flag; every worker polls that flag.
void request_shutdown();
