// Statistics uploader: a coarse track of every aircraft the feed reports,
// posted to the service's statistics endpoint every few minutes, and the
// reader of files of such uploads.
//
// Two collections alternate. The feed thread adds its sent records to the
// current one under the statistics lock; stats_thread switches to the
// other one at each interval and uploads the one it left without the lock,
// since nobody adds to it any more, then empties it. Earlier positions come
// from two fixed node pools, one per collection, so adding a record
// allocates only for an aircraft not seen before in the collection.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

// Sets what the next uploads use. `host` and `path` are replaced only when
// given; a null key empties it; a letter of 0 means "T".
void stats_configure(const char* host, const char* path, int interval, const char* key, char letter);
// Starts stats_thread (once: a thread already started is left alone).
void stats_start();
// Asks the thread to end; it leaves at its next check without a last
// upload, and a wait, a back-off or a try on the network in progress ends
// at once. Returns 1.
int stats_stop();
// Waits at most `seconds` for the thread to end: true when it has ended
// (or never started), false when it still runs.
bool stats_join(int seconds);
// Whether stats_start created the thread.
bool stats_started();
// Adds `n` consecutive 32-byte aircraft wire records to the current
// collection. Returns 0.
int stats_add_positions(const void* records, int n);
void* stats_thread(void*);

// What the uploader takes from the outside world. Tests point the uploads
// at a stand-in server and pin the clock; the defaults are the system's.
struct stats_hooks_t {
    const char* connect_host;  // where to connect; null: the configured host itself
    int port;                  // 80
    int reply_timeout_s;       // longest wait for each part of a reply: 5
    time_t (*now)();           // time()
    // Sleeps up to `seconds`; the default returns early once stats_stop
    // was called.
    void (*sleep_s)(unsigned seconds);
    int try_timeout_s;         // one whole try, connect to the last reply byte: 30
};
stats_hooks_t& stats_hooks();
void reset_stats_hooks();

// Test hook, not a configuration key: the environment variable
// KESTRAD_TEST_STATS="PORT,SECONDS", read by stats_start, sends every
// upload to 127.0.0.1:PORT (the Host header unchanged) every SECONDS
// seconds, whatever stats_configure sets.
constexpr const char* kTestStatsVariable = "KESTRAD_TEST_STATS";
// False unless the text is a decimal port 1..65535, a comma and a decimal
// interval of 1 second or more.
bool parse_test_stats(const char* text, uint16_t* port, int* seconds);

// ---- Statistics file report ----

// Report options.
enum : unsigned {
    kStatsSnapshotLines = 0x1,
    kStatsAircraft = 0x2,
    kStatsPoints = 0x4,
    kStatsFilePositions = 0x8,
    kStatsAircraftTotals = 0x20,
    kStatsAvailability = 0x40,
    kStatsQuarterHours = 0x80,
    kStatsDirections = 0x100,
    kStatsHistogram = 0x200,
    kStatsPolar = 0x400,
    kStatsCallback = 0x800,
};

// Called for each point read (option 0x800): address, degrees, feet. Its
// result is ignored.
typedef int (*stats_position_cb_t)(uint32_t address, float latitude, float longitude, uint32_t altitude_ft);

// Reads the upload payloads stored one after another in `path` from byte
// `start` and writes the report on standard output (text, or one JSON
// object when `json` is non-zero), errors on standard error. An address
// filter of 0 takes every aircraft. Returns the bytes read from `start`,
// or -1 on failure.
int stats_report(const char* path, uint32_t start, unsigned options, float station_lat, float station_lon,
                 uint8_t json, stats_position_cb_t callback, uint32_t address_filter);
// The same onto the given streams.
int stats_report_to(FILE* out, FILE* err, const char* path, uint32_t start, unsigned options, float station_lat,
                    float station_lon, uint8_t json, stats_position_cb_t callback, uint32_t address_filter);
