// One link to a service server (feed, MLAT or time server): owns one socket
// and carries framed messages (service_msg.h) over TCP, over UDP, or into the
// buffer of the HTTP data sink, which one HTTP POST delivers.
//
// A link is used by one thread at a time unless it is given a send lock:
// then one other thread may send on it while its owner receives. The lock
// is held for each send, for every change of the socket, the destination,
// the session id and the learned reply path, and never across a wait for
// data (a TCP send may wait for room under it, within the send bound). It
// prints nothing: every outcome is a result code.
//
// Bounds. The servers are on the internet and every byte they send is
// untrusted, so no exchange waits on them without end: a TCP send waits for
// room at most service_link_limits().send_wait_ms and otherwise fails (a
// message cut short leaves the stream out of step, so the socket is then
// shut down); a received message has one deadline, message_ms from its
// first byte, however slowly its bytes come; the data sink's post has an
// overall deadline and its reply is read only so far and so long. A link
// given a stop (set_stop) also ends every wait, its connects included,
// soon after the stop says so; such a wait reports a time-out.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/bounded_io.h"
#include "foundation/csync.h"
#include "foundation/socket.h"
#include "service/service_msg.h"

using svc::cDayTime;
using svc::service_msg_t;

// The links' bounds, process-wide; tests shorten them.
struct service_link_limits_t {
    std::atomic<int> send_wait_ms{5000};       // a TCP send's wait for room
    std::atomic<int> message_ms{5000};         // a received message, from its first byte
    std::atomic<int> sink_post_ms{30000};      // the data sink's post, connect to reply head
    std::atomic<int> sink_reply_ms{5000};      // its reply body is read this long...
    std::atomic<int> sink_reply_bytes{4096};   // ...and this far, then dropped
};
service_link_limits_t& service_link_limits();
void reset_service_link_limits();

class cServiceLink {
public:
    enum : int { kModeTcp = 0, kModeUdp = 1, kModeHttp = 2 };
    // connect's requested modes.
    enum : int { kLoginTcp = 0, kLoginUdp = 1, kLoginEither = 3 };

    cServiceLink();
    ~cServiceLink();
    cServiceLink(const cServiceLink&) = delete;
    cServiceLink& operator=(const cServiceLink&) = delete;

    // Without a login. 0; -2 host not resolved; -1 no socket (or, for TCP,
    // the connect failed).
    int open_udp(const char* host, int port);
    int open_tcp(const char* host, int port);
    // Login, UDP first unless `mode` is kLoginTcp. 0 logged in; -100 refused
    // with status -3 or -4; another negative status as the server sent it
    // (its text copied into `refusal`, cut to refusal_size); -1 otherwise.
    int connect(const char* host, int port, const char* a, const char* b, char* refusal, size_t refusal_size,
                int mode);
    int close();

    // Stamps and sends one built message: 12 + length when whole, 0 or
    // negative on failure; in HTTP mode the bytes are buffered.
    int send_msg(service_msg_t& m);
    // 12 + length; 0 on a time-out; negative on errors (see the .cpp).
    int recv_msg(service_msg_t& m, int timeout_s);
    // 1 for an accepting status or a counters reply (whose counts are kept).
    int check_sync_reply(const service_msg_t& m);

    // The ping: waits timeout_s seconds for the reply (outside the send
    // lock).
    int send_counters(int timeout_s = 20);
    int send_ping(uint32_t n, uint32_t value);
    int send_aircraft(const uint8_t* records, const cDayTime& d);
    int send_aircraft_ext(const uint8_t* records, const uint8_t* ext, const cDayTime& d);
    // The server clock minus ours: 0 with *offset set; -1 no or wrong reply.
    int time_ping(struct timeval* offset);
    int upgrade_udp();
    // Posts the buffered messages to the data sink: bytes posted, 0 when
    // nothing waits (or not in HTTP mode), -1 when the request failed.
    int flush_http();

    int is_udp() const { return mode_ == kModeUdp ? 1 : 0; }
    // Only grow, and wrap as the u32 fields that carry them on the wire.
    uint32_t bytes_received() const { return bytes_received_; }
    uint32_t bytes_sent() const { return bytes_sent_; }

