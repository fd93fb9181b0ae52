#include "pipeline/basestation_clients.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "pipeline/entry.h"
#include "pipeline/output_servers.h"

int cBaseStationClients::add(int fd) {
    csync_guard g(lock_);
    const int n = count_.load(std::memory_order_relaxed);
    if (n >= kMaxClients) return -1;
    fds_[n].store(fd, std::memory_order_relaxed);
    count_.store(n + 1, std::memory_order_release);
    return n + 1;
}

void cBaseStationClients::send_all(const uint8_t* bytes, int len) {
    int i = 0;
    while (i < count()) {
        const int fd = fds_[i].load(std::memory_order_relaxed);
        if (client_send(fd, bytes, static_cast<size_t>(len))) {
            ++i;
            continue;
        }
        drop(i, fd);
    }
}

void cBaseStationClients::drop(int slot, int fd) {
    csync_guard g(lock_);
    const int n = count_.load(std::memory_order_relaxed);
    // Shutdown may have emptied the list meanwhile.
    if (slot >= n || fds_[slot].load(std::memory_order_relaxed) != fd) return;
    std::printf("[basestation][i]Basestation connection terminated: %d\n", fd);
    ::close(fd);
    fds_[slot].store(fds_[n - 1].load(std::memory_order_relaxed), std::memory_order_relaxed);
    count_.store(n - 1, std::memory_order_release);
}

void cBaseStationClients::close_all() {
    csync_guard g(lock_);
    const int n = count_.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) ::close(fds_[i].load(std::memory_order_relaxed));
    count_.store(0, std::memory_order_release);
}

void cBaseStationClients::shutdown_all() {
    csync_guard g(lock_);
    const int n = count_.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) ::shutdown(fds_[i].load(std::memory_order_relaxed), SHUT_RDWR);
}

cBaseStationClients g_basestation_clients;

void basestation_shutdown_clients() { g_basestation_clients.shutdown_all(); }

void basestation_close_clients() { g_basestation_clients.close_all(); }
