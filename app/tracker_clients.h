// Tracker clients: each follows one satellite-tracked aircraft through a web
// service that publishes its positions and feeds it as a synthetic record
// (callsign "SEAMO" or "SOLAR2"). Nothing in kestrad starts them; each runs
// on the caller's thread until the feed's running flag clears.
//
// The SPOT client replays the path between two reports in 10-second steps,
// so a report every few minutes still moves the aircraft smoothly; the
// Solar Impulse client feeds each new position document as it comes. The
// reading of the documents is pure (and fuzzed); the clients fetch, wait
// and feed.
#pragma once

#include <cstdint>
#include <string>

#include "app/special_feed.h"
#include "foundation/util.h"

struct tracker_options_t {
    int port = 80;
    util::http_get_options fetch = special_fetch_options(4u << 20);
};

// "<url>?t=<seconds>", the seconds in 64 bits.
std::string tracker_request_url(const char* url, int64_t now);

struct tracker_report_t {
    int64_t time = 0;
    float lat = 0, lon = 0;
    bool has_altitude = false;
    int32_t altitude = 0;  // feet, 0 to 60000
};

enum class tracker_read { no_data, bad_json, bad_structure, no_update, report };

// The first "EXTREME-TRACK" message later than `last_time` of a SPOT feed
// text. Messages at `last_time`, and any whose position is no position on
// Earth, are passed over; one earlier than `last_time` ends the walk.
tracker_read spot_read_report(const std::string& body, int64_t last_time, tracker_report_t* out);
// A Solar Impulse position document with a "TIME" later than `last_time`
// and a position on Earth.
tracker_read solar_read_report(const std::string& body, int64_t last_time, tracker_report_t* out);

// 0 after the running flag cleared.
int spot_client(const char* url, uint32_t address, int32_t altitude_ft,
                const tracker_options_t& options = tracker_options_t());
int solar_client(const char* url, uint32_t address, const tracker_options_t& options = tracker_options_t());