    // The feed session's data-sink mode: no socket, messages buffered.
    void set_http_mode(const std::string& key, size_t reserve);
    // Where flush_http posts (the service's feed web host, port 80).
    void set_http_sink(const std::string& host, int port);
    const std::vector<uint8_t>& http_buffer() const { return http_buffer_; }
    int mode() const { return mode_; }
    uint32_t session_id() const { return session_id_; }
    // A session agreed without a login (the MLAT registration).
    void set_session_id(uint32_t id);
    // The lock another thread's sends share with this link's owner; set
    // before that thread starts. Null: no lock.
    void set_send_lock(csync* lock) { send_lock_ = lock; }
    // Asked during every wait of the link; true ends the wait as a time-out.
    // Set before the link is used.
    void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }
    uint32_t batch_sequence() const { return batch_sequence_; }
    uint32_t batches_sent() const { return batches_sent_; }
    uint32_t first_reply_count() const { return first_reply_count_; }
    uint32_t second_reply_count() const { return second_reply_count_; }
    bool reply_counts_valid() const { return reply_counts_ != 0; }
    int last_error() const { return last_errno_; }
    int last_read_result() const { return last_read_; }
    int fd() const { return sock_.fd; }

    // Trivial accessors of the server side.
    in_addr_t dest_address() const { return dest_.sin_addr.s_addr; }
    uint16_t dest_port() const { return ntohs(dest_.sin_port); }
    void set_learn_peer(int flag) { learn_peer_ = flag; }
    void set_select(int flag) { select_ = static_cast<uint8_t>(flag ? 1 : 0); }
    bool learned() const { return learned_ != 0; }
    in_addr_t learned_local() const { return learned_local_.s_addr; }

    // Server-side operations (service_link_server.cpp).
    int send_udp_ack();
    int send_counters_reply(uint32_t first, uint32_t second);
    int send_session(uint32_t id, uint8_t flags);
    int send_status(int32_t status, const char* text);
    int send_ok();
    int send_greeting(const char* text);
    int send_time();
    int send_check();
    // Types 48 to 61 only (else throws); UDP mode and length <= 1400.
    int send_admin(uint8_t type, uint32_t value, const uint8_t* bytes, size_t length);
    // Binds any address unless told otherwise (tests bind loopback).
    int listen(int mode, int port, in_addr_t address = INADDR_ANY);
    // The port the socket is bound to, -1 without one.
    int local_port() const;
    int accept(struct sockaddr_in* address, socklen_t* length);
    int attach(int descriptor, int mode);
    int detach();
    // TCP receive that resumes across calls into a 1424-byte buffer: 0 while
    // incomplete, the message size with *complete set once whole, -2 wrong
    // magic, -1 bad type, bad length or read error.
    static int recv_partial(int descriptor, uint8_t* buffer, int* complete);

    // The system clock the time ping reads; tests pin it.
    using time_fn = void (*)(struct timeval*);
    void set_clock(time_fn fn) { clock_ = fn; }

private:
    // A UDP socket towards host:port: 0, -2 unresolved, -1 no socket.
    int udp_towards(const char* host, int port);
    // Closes the socket (under the send lock), and gives it `fresh` (its
    // descriptor taken over) with the mode and destination that go with it.
    void drop_socket();
    void adopt_socket(cSocket& fresh, int mode, const struct sockaddr_in* dest);
    // The stop alone, and the stop with a deadline ms from now.
    io_bounds_t stop_bounds() const;
    io_bounds_t bounds_for(int ms) const;
    // Waits wait_ms at most (-1: only the bounds limit it).
    int wait_readable(int wait_ms, const io_bounds_t& bounds);
    int send_stream(const uint8_t* data, size_t n);
    int recv_tcp(service_msg_t& m, int timeout_s);
    int recv_udp(service_msg_t& m, int timeout_s);
    int recv_some(uint8_t* into, size_t want, int flags);
    int transmit(const uint8_t* data, size_t n);
    int login_status(const service_msg_t& m, char* refusal, size_t refusal_size);
    int finish_login(int timeout_s, int udp);
    int login_udp(const char* host, int port, const char* text_a, const char* text_b, char* refusal,
                  size_t refusal_size, bool* try_tcp);
    int login_tcp(const char* host, int port, const char* text_a, const char* text_b, char* refusal,
                  size_t refusal_size);
    int send_batch(service_msg_t& m);
    void now(struct timeval* tv) const;

    cSocket sock_;
    uint32_t session_id_ = 0;
    struct sockaddr_in dest_;
    struct in_addr learned_local_ = {0};
    int learned_ifindex_ = 0;
    uint8_t learned_ = 0;
    int mode_ = kModeTcp;
    int learn_peer_ = 0;
    uint32_t bytes_received_ = 0;
    uint32_t bytes_sent_ = 0;
    std::string key_;
    std::vector<uint8_t> http_buffer_;
    std::string http_host_;
    int http_port_ = 80;
    uint32_t batch_sequence_ = 0;
    uint32_t second_reply_count_ = 0;
    uint32_t batches_sent_ = 0;
    uint32_t first_reply_count_ = 0;
    uint8_t reply_counts_ = 0;
    uint8_t select_ = 1;
    int last_errno_ = 0;
    int last_read_ = 0;
    time_fn clock_ = nullptr;
    csync* send_lock_ = nullptr;
    std::function<bool()> stop_;
};

// The host of the service's web endpoints (feed configuration, data sink).
extern const char* const kServiceFeedWebHost;
// The sign-up wizard's self-service host, and the page where a user finds a
// forgotten sharing key.
extern const char* const kServiceSignupHost;
extern const char* const kServiceKeyRetrievalUrl;
// The vessel data service the AIS client polls. No build names a real one
// yet: the placeholder lies in a domain that never resolves.
extern const char* const kVesselDataHost;
