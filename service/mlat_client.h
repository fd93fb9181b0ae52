// The MLAT thread's state machine, one loop pass at a time, so that tests
// can drive it against a stand-in server with a pinned clock.
//
// States: waiting for a receiver timestamp class; then waiting for the
// configuration; disabled (the thread ends); waiting for a position;
// connecting and registering (one attempt per pass); registered, with the
// seen-list exchange every 5 s, time references on their schedule and a
// ping every 20 s. A second failed ping, a second data packet the link did
// not take, a temporary-server switch or its expiry, a lost position (or,
// without GPS, a timestamp class of 1) drop the registration; the next pass
// registers again.
//
// Waits. Every receive has one deadline for the whole message, however the
// server spaces its bytes, and ends within a second once the running flag
// clears; no send waits (mlat_send).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "service/gps_supervision.h"
#include "service/mlat.h"
#include "service/mlat_log.h"
#include "service/service_msg.h"

class cServiceLink;

class cMlatClient {
public:
    explicit cMlatClient(cServiceLink& link);
    cMlatClient(const cMlatClient&) = delete;
    cMlatClient& operator=(const cMlatClient&) = delete;

    // Start: keys, status values, and the wait for a timestamp class.
    // False when the thread is to end at once (class 1, or a stop).
    bool begin();
    // One loop pass; false once the service disabled MLAT.
    bool pass();
    // The end of the thread; `disabled` after pass() returned false.
    void end(bool disabled);

    bool registered() const { return registered_; }
    bool announced() const { return announced_; }
    int64_t next_exchange() const { return next_exchange_; }
    int64_t next_ping() const { return next_ping_; }
    int64_t next_time_refs() const { return next_time_refs_; }
    int64_t temp_valid_until() const { return temp_until_; }
    unsigned ping_errors() const { return ping_errors_; }
    gps_supervision_t& gps() { return gps_; }

private:
    void announce(const mlat_config_t& cfg);
    // The position to register with; false when none is known yet.
    bool position(double* lat, double* lon, double* alt);
    void connect_and_register(const mlat_config_t& cfg, int64_t now);
    bool registration(const mlat_config_t& cfg, double lat, double lon, double alt);
    void registration_failed(bool print);
    // False when the pass ends without following the registration.
    bool registered_pass(int64_t now);
    bool exchange(int64_t now);
    void time_references(int64_t now);
    void ping(int64_t now);
    void publish_uplink(int64_t now);
    // Clears the active flag and closes the link, then forgets the
    // registration.
    void drop();
    // drop() for a server that stopped answering or taking data.
    void terminate();
    // 12 + length, 0 when the deadline passed or the thread is stopping,
    // negative on a failed link. A TCP message that did not arrive whole
    // in time is finished by the next receive.
    int receive(svc::service_msg_t& m, int timeout_s);

    // The lines one failed connection attempt prints; while the receiver's
    // timestamps are unusable, also those of the registration that every
    // pass drops and makes again.
    enum attempt_line { kConnecting, kConnectFailed, kConnected, kUdpConfiguring, kUdpFailed, kTimebase,
                        kRegistering, kRegisterFailed, kRegistered, kAttemptLines };
    std::array<cRepeatedLine, kAttemptLines> attempt_lines_;
    void end_attempt_lines();
    // The complaint about unusable timestamps, which every pass repeats.
    cRepeatedLine incompatible_line_;
    bool incompatible_ = false;

    cServiceLink& link_;
    gps_supervision_t gps_{gps_thread_kind::mlat};
    bool without_gps_ = false;
    bool force_volunteer_ = false;
    bool force_timesync_ = false;
    uint32_t preferred_ = 0;
    std::string server_override_;
    bool position_told_ = false;

    bool registered_ = false;
    bool announced_ = false;
    bool time_ref_service_ = false;
    bool udp_used_ = false;
    unsigned ping_errors_ = 0;
    int64_t next_exchange_ = 0;
    int64_t next_ping_ = 0;
    int64_t next_time_refs_ = 0;
    int64_t last_stats_ = 0;
    uint64_t stats_bytes_ = 0;
    mlat::temp_server_t temp_;
    int64_t temp_until_ = 0;
    // A TCP message received in part, with its counts.
    uint8_t partial_[svc::kPartialBufferSize] = {};
};
