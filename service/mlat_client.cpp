// The MLAT thread: registration with the MLAT server and the periodic
// exchanges while registered.
//
// Waits. A receive on the link waits at most 20 s for the whole message
// (registration replies, the ping), 10 s for a request list, 1 s for a
// server notice and 4 s for the time-reference reply; every wait is outside
// the socket lock, so the master thread's data packets keep flowing
// meanwhile, and a server that sends a message one byte at a time cannot
// make a wait any longer.
#include "service/mlat_client.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/bounded_io.h"
#include "foundation/config.h"
#include "foundation/monitor.h"
#include "foundation/util.h"
#include "pipeline/decoder.h"
#include "pipeline/master_hooks.h"
#include "pipeline/master_services.h"
#include "pipeline/settings.h"
#include "service/entry.h"
#include "service/gps_time.h"
#include "service/service_link.h"

namespace {

// The schedule in whole seconds of now_s. The first seen-list exchange falls 10 s and the first
// ping 20 s after construction, and afterwards every 5 s and every 20 s. Accepted time references
// are renewed after 10 s per accepted aircraft plus 240 s, or plus 30 s when volunteering; an
// unanswered or empty round is retried after 10 s.
constexpr int64_t kFirstExchangeS = 10;
constexpr int64_t kFirstPingS = 20;
constexpr int64_t kExchangeS = 5;
constexpr int64_t kPingS = 20;
constexpr int kReplyWaitS = 20;
constexpr int kRequestWaitS = 10;
constexpr int kNoticeWaitS = 1;
constexpr int kTimeRefWaitS = 4;
constexpr int64_t kTimeRefRetryS = 10;
constexpr int64_t kTimeRefPerAircraftS = 10;
constexpr int64_t kTimeRefNormalS = 240;
constexpr int64_t kTimeRefVolunteerS = 30;
// The mlat-server argument is cut to at most this many characters.
constexpr size_t kMaxServerOverride = 126;

// The process-wide monitor through which every status value of this thread is published.
Monitor* mon() { return Monitor::instance(); }

// Whole seconds of clock_now, truncated. The exchange, ping, time-reference and temporary-server
// times all use this clock, while the repeated lines are stamped with steady_seconds.
int64_t now_s() { return static_cast<int64_t>(clock_now()); }

// Prints the heading, then one line per accepted address as six hex digits; `count` comes from
// read_accepted on the same message.
void print_accepted(const char* head, const svc::service_msg_t& m, uint32_t count) {
    std::printf("%s", head);
    for (uint32_t i = 0; i < count; ++i) std::printf("[mlat][i] %06X\n", mlat::accepted_address(m, i));
}

}  // namespace

// Reads the command-line keys once. An unparsable or out-of-range mlat-server-port gives port 0.
// mlat-ts-ac is read as hex and cut to 24 bits, so "1ABCDEF0" gives 0xBCDEF0.
cMlatClient::cMlatClient(cServiceLink& link) : link_(link) {
    without_gps_ = g_sel.mlat_without_gps != 0;
    force_volunteer_ = lc_isset("force-volunteer-mlat");
    force_timesync_ = lc_isset("mlat-force-timesync");
    const long port = std::strtol(lc_arg("mlat-server-port", "19788"), nullptr, 10);
    mlat_config_set_port(port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0);
    preferred_ = static_cast<uint32_t>(std::strtoul(lc_arg("mlat-ts-ac", "0"), nullptr, 16)) & 0xFFFFFF;
    const int64_t now = now_s();
    next_exchange_ = now + kFirstExchangeS;
    next_ping_ = now + kFirstPingS;
}

// The status values are set before the wait, so the monitor shows no-config for as long as no
// timestamp class is known. A stop during the wait returns true, and the main loop then ends at
// once through end(). Class 1 returns false, and mlat_thread_main returns without calling end(),
// which is why FINISHED is set here.
bool cMlatClient::begin() {
    mon()->set("mlat-started", "YES");
    mon()->set("mlat-ok", "NO");
    util::set_thread_name("mlat_thread_main");
    std::printf("[mlat][i]Waiting for MLAT configuration\n");
    mon()->set("mlat_problem", "no-config");
    while (receiver_timestamp_class() == 0 && g_settings.running) mlat_sleep(1);
    if (receiver_timestamp_class() == 1) {
        mon()->set("mlat_problem", "rx-incompatible");
        mon()->set("mlat-started", "FINISHED");
        std::printf("[mlat][e]Receiver not compatible with MLAT, timestamps in wrong format!");
        std::fflush(stdout);
        return false;
    }
    return true;
}

