// The MLAT client: its configuration (from the feed configuration's "mlat"
// object), the data path that the master thread feeds with timestamped
// frames, and the MLAT thread that registers the station with the MLAT
// server and runs the periodic exchanges.
//
// Threads. The master thread calls mlat_push_message; the MLAT thread owns
// the MLAT service link, receives on it and changes it; both send on it.
// Every send holds the MLAT socket lock (the link's send lock) for the
// send alone, and no send waits for room: the server must never hold the
// master thread, nor the lock that the master thread takes. The MLAT thread
// clears the active flag under that lock before it closes or reopens the
// link, and the master thread looks at the flag again under the lock
// before it sends, so no data packet goes out on a closed or reused
// descriptor. The interest map has a lock of its own, held for one look-up
// or one walk and never while sending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "service/mlat_messages.h"

class cjsonnode;
class cServiceLink;
class csync;

// ---- configuration ----------------------------------------------------------

// The server host before any feed configuration names one (never used to
// register: a registration needs an applied configuration or mlat-server).
extern const char* const kMlatDefaultHost;
constexpr uint16_t kMlatDefaultPort = 19788;

struct mlat_config_t {
    uint8_t enabled = 0;
    int32_t reduce_flow = 0;  // 0-15
    uint8_t received = 0;     // a feed configuration was applied
    char host[128] = {};
    uint16_t port = kMlatDefaultPort;
    char mode[4] = "udp";
    char alias[32] = "ML";
    char hwaddr[20] = {};
    mlat_config_t();
};

// Applies the "mlat" object of a downloaded feed configuration (null counts
// as disabled). Called by the feed client thread; the MLAT thread reads a
// whole copy (mlat_config) once per pass.
void mlat_apply_config(const cjsonnode* mlat);
mlat_config_t mlat_config();
// The port of `mlat-server-port`, set at the MLAT thread's start (before
// any configuration was applied).
void mlat_config_set_port(uint16_t port);
// Read by the master thread for every appended frame.
int mlat_reduce_flow();
// Back to the state at load (tests).
void mlat_config_reset();

// `hwaddr`, else the first 17 bytes of the MAC-address file, else
// "00:00:00:00:00:00"; always terminated.
void mlat_read_hwaddr(char out[18]);

// What the MLAT and GPS-only threads take from the outside; tests replace
// it before they start a thread.
struct mlat_hooks_t {
    // Every sleep of both threads, one second at a time (they look at the
    // running flag between the seconds).
    void (*sleep_s)(unsigned seconds);
    // No receive on the MLAT link, ping reply wait or GPS poll lasts longer.
    int max_wait_s;
    uint16_t gps_port;
    std::string mac_file;
};
mlat_hooks_t& mlat_hooks();
void reset_mlat_hooks();
// Sleeps up to `seconds` one second at a time, ending once the running flag
// clears.
void mlat_sleep(unsigned seconds);
// min(seconds, the hook's cap).
int mlat_wait(int seconds);

// ---- data path ----------------------------------------------------------------

// The process-wide MLAT link (its send lock is the MLAT socket lock).
cServiceLink& mlat_link();
csync& mlat_socket_lock();

// The active flag: data packets are appended and sent only while it is set.
// Set by the MLAT thread after a registration; cleared under the socket
// lock before the link is closed or reopened (mlat_deactivate).
bool mlat_active();
void mlat_set_active(bool on);
// Clears the active flag under the socket lock; with `close_link` closes
// the link inside the same hold.
void mlat_deactivate(bool close_link);

// Opens the MLAT link afresh towards host:port: nothing of the previous
// stream (the unsent end of a message, the failed sends) carries over. The
// link's open result: 0, or negative with errno set.
int mlat_open(const char* host, int port, bool tcp);

// Sends one message on the MLAT link without waiting for room. On TCP a
// message the socket takes only in part is finished, without waiting,
// before anything else goes out, so the stream stays in step; a message
// finds no room while such an end is pending or the socket takes none of
// it. 12 + length when the message was taken; 0 when there was no room (it
// is dropped); negative on a closed or broken link.
int mlat_send(svc::service_msg_t& m);

// Data packets the link did not take: since the start (published as
// "mlat-packets-dropped"), and since the link was last opened. The MLAT
// thread drops the registration at the second failure, as it does after a
// second failed ping.
uint64_t mlat_packets_dropped();
unsigned mlat_send_failures();
constexpr unsigned kMlatMaxSendFailures = 2;

// What the data packets and the time-reference lists sent, in bytes.
uint64_t mlat_bytes_sent();
void mlat_count_sent(int result);

int mlat_handle_request_list(const svc::service_msg_t* msg);
// Builds the seen list and sends it on the MLAT link (mlat_send).
bool mlat_send_seen_list();
unsigned mlat_collect_eligible_aircraft(uint32_t* out, unsigned max);

// One interest-map entry as the tests see it.
struct mlat_interest_t {
    int64_t last_seen = 0;
    int64_t requested_until = 0;
    bool position_recent = false;
    uint8_t nic = 0;
};
bool mlat_interest_find(uint32_t address, mlat_interest_t* out);
size_t mlat_interest_size();
// Interest map, data packet, flush time, active flag, byte and drop
// counters back to their state at load (tests; no thread may be pushing).
void mlat_data_reset();
