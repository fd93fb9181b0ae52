// The feed module: the master thread's feed hook, the latest record of
// every fed aircraft (the master map), and the double-buffered upload list
// that hands those records to the feed session.
//
// Hand-over. The master thread puts records into the write list without a
// lock. Once the upload interval has passed since the session last sent a
// list, and the session has taken the previous one, the swap flips the
// lists under the upload lock, sets the ready flag and signals the upload
// condition. The session then reads the handed-over list without the lock
// (the swap leaves both lists alone while the ready flag is set), empties
// it and clears the ready flag with a release store. So the two threads
// never touch one list at the same time.
//
// Locks. The hook runs with the aircraft map lock held, because the
// encoder writes the aircraft record (a stale position clears a `known`
// bit) that other threads walk under that lock. The swap takes the upload
// lock inside it; the session never takes the map lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "foundation/csync.h"
#include "foundation/json_reader.h"
#include "service/entry.h"
#include "service/feed_record.h"

class Monitor;
struct aircraft_t;

// Key: the aircraft's address in the low 32 bits, 0 above.
typedef std::map<uint64_t, feed_ac_record> feed_ac_map;

inline uint64_t feed_key(uint32_t address) { return static_cast<uint64_t>(address); }

// Events passed to a feed event callback: (event, data, user). For the
// two swap events the data points at a uint32_t count.
typedef int (*feed_event_fn)(int event, const void* data, void* user);
namespace feed_event {
constexpr int kConnected = 4;
constexpr int kDisconnected = 5;
constexpr int kConnecting = 6;
constexpr int kListRecords = 8;  // records in the list just handed over
constexpr int kBytesReceived = 9;
constexpr int kBytesSent = 10;
constexpr int kRefused = 11;
constexpr int kLoss = 12;
constexpr int kStale = 14;
constexpr int kMasterRecords = 15;  // records in the master map
}  // namespace feed_event

// The feed client's event callback (it keeps the link-up flag).
int feed_event_callback(int event, const void* data, void* user);

struct feed_state_t {
    feed_state_t();
    feed_state_t(const feed_state_t&) = delete;
    feed_state_t& operator=(const feed_state_t&) = delete;

    // Export hook of the expiry.
    std::atomic<feed_json_callback_t> export_callback{nullptr};
    std::atomic<uint8_t> export_flag{0};
    // The downloaded receiver settings, kept for the configuration printout.
    std::atomic<uint8_t> ground{0};
    std::atomic<uint8_t> nonadsb{0};
    std::atomic<float> lat{0}, lon{0};
    std::atomic<float> lat_rad{0}, lon_rad{0};
    std::atomic<Monitor*> monitor{nullptr};
    std::atomic<uint8_t> stats_started{0};
    // Steady-clock nanoseconds: process start, then each list sent.
    std::atomic<int64_t> last_list_ns{0};
    csync upload_lock{""};
    std::atomic<uint8_t> ready{0};
    std::atomic<int> write_index{0};
    feed_ac_map lists[2];
    // Master thread only (and feed_lists_reset with the master stopped).
    feed_ac_map master;
    std::atomic<uint32_t> last_sent{0};
    std::atomic<uint8_t> extended{0};
    std::atomic<uint8_t> filtering{0};
    std::string json_export;
    // The last downloaded feed configuration and its "feed" object (null
    // before the first download). Replaced and read by the feed client
    // thread only.
    cjson config;
    cjsonnode* config_feed = nullptr;
};

struct feed_settings_t {
    std::atomic<int> interval{5};  // seconds between lists
    std::atomic<float> max_range{320.0f};
    std::atomic<feed_clock_fn> clock;
    const char* version = "250";
    std::atomic<feed_ac_map*> write_map{nullptr};
    std::atomic<uint8_t> running{1};
    int age_limit = 15;  // seconds; older records are not sent
    feed_settings_t();
};

