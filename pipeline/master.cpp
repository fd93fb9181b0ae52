#include "pipeline/master.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <new>

#include "foundation/monitor.h"
#include "pipeline/df_stats.h"
#include "pipeline/master_hooks.h"
#include "pipeline/modes_message.h"
#include "pipeline/sbs1_packet.h"

int sbs1_data_packet(const modes_message_t& m, uint8_t* out) {
    uint8_t payload[4 + modes_message_t::kLongBytes];
    const int n = m.modes_frame_length();
    const uint8_t type = m.modes_is_extended_squitter() ? kSbs1TypeExtendedSquitter
                         : m.modes_is_long()            ? kSbs1TypeLong
                                                        : kSbs1TypeShort;
    const uint32_t ticks = m.ts_nsec / 50;
    payload[0] = 0;
    payload[1] = static_cast<uint8_t>(ticks);
    payload[2] = static_cast<uint8_t>(ticks >> 8);
    payload[3] = static_cast<uint8_t>(ticks >> 16);
    std::memcpy(payload + 4, m.data, static_cast<size_t>(n));
    return sbs1_build_packet(type, payload, 4 + n, out);
}

cMaster::cMaster(const master_config_t& cfg, message_ring_t& ring, cAircraftMap& map, csync& map_lock,
                 confirmation_map_t& confirm, cDecoder& decoder, cBaseStationClients& clients)
    : cfg_(cfg), ring_(ring), map_(map), map_lock_(map_lock), confirm_(confirm), decoder_(decoder), clients_(clients) {}

cMaster::~cMaster() = default;

void cMaster::start() {
    last_satellite_ = cfg_.clock_now();
    last_cleanup_ = last_json_ = cfg_.steady();
    if (cfg_.json) {
        json_.reset(new (std::nothrow) char[kJsonSize]);
        if (!json_) {
            if (cfg_.json_file) {
                std::fclose(cfg_.json_file);
                cfg_.json_file = nullptr;
            }
            cfg_.json = false;
            std::printf("[master][e]Could not allocate buffer for JSON!\n");
        }
    }
    std::printf("[master][i]Starting processing thread\n");
    if (cfg_.lpmap) {
        std::printf("[master][i]LPM used for GND traffic\n");
        decoder_.lpmap_load();
    }
}

void cMaster::run() {
    start();
    while (cfg_.running->load(std::memory_order_relaxed)) run_batch();
    finish();
}

void cMaster::finish() {
    json_.reset();
    std::printf("[master][i]Terminating on request\n");
}

int cMaster::run_batch() {
    const int64_t now = cfg_.clock_now();
    if ((cfg_.output_mode & 0x1F0) && cfg_.steady() - last_cleanup_ >= cfg_.cleanup_interval) cleanup(now);

    // What is waiting, up to a batch, under one lock: the reader keeps
    // pushing meanwhile, and the next batch takes that.
    const int taken = ring_.get_many(batch_, kBatch, cfg_.ring_wait);
    if (taken > 0) {
        hold_outputs();
        for (int i = 0; i < taken; ++i) process_held(batch_[i], now);
        release_map();
        last_ = batch_[taken - 1];
        have_last_ = true;
        release_outputs();
    }

    if (cfg_.json && cfg_.steady() - last_json_ > 4) write_json(now);
    if (cfg_.satellite_open() && cfg_.clock_now() - last_satellite_ > 59) {
        cfg_.satellite_report();
        last_satellite_ = cfg_.clock_now();
    }
    // Keep-alive for BaseStation clients while the receiver is quiet: the
    // last packet again, straight to the clients. Putting the message back
    // into the ring would count, confirm and feed it a second time.
    if (taken == 0 && have_last_ && cfg_.mpx && clients_.count() > 0) {
        const int len = sbs1_data_packet(last_, packet_);
        clients_.send_all(packet_, len);
    }
    return taken;
}

void cMaster::process(const modes_message_t& m, int64_t now) {
    process_held(m, now);
    release_map();
    last_ = m;
    have_last_ = true;
}

// Without outputs that want each message as it comes, a batch decodes under
// one taking of the map lock instead of one per message. Whatever must run
// without the lock (the MLAT hook, text or SBS-1 packets that someone
// receives) releases it first, so those run exactly as they would with a
// lock per message.
void cMaster::hold_map() {
    if (map_held_) return;
    map_lock_.lock();
    map_held_ = true;
}

