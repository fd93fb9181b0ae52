// The simulated fleet as a Beast receiver, and the check that what the
// program reports of it matches where the fleet flies: shared by the
// end-to-end tests.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "trafficgen/trafficgen.h"

namespace e2e {

constexpr size_t kFleetSize = 12;

// Plays the fleet as a Beast receiver to every client that connects, at
// real-time pace, and keeps the fleet's current state for comparison.
class BeastSource {
public:
    BeastSource() : sim_(trafficgen::make_fleet(kFleetSize, 5, 51.5, 4.5, 80), 9) {
        fd_ = testing_support::listen_loopback(&port_);
        truth_ = sim_.fleet();
        thread_ = std::thread([this] { run(); });
    }
    ~BeastSource() {
        stop_ = true;
        thread_.join();
        for (int c : clients_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    uint16_t port() const { return port_; }
    std::vector<trafficgen::Aircraft> truth() {
        std::lock_guard<std::mutex> g(mu_);
        return truth_;
    }
    int connections() const { return connections_; }

private:
    void run() {
        const auto tick = std::chrono::milliseconds(100);
        auto next = std::chrono::steady_clock::now();
        std::vector<trafficgen::Frame> frames;
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            while (::poll(&p, 1, 0) > 0) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                clients_.push_back(c);
                ++connections_;
            }
            frames.clear();
            sim_.step(0.1, frames);
            std::string out;
            for (const auto& f : frames) out += trafficgen::beast_encode(f);
            for (size_t i = 0; i < clients_.size();) {
                if (::send(clients_[i], out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(out.size())) {
                    ::close(clients_[i]);
                    clients_.erase(clients_.begin() + long(i));
                } else {
                    ++i;
                }
            }
            {
                std::lock_guard<std::mutex> g(mu_);
                truth_ = sim_.fleet();
            }
            // Pacing, not synchronisation: a receiver delivers in real time.
            next += tick;
            std::this_thread::sleep_until(next);
        }
    }

    trafficgen::Simulator sim_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> clients_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<trafficgen::Aircraft> truth_;
    std::thread thread_;
};

// One aircraft as the program reports it.
struct Seen {
    std::string callsign, squawk;
    double lat = NAN, lon = NAN;
    long altitude = -1;
};

inline std::string hex6(uint32_t a) {
    char b[8];
    std::snprintf(b, sizeof b, "%06X", a);
    return b;
}

inline std::string squawk_text(uint16_t octal) {
    char b[8];
    std::snprintf(b, sizeof b, "%04o", octal);
    return b;
}

inline std::string trim(const std::string& s) {
    size_t e = s.find_last_not_of(' ');
    return e == std::string::npos ? std::string() : s.substr(0, e + 1);
}

// Whether every aircraft of the fleet is reported with its callsign,
// altitude and a position near where it flies now (it moves up to about
// 0.15 nm a second, and the reports lag by a few seconds).
inline bool matches(const std::vector<trafficgen::Aircraft>& fleet, const std::map<std::string, Seen>& seen,
             bool with_squawk, std::string* why) {
    for (const auto& a : fleet) {
        auto it = seen.find(hex6(a.icao));
        std::string id = hex6(a.icao) + " ";
        if (it == seen.end()) {
            *why = id + "missing";
            return false;
        }
        const Seen& s = it->second;
        if (trim(s.callsign) != trim(a.callsign)) {
            *why = id + "callsign '" + s.callsign + "' wanted '" + a.callsign + "'";
            return false;
        }
        if (std::labs(s.altitude - a.altitude_ft) > 25) {
            *why = id + "altitude " + std::to_string(s.altitude) + " wanted " + std::to_string(a.altitude_ft);
            return false;
        }
        const double dlat_nm = (s.lat - a.lat) * 60;
        const double dlon_nm = (s.lon - a.lon) * 60 * std::cos(a.lat * M_PI / 180);
        if (!(std::hypot(dlat_nm, dlon_nm) < 3.0)) {
            *why = id + "position " + std::to_string(s.lat) + "," + std::to_string(s.lon) + " wanted " +
                   std::to_string(a.lat) + "," + std::to_string(a.lon);
            return false;
        }
        if (with_squawk && s.squawk != squawk_text(a.squawk)) {
            *why = id + "squawk " + s.squawk + " wanted " + squawk_text(a.squawk);
            return false;
        }
    }
    return true;
}

}  // namespace e2e