// Written by the feed client from the downloaded configuration, read by
// the hook on the master thread.
struct feed_filter_t {
    std::atomic<uint8_t> link_up{0};
    std::atomic<uint8_t> mobile{0};
    std::atomic<uint8_t> ground{0};
    std::atomic<uint8_t> nonadsb{0};
    std::atomic<uint8_t> extended_addresses{0};
    std::atomic<uint8_t> timestamps{0};
    std::atomic<feed_ac_map*> master_map{nullptr};
    uint32_t last_expiry = 0;  // master thread only
};

extern feed_state_t g_feed_state;
extern feed_settings_t g_feed_settings;
extern feed_filter_t g_feed_filter;

// ---- the hook (master thread, aircraft map lock held) ----
void feed_update_aircraft(aircraft_t* a);
// Copies the record into the write list under `key`.
void feed_list_put(const feed_ac_record& r, uint64_t key);
// Hands the write list over when the interval has passed and the previous
// list was taken: 1 swapped, 0 not. Calls cb with events 15 and 8.
int feed_list_swap(feed_event_fn cb, void* user);
// Removes master records last seen more than max_age seconds before now;
// publishes "feed_num_ac_tracked".
void feed_expire_and_export(uint32_t now, int max_age, bool with_export);
// The records as flights JSONP (the web UI's flights text, from records).
void feed_export_text(const feed_ac_map& m, std::string* out);

// What the hook asks the rest of the program; tests replace it.
struct feed_update_hooks_t {
    bool (*httpd_running)();  // the web UI's server runs
    int (*time_valid)();      // time_is_valid
};
void set_feed_update_hooks(const feed_update_hooks_t& hooks);
const feed_update_hooks_t& default_feed_update_hooks();

// ---- the session's side ----
// The handed-over list while the ready flag is set, else null.
feed_ac_map* feed_ready_list();
// Clears the ready flag under the upload lock.
void feed_list_release();
// Empties the map and clears the ready flag, under the upload lock.
void feed_list_clear(feed_ac_map* map);
// After a list was sent: the records-sent count and the last list time.
void feed_list_sent(uint32_t records);
uint32_t feed_last_sent();
// Both lists and the master map emptied, write list 0, running; 0.
int feed_lists_reset();
// Running flag cleared and the upload condition signalled; 0.
int feed_stop();
int feed_is_running();
// Upload interval minus the whole seconds since the last list, at least 0.
int feed_seconds_to_swap();

// ---- settings ----
time_t feed_clock_default();
// The clock callback's seconds.
time_t feed_clock();
// -1 for null (and stored); else 0, with a status write interval of 1 s.
int feed_set_monitor(Monitor* m);
Monitor* feed_monitor();
int feed_enable_stats(const char* key, char letter, bool start);
int feed_print_config(const char* prefix);
int feed_set_extended(uint8_t on);
void feed_set_filtering(uint8_t on);
feed_ac_map* feed_master_map();
int feed_set_config(uint8_t ground, uint8_t nonadsb, int interval, float lat, float lon, float max_range);
// The latitude, longitude and maximum range feed_set_config last stored
// (the range as bounded there).
struct feed_position_t {
    float lat;
    float lon;
    float max_range;
};
feed_position_t feed_config_position();
int feed_set_interval(int seconds);
const char* feed_version();
// "TCP", "UDP", "HTTP", "ANY", "UDP-TRUNK"; "ANY" for any other index.
const char* feed_protocol_name(int index);
uint64_t feed_read_u64(const uint8_t* p);

// Filter settings the feed client writes.
void feed_set_link_up(bool up);
bool feed_link_is_up();
void feed_set_ground_filter(uint8_t feed_ground);
void feed_set_nonadsb_filter(uint8_t feed_nonadsb);
void feed_set_mobile(uint8_t on);
uint8_t feed_mobile();
void feed_set_extended_addresses(uint8_t on);
void feed_set_master_map(feed_ac_map* map);
