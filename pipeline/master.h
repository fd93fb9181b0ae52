// The master processing thread: the one consumer of the message ring. It
// takes messages in batches of up to 256, counts them by downlink format,
// lets an address through only once it was confirmed by DF11/17/18
// messages, decodes each message into its aircraft record and hands the
// result to the text output, MLAT, the feed and the BaseStation clients,
// in that order. Between batches it writes the flights JSON, drives the
// satellite uplink, keeps BaseStation clients alive and, every 30 s,
// expires silent aircraft and ages their squawks.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "pipeline/aircraft_map.h"
#include "pipeline/basestation_clients.h"
#include "pipeline/decoder.h"
#include "pipeline/message_ring.h"

// Everything the thread reads from the settings and the other parts of the
// program, gathered so that tests can run it against their own.
struct master_config_t {
    int output_mode = 128;
    int confirm_threshold = 2;  // 0 turns the address confirmation off
    int expiry_age = 45;        // seconds of silence before a record goes
    int cleanup_interval = 30;  // seconds
    int ring_wait = 4;          // seconds an empty ring is waited on
    bool mpx = false;           // SBS-1 packets to BaseStation clients
    bool mlat = false;
    bool json = false;          // flights JSON publication
    FILE* json_file = nullptr;
    bool lpmap = false;         // setting "lpmap" is "yes"
    // New addresses are no longer entered beyond this many confirmation
    // entries (noise with the CRC check off would grow the map for minutes).
    size_t confirm_cap = 65536;
    const std::atomic<uint8_t>* running = nullptr;

    int64_t (*clock_now)() = nullptr;  // program clock, seconds
    int64_t (*steady)() = nullptr;     // monotonic clock, seconds
    bool (*feed_link_up)() = nullptr;
    void (*csv_fields)(aircraft_t*, const modes_message_t*) = nullptr;
    void (*basestation_text)(aircraft_t*, int) = nullptr;
    // Around each batch: the text records written meanwhile go out together.
    void (*text_hold)() = nullptr;
    void (*text_release)() = nullptr;
    // Whether the two text hooks above would write anything now. When it
    // says no, the map lock may stay held across their calls. NULL: they
    // always may.
    bool (*text_listening)() = nullptr;
    void (*mlat_push)(aircraft_t*, const modes_message_t*, int64_t) = nullptr;
    void (*feed_update)(aircraft_t*) = nullptr;  // called with the map lock held
    int (*write_json)(char*, uint32_t, int) = nullptr;
    void (*publish_json)(const char*) = nullptr;
    bool (*satellite_open)() = nullptr;
    int (*satellite_report)() = nullptr;
};

// The real program's configuration: settings, selection and hooks.
master_config_t master_config_from_settings();

class cMaster {
public:
    static constexpr int kBatch = 256;
    static constexpr int kJsonSize = 131072;

    cMaster(const master_config_t& cfg, message_ring_t& ring, cAircraftMap& map, csync& map_lock,
            confirmation_map_t& confirm, cDecoder& decoder, cBaseStationClients& clients);
    ~cMaster();

    // Thread start: JSON buffer, start line, last-position map.
    void start();
    // One pass of the batch loop; the number of messages taken.
    int run_batch();
    // The body of the thread: start, batches while running, finish.
    void run();
    void finish();

    // One message as taken from the ring (counting, aircraft path, SBS-1 copy).
    void process(const modes_message_t& m, int64_t now);
    void cleanup(int64_t now);

    uint64_t confirm_refused() const { return confirm_refused_; }
    uint64_t map_full_refused() const { return map_full_total_; }
    bool json_enabled() const { return cfg_.json; }

private:
    // process() that may leave the map lock held for the next message and
    // leaves the keep-alive copy to the caller.
    void process_held(const modes_message_t& m, int64_t now);
    void hold_map();
    void release_map();
    void aircraft_path(const modes_message_t& m, uint32_t address, int64_t now);
    bool confirmed(const modes_message_t& m, uint32_t address);
    void candidate_bookkeeping(const aircraft_t& a);
    void note_callsign(const char* callsign);
    void sbs1_copy(const modes_message_t& m);
    void hold_outputs();
    void release_outputs();
    void write_json(int64_t now);

    master_config_t cfg_;
    message_ring_t& ring_;
    cAircraftMap& map_;
    csync& map_lock_;
    confirmation_map_t& confirm_;
    cDecoder& decoder_;
    cBaseStationClients& clients_;

    std::unique_ptr<char[]> json_;
    // The map lock is held by process_held() between messages of a batch
    // as long as nothing runs that must run without it.
    bool map_held_ = false;
    // The callsigns that records may hold, as a Bloom filter (8192 bits,
    // two probes): most new candidates match no record, and the filter
    // says so without a walk over the fleet. Callsigns are only added as
    // the decoder sets them; removed records leave theirs behind until the
    // filter is rebuilt after a cleanup, which costs at most a walk.
    struct callsign_filter {
        static constexpr int kWords = 128;
        uint64_t bits[kWords] = {};
        bool valid = false;
        static uint64_t mix(uint64_t v) { return v * 0x9E3779B97F4A7C15ull; }
        void add(uint64_t v) {
            const uint64_t h = mix(v);
            set(static_cast<uint32_t>(h >> 51));
            set(static_cast<uint32_t>(h >> 38) & 8191u);
        }
        bool may_hold(uint64_t v) const {
            const uint64_t h = mix(v);
            return test(static_cast<uint32_t>(h >> 51)) && test(static_cast<uint32_t>(h >> 38) & 8191u);
        }
        void clear() {
            for (uint64_t& w : bits) w = 0;
        }
        void set(uint32_t i) { bits[i >> 6] |= 1ull << (i & 63); }
        bool test(uint32_t i) const { return (bits[i >> 6] >> (i & 63)) & 1; }
    } callsigns_;
    modes_message_t last_{};
    bool have_last_ = false;
    int64_t last_cleanup_ = 0, last_json_ = 0, last_satellite_ = 0;
    int cleanup_count_ = 0;
    uint32_t map_full_period_ = 0;  // refusals since the last cleanup
    uint64_t map_full_total_ = 0;
    uint64_t confirm_refused_ = 0;
    uint64_t confirm_refused_reported_ = 0;  // summed up once per cleanup
    uint8_t packet_[512];
    modes_message_t batch_[kBatch];
    // Copies of the records one cleanup removed, kept between cleanups so
    // that the list grows only to the largest expiry seen.
    std::vector<aircraft_t> removed_;
};

// Builds the framed SBS-1 data packet of a message into out (room for
// 512 bytes): type 1, 5 or 7, payload = 0, the low 3 bytes of ts_nsec / 50
// least significant first, the frame. Returns the framed length.
int sbs1_data_packet(const modes_message_t& m, uint8_t* out);
