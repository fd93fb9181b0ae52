// A master thread object wired to its own ring, map, decoder and client
// list, with clocks and hooks that record what they were given.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "modes_golden.h"
#include "pipeline/master.h"
#include "pipeline/master_hooks.h"
#include "pipeline/modes_crc.h"
#include "pipeline/modes_message.h"
#include "trafficgen/trafficgen.h"

namespace master_test {

struct Recorder {
    int64_t clock = 1700000000;
    int64_t steady = 1000;
    bool feed_up = true;
    std::vector<std::string> calls;
    std::vector<int> bs_df;
    int json_len = 0;
    std::string published;
    // Set by a test to look at the BaseStation socket from inside the feed hook.
    int probe_fd = -1;
    bool bs_data_before_feed = false;
};
inline Recorder& rec() {
    static Recorder r;
    return r;
}

inline modes_message_t frame(const std::string& hex, int32_t rx_sec = 1700000000, uint32_t ts_nsec = 0) {
    modes_message_t m;
    auto b = golden::from_hex(hex);
    m.modes_copy_frame(b.data(), static_cast<int>(b.size()));
    m.rx_sec = rx_sec;
    m.ts_nsec = ts_nsec;
    return m;
}

// DF11 all-call reply from addr (parity field 0 after the driver's check).
inline modes_message_t df11(uint32_t addr, int ca = 5, int32_t t = 1700000000) {
    modes_message_t m;
    m.data[0] = static_cast<uint8_t>(11 << 3 | ca);
    m.data[1] = static_cast<uint8_t>(addr >> 16);
    m.data[2] = static_cast<uint8_t>(addr >> 8);
    m.data[3] = static_cast<uint8_t>(addr);
    m.rx_sec = t;
    return m;
}

// DF4 altitude reply (AC13 with Q = 1) whose parity field carries addr.
inline modes_message_t df4(uint32_t addr, int feet = 3000, int32_t t = 1700000000) {
    modes_message_t m;
    const unsigned n = static_cast<unsigned>((feet + 1000) / 25);
    m.data[0] = 4 << 3;
    m.data[2] = static_cast<uint8_t>(n >> 6);
    m.data[3] = static_cast<uint8_t>(((n >> 5) & 1) << 7 | ((n >> 4) & 1) << 5 | 0x10 | (n & 0x0F));
    m.data[4] = static_cast<uint8_t>(addr >> 16);
    m.data[5] = static_cast<uint8_t>(addr >> 8);
    m.data[6] = static_cast<uint8_t>(addr);
    m.rx_sec = t;
    return m;
}

// A generated frame as the receiver driver hands it over (the parity field
// of a reply then carries the address), received at `base` seconds plus
// its 12-MHz counter.
inline modes_message_t generated(const trafficgen::Frame& f, int64_t base) {
    modes_message_t m;
    uint8_t bytes[14];
    std::memcpy(bytes, f.bytes, f.len);
    modes_accept_frame(bytes, f.len, true, &m);
    const int64_t us = static_cast<int64_t>(static_cast<double>(f.ticks) / 12.0);
    m.rx_sec = static_cast<int32_t>(base + us / 1000000);
    m.rx_usec = static_cast<int32_t>(us % 1000000);
    return m;
}

inline master_config_t recording_config() {
    rec() = Recorder();
    master_config_t c;
    c.output_mode = 0x20;
    c.ring_wait = 0;
    c.mpx = true;
    c.mlat = true;
    c.clock_now = [] { return rec().clock; };
    c.steady = [] { return rec().steady; };
    c.feed_link_up = [] { return rec().feed_up; };
    c.csv_fields = [](aircraft_t*, const modes_message_t*) { rec().calls.push_back("csv"); };
    c.basestation_text = [](aircraft_t*, int df) {
        rec().calls.push_back("text");
        rec().bs_df.push_back(df);
    };
    c.mlat_push = [](aircraft_t*, const modes_message_t*, int64_t) { rec().calls.push_back("mlat"); };
    c.feed_update = [](aircraft_t*) {
        rec().calls.push_back("feed");
        if (rec().probe_fd >= 0) {
            char b;
            rec().bs_data_before_feed = ::recv(rec().probe_fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
        }
    };
    c.write_json = [](char* buf, uint32_t, int size) {
        std::string s = "qorv_callback({" + std::string(static_cast<size_t>(rec().json_len), 'x') + "});";
        if (static_cast<int>(s.size()) >= size) return 0;
        std::copy(s.begin(), s.end(), buf);
        buf[s.size()] = 0;
        return static_cast<int>(s.size());
    };
    c.publish_json = [](const char* text) { rec().published = text; };
    c.satellite_open = [] { return false; };
    c.satellite_report = [] { return 0; };
    return c;
}

// The master as the program wires it to the feed: the real link flag and
// feed hook, quiet outputs, no MLAT.
inline master_config_t feed_config() {
    master_config_t c = recording_config();
    c.output_mode = 0x80;
    c.mlat = false;
    c.feed_link_up = feed_link_is_up;
    c.feed_update = feed_update_aircraft;
    return c;
}

// The same on its own thread, with a short ring wait.
inline master_config_t feed_hook_config(std::atomic<uint8_t>* running) {
    master_config_t c = feed_config();
    c.ring_wait = 1;
    c.running = running;
    return c;
}

struct Harness {
    explicit Harness(const master_config_t& c, uint32_t capacity = cAircraftMap::kDefaultCapacity)
        : ring(true, "ring"), map(capacity), decoder(BDSGuesserFactory().create(), [] { return rec().clock; }),
          master(c, ring, map, lock, confirm, decoder, clients) {}
    ~Harness() {
        clients.close_all();
        for (int p : peers)
            if (p >= 0) ::close(p);
    }
    void feed(const modes_message_t& m) { master.process(m, rec().clock); }
    aircraft_t* find(uint32_t a) { return map.find(a, false); }
    // A connected client: the list gets one end, the test reads the other.
    // A small `sndbuf` makes a client that stops reading fall behind soon.
    int add_client(int sndbuf = 0) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        if (sndbuf > 0) ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        clients.add(sv[0]);
        peers.push_back(sv[1]);
        return sv[1];
    }
    static std::string drain(int fd) {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) s.append(buf, static_cast<size_t>(n));
        return s;
    }

    message_ring_t ring;
    cAircraftMap map;
    csync lock;
    confirmation_map_t confirm;
    cDecoder decoder;
    cBaseStationClients clients;
    cMaster master;
    std::vector<int> peers;
};

}  // namespace master_test
