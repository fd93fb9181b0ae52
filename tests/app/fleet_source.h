// The simulated fleet as a Beast receiver, what the program reports of it
// on its "bs" output, and the check that this matches where the fleet
// flies: shared by the process tests.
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
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "trafficgen/trafficgen.h"

namespace e2e {

constexpr size_t kFleetSize = 12;

// Plays the fleet as a Beast receiver to every client that connects, at
// real-time pace, and keeps the fleet's current state for comparison and,
// on request, every frame it delivered.
class BeastSource {
public:
    struct options_t {
        size_t aircraft = kFleetSize;
        double lat = 51.5, lon = 4.5, radius_nm = 80;
        bool keep_frames = false;
        // Clients are taken, but nothing is played until play().
        bool paused = false;
    };

    BeastSource() : BeastSource(options_t()) {}
    explicit BeastSource(const options_t& o)
        : sim_(trafficgen::make_fleet(o.aircraft, 5, o.lat, o.lon, o.radius_nm), 9),
          keep_(o.keep_frames),
          paused_(o.paused) {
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
    void play() { paused_ = false; }
    // Seconds of traffic played so far.
    double played() {
        std::lock_guard<std::mutex> g(mu_);
        return played_;
    }
    // With keep_frames: every frame sent while a client was connected, in
    // the order sent.
    std::vector<trafficgen::Frame> frames() {
        std::lock_guard<std::mutex> g(mu_);
        return kept_;
    }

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
            if (!paused_) sim_.step(0.1, frames);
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
                played_ = sim_.now();
                if (keep_ && !clients_.empty()) kept_.insert(kept_.end(), frames.begin(), frames.end());
            }
            // Pacing, not synchronisation: a receiver delivers in real time.
            next += tick;
            std::this_thread::sleep_until(next);
        }
    }

    trafficgen::Simulator sim_;
    const bool keep_;
    std::atomic<bool> paused_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> clients_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<trafficgen::Aircraft> truth_;
    std::vector<trafficgen::Frame> kept_;
    double played_ = 0;
    std::thread thread_;
};

// One aircraft as the program reports it.
struct Seen {
    std::string callsign, squawk;
    double lat = NAN, lon = NAN;
    long altitude = -1;
};

// How far the reported position lies from (lat, lon), in nautical miles
// (flat: the reports lie a few miles off at most); NaN without one.
inline double offset_nm(const Seen& s, double lat, double lon) {
    const double dlat_nm = (s.lat - lat) * 60;
    const double dlon_nm = (s.lon - lon) * 60 * std::cos(lat * M_PI / 180);
    return std::hypot(dlat_nm, dlon_nm);
}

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
        if (!(offset_nm(s, a.lat, a.lon) < 3.0)) {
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

inline std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> v;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) v.push_back(cur);
    if (!s.empty() && s.back() == sep) v.push_back("");
    return v;
}

// BaseStation "MSG" records: callsign in field 10, altitude 11, position 14
// and 15; the last value of each wins.
inline void parse_basestation(const std::string& text, std::map<std::string, Seen>* seen) {
    for (const std::string& line : split(text, '\n')) {
        std::vector<std::string> f = split(line, ',');
        if (f.size() < 16 || f[0] != "MSG") continue;
        Seen& s = (*seen)[f[4]];
        if (!f[10].empty()) s.callsign = f[10];
        if (!f[11].empty()) s.altitude = std::strtol(f[11].c_str(), nullptr, 10);
        if (!f[14].empty() && !f[15].empty()) {
            s.lat = std::strtod(f[14].c_str(), nullptr);
            s.lon = std::strtod(f[15].c_str(), nullptr);
        }
    }
}

// Reads from a "bs" client connection until `done` holds for what arrived.
inline bool read_basestation_until(int fd, std::map<std::string, Seen>* seen, const std::function<bool()>& done,
                                   std::chrono::milliseconds timeout) {
    std::string pending;
    return testing_support::wait_until(
        [&] {
            struct pollfd p = {fd, POLLIN, 0};
            while (::poll(&p, 1, 100) > 0) {
                char buf[16384];
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return false;
                pending.append(buf, size_t(n));
            }
            size_t cut = pending.rfind('\n');
            if (cut != std::string::npos) {
                parse_basestation(pending.substr(0, cut + 1), seen);
                pending.erase(0, cut + 1);
            }
            return done();
        },
        timeout);
}

}  // namespace e2e