void cMaster::release_map() {
    if (!map_held_) return;
    map_held_ = false;
    map_lock_.unlock();
}

void cMaster::process_held(const modes_message_t& m, int64_t now) {
    df_count(static_cast<unsigned>(m.modes_df()));
    const uint32_t address = m.modes_address();
    if (address == 0) return;
    if (cfg_.output_mode & 0x1F0) aircraft_path(m, address, now);
    if (cfg_.mpx && clients_.count() > 0) {
        release_map();
        sbs1_copy(m);
    }
}

bool cMaster::confirmed(const modes_message_t& m, uint32_t address) {
    if (cfg_.confirm_threshold == 0) return true;
    const int df = m.modes_df();
    const bool counts = df == 11 || df == 17 || df == 18;
    if (confirmation_entry_t* e = confirm_.find(address)) {
        if (counts) {
            e->count += 1;
            e->last_time = static_cast<uint32_t>(m.rx_sec);
        }
        return e->count >= static_cast<uint32_t>(cfg_.confirm_threshold);
    }
    if (counts) {
        if (confirm_.size() < cfg_.confirm_cap)
            confirm_.insert(address, confirmation_entry_t{static_cast<uint32_t>(m.rx_sec), 1});
        else
            ++confirm_refused_;
    }
    return false;
}

void cMaster::aircraft_path(const modes_message_t& m, uint32_t address, int64_t now) {
    if (!confirmed(m, address)) return;

    // The record is written under the map lock, so the MLAT thread's walks
    // never read a half-updated record; the outputs below run without it.
    hold_map();
    aircraft_t* a = map_.find(address, false);
    if (a == nullptr && !map_.full()) a = map_.get_or_create(address);
    if (a == nullptr) {
        release_map();
        if (map_full_period_++ == 0)
            std::fprintf(stderr, "AC Map is Full (%u), consider increasing map size with --map-size NNNN\n",
                         map_.capacity());
        ++map_full_total_;
        return;
    }
    if (a->known == 0 && cfg_.lpmap) decoder_.lpmap_mark(*a);
    a->last_ts_sod = m.ts_sod;
    a->last_ts_msec = m.ts_nsec / 1000000;
    const int ok = decoder_.process_message(m, *a);
    const bool decoded = ok != 0 && a->updated != 0;
    if (a->updated & acbit::kCallsign) note_callsign(a->callsign);
    if (decoded && (a->updated & acbit::kNewCandidate)) candidate_bookkeeping(*a);
    // Without a listener the text hooks would write nothing. One that
    // connects just after the question starts with the next record.
    const bool text = decoded && (cfg_.output_mode == 0x10 || cfg_.output_mode == 0x20) &&
                      (cfg_.text_listening == nullptr || cfg_.text_listening());
    if (cfg_.mlat || text) release_map();

    if (text) {
        if (cfg_.output_mode == 0x10)
            cfg_.csv_fields(a, &m);
        else if (cfg_.output_mode == 0x20)
            cfg_.basestation_text(a, m.modes_df());
    }
    if (cfg_.mlat) cfg_.mlat_push(a, &m, now);
    if (cfg_.feed_link_up() && (a->updated & acbit::kFeedMask)) {
        // The feed encoder writes the record (a stale position loses its
        // `known` bit), which other threads walk under the map lock.
        hold_map();
        cfg_.feed_update(a);
    }
    a->updated = 0;
}

void cMaster::candidate_bookkeeping(const aircraft_t& a) {
    const char* c = a.callsign_candidate;
    const bool airline = std::isalpha(static_cast<unsigned char>(c[0])) && std::isalpha(static_cast<unsigned char>(c[1])) &&
                         std::isalpha(static_cast<unsigned char>(c[2])) && c[3] >= '0' && c[3] <= '9';
    // Every aircraft is looked at for each new candidate, unless no record
    // can hold that callsign: eight bytes compared as one word keep the
    // walk itself cheap.
    uint64_t wanted;
    std::memcpy(&wanted, c, sizeof wanted);
    if (!callsigns_.valid) {
        callsigns_.clear();
        map_.for_each([&](aircraft_t& o) { note_callsign(o.callsign); });
        callsigns_.valid = true;
    }
    if (!callsigns_.may_hold(wanted)) return;
    map_.for_each([&](aircraft_t& o) {
        uint64_t callsign;
        std::memcpy(&callsign, o.callsign, sizeof callsign);
        if (callsign != wanted || o.address == a.address) return;
        if (__builtin_popcount(o.address ^ a.address) < 3) o.candidate_threshold += 4;
        if (airline) o.candidate_threshold += 2;
    });
}

