// The BaseStation client list: up to 16 sockets that receive every message
// as an SBS-1 packet. The listener appends under the lock; the master
// thread sends without it (reading the published count) and takes it only
// to drop a client whose send failed; shutdown closes them all.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/csync.h"

class cBaseStationClients {
public:
    static constexpr int kMaxClients = 16;

    cBaseStationClients() = default;
    cBaseStationClients(const cBaseStationClients&) = delete;
    cBaseStationClients& operator=(const cBaseStationClients&) = delete;

    // The new count, or -1 when 16 clients are listed (the caller closes fd).
    int add(int fd);
    int count() const { return count_.load(std::memory_order_acquire); }
    // Sends the bytes to every client; a client whose send does not take
    // them all is closed and dropped, and the client moved into its slot is
    // still served in the same pass.
    void send_all(const uint8_t* bytes, int len);
    // Closes every client socket and empties the list.
    void close_all();
    // Makes every further send fail without closing the sockets, so that a
    // sender still running can never write to a reused descriptor number.
    void shutdown_all();

private:
    void drop(int slot, int fd);

    std::atomic<int> fds_[kMaxClients] = {};
    std::atomic<int> count_{0};
    csync lock_{""};
};

extern cBaseStationClients g_basestation_clients;
