// A generic local output server ("raw" or "bs"): its name for log lines, its
// port, and the client list it serves. The records live in the settings
// block and point at their own client lists from load (main_body points
// them again before starting each thread).
#pragma once

#include <atomic>
#include <cstdint>

constexpr int kOutputServerMaxClients = 6;

// A copyable atomic int, so that the record stays a plain value.
class relaxed_int {
public:
    relaxed_int(int v = 0) : v_(v) {}
    relaxed_int(const relaxed_int& o) : v_(o.load()) {}
    relaxed_int& operator=(const relaxed_int& o) {
        v_.store(o.load());
        return *this;
    }
    relaxed_int& operator=(int v) {
        v_.store(v);
        return *this;
    }
    int load() const { return v_.load(); }

private:
    std::atomic<int> v_;
};

class cClientList;

struct output_server_t {
    const char* name;
    uint16_t port;
    cClientList* clients;       // at most kOutputServerMaxClients
    relaxed_int bound_port{0};  // the port actually listened on, 0 while not listening
};

// The client lists of the "raw" and "bs" records.
extern cClientList g_raw_clients;
extern cClientList g_bs_clients;