void cMaster::note_callsign(const char* callsign) {
    uint64_t v;
    std::memcpy(&v, callsign, sizeof v);
    if (v != 0) callsigns_.add(v);
}

void cMaster::sbs1_copy(const modes_message_t& m) {
    if (!cfg_.mpx || clients_.count() == 0) return;
    const int len = sbs1_data_packet(m, packet_);
    clients_.send_all(packet_, len);
}

// What a batch writes to clients goes out in one send per client at its
// end rather than one per record or packet: the same bytes in the same
// order, at most one batch later. One send per line was most of the cost of
// a client.
void cMaster::hold_outputs() {
    if (cfg_.text_hold) cfg_.text_hold();
    clients_.hold();
}

void cMaster::release_outputs() {
    if (cfg_.text_release) cfg_.text_release();
    clients_.release();
}

void cMaster::cleanup(int64_t now) {
    // The removal records are sent after the walk, from copies: a "bs"
    // client that stopped reading may hold a send for its whole time-out,
    // and the map lock must not be held meanwhile.
    removed_.clear();
    map_lock_.lock();
    for (map_.rewind(); aircraft_t* a = map_.current();) {
        if (now - a->last_seen.tv_sec > cfg_.expiry_age) {
            if (cfg_.output_mode == 0x20 && a->bs_known != 0) removed_.push_back(*a);
            map_.next(true);
            continue;
        }
        if ((a->known & acbit::kSquawk) && now - static_cast<int64_t>(a->squawk_time) > 600) {
            a->known &= ~acbit::kSquawk;
            if (a->squawk != 0) {
                a->changed |= acbit::kSquawk;
                a->squawk = 0;
            }
        }
        map_.next(false);
    }
    const uint32_t capacity = map_.capacity();
    callsigns_.valid = false;  // rebuilt without the records just removed
    map_lock_.unlock();
    if (!removed_.empty()) {
        hold_outputs();
        for (aircraft_t& a : removed_) cfg_.basestation_text(&a, 255);
        release_outputs();
    }
    last_cleanup_ = cfg_.steady();

    if (map_full_period_ > 1)
        std::fprintf(stderr, "[master][w]Aircraft map full: %u messages not decoded since the last cleanup\n",
                     map_full_period_);
    map_full_period_ = 0;
    if (confirm_refused_ != confirm_refused_reported_) {
        std::fprintf(stderr, "[master][w]Address confirmation map full: %llu new addresses not entered\n",
                     static_cast<unsigned long long>(confirm_refused_ - confirm_refused_reported_));
        confirm_refused_reported_ = confirm_refused_;
    }

    Monitor::instance()->set("ac_map_size", static_cast<int>(capacity));
    if (++cleanup_count_ >= 8) {
        const int64_t max_age = 4 * static_cast<int64_t>(cfg_.cleanup_interval);
        confirm_.erase_if(
            [&](const confirmation_entry_t& e) { return now - static_cast<int64_t>(e.last_time) > max_age; });
        cleanup_count_ = 0;
    }
    Monitor::instance()->set("d11_map_size", static_cast<int>(confirm_.size()));
}

void cMaster::write_json(int64_t now) {
    const int len = cfg_.write_json(json_.get(), static_cast<uint32_t>(now), kJsonSize);
    cfg_.publish_json(json_.get());
    if (cfg_.json_file != nullptr && len > 0) {
        // From the start every time: a failed truncation must not make the
        // next write append.
        std::rewind(cfg_.json_file);
        std::fwrite(json_.get(), 1, static_cast<size_t>(len), cfg_.json_file);
        std::fflush(cfg_.json_file);
        if (::ftruncate(::fileno(cfg_.json_file), len) == 0) std::rewind(cfg_.json_file);
    }
    last_json_ = cfg_.steady();
}