// Without GPS, nothing else paces the loop, so the pass sleeps one second itself. With GPS, a
// supervision step that returns true ends the pass before the configuration is looked at.
bool cMlatClient::pass() {
    if (without_gps_) {
        if (receiver_timestamp_class() == 1) {
            // Said on every pass while it lasts, once a second: summed, and
            // on a line of its own so that what follows is not run into it.
            incompatible_ = true;
            incompatible_line_.print(steady_seconds(),
                                     "[mlat][e]Receiver not compatible with MLAT, timestamps in wrong format!\n");
            std::fflush(stdout);
            if (registered_) drop();
        } else if (incompatible_) {
            incompatible_ = false;
            incompatible_line_.end(steady_seconds());
            end_attempt_lines();
        }
        mlat_sleep(1);
    } else if (gps_supervision_step(gps_)) {
        return true;
    }

    // A whole copy is taken, so the feed client thread cannot change it partway through the pass.
    const mlat_config_t cfg = mlat_config();
    if (!cfg.received) return true;
    if (!announced_) {
        std::printf("[mlat][i]MLAT configuration received, service %s\n", cfg.enabled ? "ENABLED" : "DISABLED");
        if (!cfg.enabled) return false;
        announce(cfg);
    } else if (!cfg.enabled) {
        return false;
    }

    // Without a GPS position, any registration is dropped. When there is none, only the active
    // flag is cleared and the link is left open. announced_ is still set, so the announcement is
    // not printed again.
    if (!without_gps_ && !gps_.had_position) {
        if (registered_)
            drop();
        else
            mlat_deactivate(false);
        announced_ = true;
        return true;
    }
    // When registered_pass returns false, the active flag is left as drop cleared it. Otherwise
    // the flag follows the outcome of this pass's registration.
    if (registered_) {
        if (!registered_pass(now_s())) return true;
    } else {
        connect_and_register(cfg, now_s());
    }
    mlat_set_active(registered_);
    announced_ = true;
    return true;
}

// Without GPS, position is called only for its one-time print of the preconfigured position; the
// result is not used here.
void cMlatClient::announce(const mlat_config_t& cfg) {
    if (without_gps_) {
        double lat, lon, alt;
        position(&lat, &lon, &alt);
    }
    if (cfg.reduce_flow != 0)
        std::printf("[mlat][i]MLAT bandwidth reduction active, level %u\n", static_cast<unsigned>(cfg.reduce_flow));
    // Kept apart from the configuration: a later download must not put the
    // service's host back in its place.
    if (lc_isset("mlat-server")) server_override_ = std::string(lc_arg("mlat-server", "")).substr(0, kMaxServerOverride);
    if (!without_gps_) {
        std::printf("[mlat][i]Waiting for GPS fix and time\n");
        mon()->set("mlat_problem", "waiting-for-gps");
    }
}

// With GPS, the supervision's last fix is returned. pass has already made sure there is one.
bool cMlatClient::position(double* lat, double* lon, double* alt) {
    if (!without_gps_) {
        *lat = gps_.lat;
        *lon = gps_.lon;
        *alt = gps_.altitude;
        return true;
    }
    // The feed configuration sets the position after it applied the MLAT
    // object: until then there is none to register with.
    const receiver_position_t p = g_decoder.position();
    if (!p.known) return false;
    *lat = p.lat;
    *lon = p.lon;
    *alt = p.altitude;
    if (!position_told_) {
        std::printf("[mlat][i]Starting MLAT with preconfigured position: %4.2f,%4.2f,%4.1f\n", *lat, *lon, *alt);
        position_told_ = true;
    }
    return true;
}

