// The reader thread: owns the receiver driver, connects and restarts it,
// stamps every message with the program clock or GPS time and pushes it into
// the message ring for the master thread.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "pipeline/message_ring.h"
#include "pipeline/receiver.h"

// Hooks a Beast/AVR driver calls with frame bytes (re-output) and with raw
// bytes as read (recording).
typedef void (*receiver_bytes_hook)(const uint8_t* bytes, int length);

// How long the reader waits for room in a full message ring before the
// oldest messages are dropped: a burst the master absorbs within it loses
// nothing; a master that is truly stuck costs old messages, never memory.
constexpr int kRingRoomWaitMs = 100;

// What the reader needs to know, taken from the settings and the selection
// results when the thread starts.
struct reader_config_t {
    int kind = 0;                    // 1, 2, 5..8
    std::string url;                 // receiver link, possibly empty
    std::string display_name = "unknown";
    std::string beast_cfg;           // option letters of the Beast/AVR driver
    int sbs_type = 0;                // 3: SBS-3, otherwise SBS-1
    int sbs_port = 0;                // SBS TCP port
    int gt = 600;                    // no-data time-out, seconds
    bool dedicated = false;          // one of the built-in system kinds
    bool out_raw = false;            // "raw" output enabled
    bool raw_record = false;         // raw recording enabled
    const std::atomic<uint8_t>* running = nullptr;
    message_ring_t* ring = &g_msg_ring;
    int ring_room_wait_ms = kRingRoomWaitMs;  // a full ring's wait for room
};

// How one connect attempt sets the driver up; the reader decides it, the
// link function applies it to whichever driver the kind uses.
struct reader_link_t {
    int kind = 0;
    std::string url;                  // kinds 2, 5..8: what open() gets
    std::string address;              // kind 1: dotted address
    int port = 0;                     // kind 1
    bool sbs3 = false;                // kinds 1, 2
    bool set_options = false;         // kinds 5, 6: apply beast_cfg
    std::string options;
    int hide_timestamps = -1;         // -1: leave the driver's setting
    bool force_local_time = false;
    bool set_tick = false;            // select on, 100 ms
    receiver_bytes_hook frame_hook = nullptr;
    receiver_bytes_hook bytes_hook = nullptr;
};

// Everything outside the reader that it calls, so tests can script it. The
// defaults are the system's.
struct reader_hooks_t {
    // The driver for a reader kind, or nullptr when the kind is unknown.
    receiver* (*make_driver)(int kind, const char* init);
    // Sets the driver up as the link says and opens it: 0 on success.
    int (*open_link)(receiver* driver, const reader_link_t& link);
    // Host name or dotted address to dotted text; false when unresolved.
    bool (*resolve)(const char* host, char* out, size_t out_size);
    void (*sleep_s)(unsigned seconds);
    void (*exit_process)(int status);
    int64_t (*monotonic_ms)();
    time_t (*clock_now)();
    void (*clock_now_tv)(struct timeval* out);
    int (*clock_set_from_gps)(const struct timeval& gps);
    bool (*gps_time_enabled)();
    bool (*gps_time_valid)();
    int32_t (*gps_time_seconds)();
    int32_t (*gps_utc_offset)();
    bool (*gps_time_check)(uint32_t second_of_day);
    void (*set_receiver_timestamp_class)(int32_t cls);
    // Finishes the raw recording's stream and file at thread end.
    int (*raw_record_stop)();
};
reader_hooks_t default_reader_hooks();

// The whole life of the reader thread; returns when the running flag clears.
int reader_run(const reader_config_t& config, const reader_hooks_t& hooks);

// The receiver name the reader logs for a reader kind; kind 5 uses the
// selected receiver's display name.
const char* reader_display_name(int kind, const char* selected_name);

// The reader's configuration from the settings block and the selection
// results.
reader_config_t reader_config_from_settings();

// Receiver timestamp class of a message's timestamp-type code.
int32_t timestamp_class_of(uint8_t ts_type);

// UTC second for a GPS-stamped message: the GPS time state's last time
// (gps_seconds, in the receiver's scale, and its UTC offset) moved forward
// to the message's UTC second of day, which gps_time_check has accepted as
// at most 29 seconds later.
int64_t gps_stamp_seconds(int32_t gps_seconds, int32_t utc_offset, uint32_t second_of_day);

// Requests other threads post to the reader.
void request_gps_time_set();
void flag_utc_offset_changed();
// Drops both requests (tests start from a clean state).
void reader_reset_requests();

// The frame hook of reader kinds 5 to 7: hands frames to the "raw" output
// while it has clients.
void reader_raw_forward(const uint8_t* bytes, int length);
