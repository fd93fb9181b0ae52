// Process-wide settings and the results of receiver and output selection.
// Written by the main thread before any worker starts, read afterwards;
// the flags that change later are atomics.
// Provisional: the fields start-up needs; receiver selection completes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

struct settings_t {
    const char* version = "1.0.18-9";
    std::atomic<uint8_t> running{1};
    int time_sync_interval = 600;    // seconds
    int max_clock_step = 120000;     // milliseconds
};
extern settings_t g_settings;
extern std::atomic<uint8_t> g_restart;

struct selection_t {
    uint8_t online = 0;
    uint8_t offline = 0;
    uint8_t builtin_system = 0;
    int reader_kind = 0;
    uint8_t reader_flag = 0;
    uint8_t mlat = 0;
    uint8_t mlat_without_gps = 0;
    int piaware = 0;
    uint8_t out_raw = 0;
    uint8_t out_bs = 0;
    uint8_t out_mpx = 0;
    uint8_t httpd_started = 0;
    int output_mode = 128;
    std::string feed_mode = "mms2";
    FILE* json_file = nullptr;
    FILE* stats_file = nullptr;   // "/tmp/stats.bin" on the receiver boxes
    FILE* text_output = nullptr;
    uint8_t text_to_stdout = 0;
};
extern selection_t g_sel;

// Chooses receiver, link and outputs; 0 on success, -1 on a fatal setting.
int setup_receiver();

// Console sign-up wizard; its result is the process's exit status.
int signup_wizard(const char* program, int reconfigure);

// Opens the satellite modem line; a descriptor, or -1.
int satellite_open(const char* device);
void* satellite_command_thread(void*);