// A temporary server supplies host, port and mode up to and including its expiry second. After
// that, it is forgotten, and the host comes from mlat-server or the configuration and the mode
// from mlat-mode or the configuration.
void cMlatClient::connect_and_register(const mlat_config_t& cfg, int64_t now) {
    double lat, lon, alt;
    if (!position(&lat, &lon, &alt)) return;

    std::string host;
    unsigned port = cfg.port;
    bool tcp;
    if (temp_until_ != 0 && temp_until_ >= now) {
        host = temp_.host;
        port = temp_.port;
        tcp = temp_.tcp;
    } else {
        temp_until_ = 0;
        host = server_override_.empty() ? cfg.host : server_override_;
        tcp = std::strcmp(lc_arg("mlat-mode", cfg.mode), "tcp") == 0;
    }

    const int64_t t = steady_seconds();
    // Cleared so that receive never completes a TCP message that began on the previous link with
    // bytes from the new one.
    std::memset(partial_, 0, sizeof partial_);
    // The host comes from the configuration reply or from the MLAT server.
    const std::string shown = util::printable_text(host);
    if (tcp) {
        attempt_lines_[kConnecting].print(t, "[mlat][i]Connecting to tcp://%s:%u\n", shown.c_str(), port);
        const int r = mlat_open(host.c_str(), static_cast<int>(port), true);
        // errno is saved right after the open, before any print or monitor call can change it.
        const int e = errno;
        if (r != 0) {
            mon()->set("mlat_problem", "tcp-firewall");
            attempt_lines_[kConnectFailed].print(t, "[mlat][e]Connection failed, errno: %d\n", e);
            registration_failed(false);
            return;
        }
        attempt_lines_[kConnected].print(t, "[mlat][i]Connected to the MLAT server\n");
        mon()->set("mlat-mode", "TCP");
    } else {
        attempt_lines_[kUdpConfiguring].print(t, "[mlat][i]Configuring UDP connection udp://%s:%u\n", shown.c_str(),
                                              port);
        const int r = mlat_open(host.c_str(), static_cast<int>(port), false);
        const int e = errno;
        udp_used_ = true;
        if (r != 0) {
            attempt_lines_[kUdpFailed].print(t, "[mlat][e]UDP configuration failed, errno: %d\n", e);
            registration_failed(false);
            return;
        }
        mon()->set("mlat-mode", "UDP");
    }
    if (!registration(cfg, lat, lon, alt)) registration_failed(true);
}

// The order matters: send the registration, then read the sync reply checked by the link, then the
// session message carrying the session id and whether the time-reference service is offered. A
// failure at any step returns false, and connect_and_register then closes the link.
bool cMlatClient::registration(const mlat_config_t& cfg, double lat, double lon, double alt) {
    const int64_t t = steady_seconds();
    if (!without_gps_)
        attempt_lines_[kTimebase].print(t, "[mlat][i]Timebase is %s\n", gps_.gps.time_is_utc ? "UTC" : "GPS");
    attempt_lines_[kRegistering].print(t, "[mlat][i]Registering MLAT station\n");
    mlat::registration_t r;
    r.lat = lat;
    r.lon = lon;
    r.altitude = alt;
    r.alias = cfg.alias;
    r.hwaddr = cfg.hwaddr;
    r.volunteer = force_volunteer_ || without_gps_;
    r.force_timesync = force_timesync_;
    svc::service_msg_t m;
    mlat::build_registration(m, r);
    if (mlat_send(m) <= 0) return false;
    if (receive(m, kReplyWaitS) <= 0 || !link_.check_sync_reply(m)) return false;
    uint32_t id;
    bool time_ref_service;
    if (receive(m, kReplyWaitS) <= 0 || !mlat::read_mlat_session(m, &id, &time_ref_service)) return false;
    time_ref_service_ = time_ref_service;
    mark_mlat_time_references(nullptr, 0, 1);
    link_.set_session_id(id);
    mon()->set("mlat-ok", "YES");
    if (incompatible_) {
        // Dropped again at the next pass: one more of the run, not its end.
        attempt_lines_[kRegistered].print(t, "[mlat][i]Registering MLAT station: SUCCESS\n");
    } else {
        end_attempt_lines();
        std::printf("[mlat][i]Registering MLAT station: SUCCESS\n");
    }
    ping_errors_ = 0;
    registered_ = true;
    // Zero makes the first exchange after registration send time references at once, when the
    // service is offered.
    next_time_refs_ = 0;
    return true;
}

void cMlatClient::registration_failed(bool print) {
    if (print) attempt_lines_[kRegisterFailed].print(steady_seconds(), "[mlat][i]Registering MLAT station: FAILURE\n");
    mlat_deactivate(true);
    if (udp_used_) mon()->set("mlat_problem", "udp-firewall");
    mon()->set("mlat-ok", "NO");
}

