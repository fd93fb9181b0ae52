// A TCP MLAT server on 127.0.0.1 that answers each registration and then
// reads nothing more, as a stalled server does: the station's data pile up
// in its socket. Its receive buffer and its segment size are small, so that
// the station's send buffer fills within a few hundred kilobytes rather
// than megabytes. The answer (a status and a session) can also come one
// byte at a time, or not at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/fake_mlat_server.h"
#include "fakes/stalling_peer.h"
#include "support/test_support.h"

class StalledMlatServer {
public:
    enum class answer { whole, trickled, none };

    explicit StalledMlatServer(answer a = answer::whole,
                               std::chrono::milliseconds gap = std::chrono::milliseconds(200))
        : peer_([this, a, gap](StallingPeer::conn_t& c) { serve(c, a, static_cast<int>(gap.count())); },
                StallingPeer::options_t{1024, 128}) {}

    bool ok() const { return peer_.ok(); }
    uint16_t port() const { return peer_.port(); }
    // Registrations read whole.
    int registrations() const { return registrations_; }

    static constexpr uint32_t kSession = 0x5EED0001;

private:
    void serve(StallingPeer::conn_t& c, answer a, int gap_ms) {
        if (!c.read_at_least(12)) return;
        const size_t length = static_cast<size_t>(static_cast<uint8_t>(c.in[10]) | static_cast<uint8_t>(c.in[11]) << 8);
        if (!c.read_at_least(12 + length)) return;
        ++registrations_;
        if (a != answer::none) {
            const std::vector<uint8_t> reply = testing_support::join(
                {FakeMlatServer::frame(0, 0, FakeMlatServer::words({0})),
                 FakeMlatServer::frame(5, 1, FakeMlatServer::words({kSession}))});
            const std::string bytes(reply.begin(), reply.end());
            if (!(a == answer::whole ? c.send(bytes) : c.trickle(bytes, gap_ms))) return;
        }
        c.hold();
    }

    std::atomic<int> registrations_{0};
    StallingPeer peer_;  // last: its scripts use the members above
};
