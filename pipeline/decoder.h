// cDecoder: turns one Mode-S message into changes of one aircraft record.
// It runs on the master thread only, with the aircraft map lock held while
// it writes the record. The receiver position and ranges are written by
// the feed and GPS threads; they are published as one snapshot, so a
// decode never mixes two positions.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pipeline/aircraft.h"
#include "pipeline/comm_b.h"

class modes_message_t;

struct lpmap_entry_t {
    float lat;
    float lon;
    int32_t altitude;  // feet
    uint32_t time;     // kept from the file; 0 for entries made here
};

struct reference_point_t {
    float lat;
    float lon;
    char name[5];
};

struct receiver_position_t {
    float lat = 0;
    float lat_rad = 0;  // |lat| in radians
    float lon = 0;
    float altitude = 0;
    float air_range = 350.0f;    // NM
    float ground_range = 60.0f;  // NM
    bool known = false;
};

// Single writer at a time (a mutex), lock-free readers that retry while a
// write is in progress.
class cReceiverPositionCell {
public:
    receiver_position_t load() const;
    // Applies `fn` to a copy and publishes the result as one change.
    template <class Fn>
    void update(Fn fn) {
        std::lock_guard<std::mutex> g(write_lock_);
        receiver_position_t v = load();
        fn(v);
        store(v);
    }

private:
    void store(const receiver_position_t& v);
    mutable std::atomic<uint32_t> seq_{0};
    std::atomic<float> lat_{0}, lat_rad_{0}, lon_{0}, alt_{0}, air_{350.0f}, ground_{60.0f};
    std::atomic<bool> known_{false};
    std::mutex write_lock_;
};

// Program-clock seconds; replaceable for tests.
typedef int64_t (*decoder_clock_fn)();

class cDecoder {
public:
    static constexpr const char* kDefaultLpmapPath = "/tmp/lpmap.bin";

    explicit cDecoder(std::shared_ptr<BDSGuesser> guesser, decoder_clock_fn clock = nullptr);
    ~cDecoder();
    cDecoder(const cDecoder&) = delete;
    cDecoder& operator=(const cDecoder&) = delete;

    void set_position(float lat, float lon, float altitude);
    void clear_position();
    void set_ranges(float airborne, float ground);
    // Position (when lat or lon is non-zero, else cleared) and ranges as one change.
    void set_position_and_ranges(float lat, float lon, float altitude, float airborne, float ground);
    receiver_position_t position() const { return pos_.load(); }

    int activate_reference_points();
    bool add_reference_point(const char* name, float lat, float lon);
    // Distance in NM to the nearest reference point, stopping early below
    // 2 NM; 99999 when the list is inactive or empty.
    float nearest_reference_point(float lat, float lon) const;

    // 0 only for an extended squitter whose decoding was refused.
    int process_message(const modes_message_t& msg, aircraft_t& a);
    // The reply part (DF 0/4/5/11/20/21) of process_message.
    void process_reply(const modes_message_t& msg, aircraft_t& a);

    int decode_airborne_position(aircraft_t& a, int c_lat, int c_lon, int f, int32_t t);
    int decode_surface_position(aircraft_t& a, int c_lat, int c_lon, int f);

    void apply_comm_b(const uint8_t* data, aircraft_t& a);
    void comm_b_callsign_candidate(const std::string& text, aircraft_t& a, uint32_t extra);

    // Last-position map.
    void set_lpmap_path(const std::string& path) { lpmap_path_ = path; }
    const std::string& lpmap_path() const { return lpmap_path_; }
    int lpmap_load(const std::string& path);
    int lpmap_load() { return lpmap_load(lpmap_path_); }
    void lpmap_update(aircraft_t& a);
    int lpmap_mark(aircraft_t& a);
    int lpmap_write(const std::string& path) const;
    const lpmap_entry_t* lpmap_find(const aircraft_t& a) const;
    bool lpmap_enabled() const { return lpmap_enabled_ != 0; }
    size_t lpmap_size() const { return lpmap_.size(); }

    const BDSGuesser& guesser() const { return *guesser_; }

private:
    int decode_extended_squitter(const modes_message_t& msg, aircraft_t& a);
    void es_identification(const uint8_t* b, aircraft_t& a);
    int es_surface_position(const modes_message_t& msg, int tc, int source, aircraft_t& a);
    void es_airborne_position(const modes_message_t& msg, int tc, int source, aircraft_t& a);
    void es_velocity(const uint8_t* b, int32_t t, aircraft_t& a);
    void es_status(const uint8_t* b, aircraft_t& a);
    void es_target_state(const uint8_t* b, aircraft_t& a);
    bool accept_fix(const aircraft_t& a, double lat, double lon, const receiver_position_t& rx) const;

    uint32_t now_ = 0;  // rx_sec of the message being decoded
    cReceiverPositionCell pos_;
    uint8_t lpmap_enabled_ = 0;
    std::map<uint32_t, lpmap_entry_t> lpmap_;
    std::string lpmap_path_ = kDefaultLpmapPath;
    int64_t last_save_ = 0;
    std::atomic<bool> refs_active_{false};
    std::vector<reference_point_t> refs_;
    std::mutex refs_lock_;  // serialises the feed thread's appends
    std::shared_ptr<BDSGuesser> guesser_;
    decoder_clock_fn clock_;
};

// The identification text of ME bytes (b[4..10]): at most 8 characters,
// spaces removed; empty when the first character is not a letter or digit.
struct callsign_text {
    char c[9];
    int len;
};
callsign_text decode_callsign(const uint8_t* me);
char decode_callsign_char(unsigned code);
// DF 5/21 squawk step.
void decode_squawk(const modes_message_t& msg, aircraft_t& a, uint32_t now);
// Track in degrees from the two speed magnitudes and direction bits.
float velocity_track(int ns, int ew, bool south, bool west);

void derive_temperature(aircraft_t& a);
void derive_wind(aircraft_t& a);

// The process-wide decoder (built with the aircraft map, before main).
extern cDecoder g_decoder;