// Send failures are checked first, so a link that stopped taking data is dropped before any
// exchange is tried on it.
bool cMlatClient::registered_pass(int64_t now) {
    if (mlat_send_failures() >= kMlatMaxSendFailures) {
        std::printf("[mlat][w]Could not send MLAT data, packets dropped=%llu\n",
                    static_cast<unsigned long long>(mlat_packets_dropped()));
        terminate();
        return false;
    }
    // Statistics are published at most once per second of now_s.
    if (now > last_stats_) publish_uplink(now);
    if (now >= next_exchange_ && !exchange(now)) return false;
    if (now < next_ping_) return true;
    // Expiry of a temporary server is only seen when a ping is due, so it can be noticed up to one
    // ping interval late.
    if (temp_until_ != 0 && temp_until_ <= now) {
        std::printf("[mlat][i]Temporary server validity expired, disconnecting\n");
        drop();
        mon()->set("mlat_problem", "server-expired");
        temp_until_ = 0;
        announced_ = true;
        return false;
    }
    ping(now);
    return true;
}

// next_exchange_ counts from the pass start, not from the end of the waits. With 11 s of waiting,
// the next pass is due again at once. For example, now=100 gives 105.
bool cMlatClient::exchange(int64_t now) {
    mlat_send_seen_list();
    next_exchange_ = now + kExchangeS;
    svc::service_msg_t m;
    // Any other kind of message received here is dropped.
    if (receive(m, kRequestWaitS) > 0 && m.type() == mlat::kTypeList) mlat_handle_request_list(&m);
    if (receive(m, kNoticeWaitS) > 0) {
        int32_t seconds;
        if (mlat::read_timestamp_error(m, &seconds)) {
            std::printf("[mlat][e]Received MLAT timestamp error: %d seconds!\n", seconds);
        } else if (mlat::read_temp_server(m, &temp_)) {
            temp_until_ = now + temp_.validity;
            std::printf("[mlat][i]Received new MLAT server info, switching to %s:%u\n",
                        util::printable_text(temp_.host).c_str(), static_cast<unsigned>(temp_.port));
            drop();
            announced_ = true;
            return false;
        }
    }
    if (time_ref_service_ && now >= next_time_refs_) time_references(now);
    return true;
}

// With GPS and without forced volunteering, the locally selected candidates are offered; otherwise
// the eligible aircraft are volunteered. For example, 2 accepted candidates give now+260, and 3
// accepted volunteers give now+60.
void cMlatClient::time_references(int64_t now) {
    svc::service_msg_t m;
    uint32_t count = 0;
    if (!force_volunteer_ && !without_gps_) {
        uint8_t records[mlat::kMaxCandidates * time_ref_candidate_t::kSize];
        const int n = select_mlat_time_reference_candidates(preferred_, mlat::kMaxCandidates, records);
        if (n <= 0) {
            next_time_refs_ = now + kTimeRefRetryS;
            return;
        }
        mlat::build_time_ref_candidates(m, records, static_cast<unsigned>(n));
        mlat_count_sent(mlat_send(m));
        if (receive(m, kTimeRefWaitS) > 0 && mlat::read_accepted(m, &count) && count >= 1) {
            print_accepted("[mlat][i]Registered ADS-B time references AC:\n", m, count);
            mark_mlat_time_references(m.payload(), m.length(), 0);
            next_time_refs_ = now + kTimeRefPerAircraftS * count + kTimeRefNormalS;
        } else {
            next_time_refs_ = now + kTimeRefRetryS;
        }
        return;
    }
    uint32_t addresses[mlat::kMaxVolunteer];
    const unsigned n = mlat_collect_eligible_aircraft(addresses, mlat::kMaxVolunteer);
    mlat::build_time_ref_volunteer(m, addresses, n);
    mlat_count_sent(mlat_send(m));
    // Zeroed before the reply wait, so no byte of the volunteer list just sent stays in the
    // buffer.
    std::memset(m.data, 0, sizeof m.data);
    if (receive(m, kTimeRefWaitS) > 0 && mlat::read_accepted(m, &count) && count >= 1) {
        print_accepted("[mlat][i]Received ADS-B time references AC:\n", m, count);
        mark_mlat_time_references(m.payload(), m.length(), 1);
        next_time_refs_ = now + kTimeRefPerAircraftS * count + kTimeRefVolunteerS;
    } else {
        std::printf("[mlat][i]No ADS-B time reference available (0/%u)\n", n);
        mark_mlat_time_references(nullptr, 0, 1);
        next_time_refs_ = now + kTimeRefRetryS;
    }
}

// ping_errors_ is reset only by a registration, so the two failures that terminate need not be
// consecutive.
void cMlatClient::ping(int64_t now) {
    std::printf("[mlat][i]Pinging the server\n");
    std::fflush(stdout);
    // Only a reply proves the server is there: a silent one answers 0, and
    // so does a query the link had no room for.
    svc::service_msg_t m;
    svc::build_counters_query(m, link_.batch_sequence(), link_.batches_sent());
    // r keeps the first non-positive result along the chain: the send result, the receive result,
    // or -1000 when the sync reply does not check.
    int r = mlat_send(m);
    if (r > 0) r = receive(m, kReplyWaitS);
    if (r > 0) r = link_.check_sync_reply(m) ? 1 : -1000;
    if (r > 0) {
        std::printf("[mlat][i]Stats %u/%u\n", link_.first_reply_count(), link_.second_reply_count());
        std::fflush(stdout);
    } else {
        ++ping_errors_;
        std::printf("[mlat][w]Could not ping MLAT server, result=%d, number of errors=%u\n", r, ping_errors_);
        std::fflush(stdout);
        if (ping_errors_ >= 2) terminate();
    }
    next_ping_ = now + kPingS;
    mon()->set("mlat-time-last-ping", static_cast<long long>(now));
}

// The first call, with last_stats_ still 0, publishes 0.00. For example, 10240 bytes over 5 s
// gives "2.00". The caller ensures now > last_stats_, so the divisor is never zero.
void cMlatClient::publish_uplink(int64_t now) {
    // KiB/s of data packets and time-reference lists since the last
    // publication.
    const uint64_t total = mlat_bytes_sent();
    double rate = 0;
    if (last_stats_ != 0) rate = static_cast<double>(total - stats_bytes_) / 1024.0 / static_cast<double>(now - last_stats_);
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", rate);
    mon()->set("mlat-uplink-stats", text);
    mon()->set("mlat-time-stats", static_cast<long long>(now));
    last_stats_ = now;
    stats_bytes_ = total;
}

void cMlatClient::drop() {
    mlat_deactivate(true);
    registered_ = false;
    mon()->set("mlat-ok", "NO");
}

void cMlatClient::terminate() {
    std::printf("[mlat][i]Terminating connection\n");
    drop();
    mon()->set("mlat_problem", "connection-broken");
}

// On TCP, recv_partial gathers bytes into partial_ across calls, and a whole message is copied
// out. When the deadline passes, 0 is returned and the gathered bytes are kept for the next
// receive. On UDP, one datagram is read once poll reports it readable.
int cMlatClient::receive(svc::service_msg_t& m, int timeout_s) {
    const int fd = link_.fd();
    if (fd < 0) return -1;
    const bool tcp = link_.mode() == cServiceLink::kModeTcp;
    io_bounds_t bounds;
    bounds.expire_in_ms(static_cast<int64_t>(mlat_wait(timeout_s)) * 1000);
    // The stop check lets a wait end soon after the running flag clears, instead of running to its
    // deadline.
    bounds.stop = [] { return !g_settings.running; };
    for (;;) {
        if (tcp) {
            int complete = 0;
            const int r = cServiceLink::recv_partial(fd, partial_, &complete);
            if (r < 0) return r;
            if (complete) {
                std::memcpy(m.data, partial_, static_cast<size_t>(r));
                return r;
            }
        }
        const int w = bounded_poll(fd, POLLIN, -1, bounds);
        if (w == 0) return 0;
        if (w < 0) return -1;
        if (!tcp) return link_.recv_msg(m, 0);
    }
}

void cMlatClient::end_attempt_lines() {
    const int64_t t = steady_seconds();
    for (cRepeatedLine& l : attempt_lines_) l.end(t);
}

// The GPS client is closed only when GPS was in use. The link is deactivated and closed last.
void cMlatClient::end(bool disabled) {
    if (disabled) {
        mon()->set("mlat-ok", "NOT-PERMITTED");
        mon()->set("mlat_problem", "mlat-disabled");
    }
    incompatible_line_.end(steady_seconds());
    end_attempt_lines();
    mon()->set("mlat-started", "FINISHED");
    if (!without_gps_) gps_.gps.close();
    mlat_deactivate(true);
}

// The loop ends either when the running flag clears or when pass reports that MLAT is disabled;
// only the second case publishes NOT-PERMITTED.
void* mlat_thread_main(void*) {
    cMlatClient client(mlat_link());
    if (!client.begin()) return nullptr;
    bool disabled = false;
    while (g_settings.running) {
        if (!client.pass()) {
            disabled = true;
            break;
        }
    }
    client.end(disabled);
    return nullptr;
}
