// A TCP MLAT server on 127.0.0.1 that answers each registration and then
// reads nothing more, as a stalled server does: the station's data pile up
// in its socket. Its receive buffer and its segment size are small, so that
// the station's send buffer fills within a few hundred kilobytes rather
// than megabytes. The answer (a status and a session) can also come one
// byte at a time, or not at all.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "fakes/fake_mlat_server.h"
#include "support/test_support.h"

// A listener on 127.0.0.1 (port chosen by the system) whose connections
// have a small receive buffer and segment size, so that a peer's send
// buffer fills after some hundred kilobytes; -1 on failure.
inline int small_window_listener(uint16_t* port) {
    const int fd = testing_support::bind_loopback_tcp(port);
    if (fd < 0) return -1;
    // Set before listen: every accepted connection inherits them.
    int small = 1024, mss = 128;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    if (::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class StalledMlatServer {
public:
    enum class answer { whole, trickled, none };

    explicit StalledMlatServer(answer a = answer::whole,
                               std::chrono::milliseconds gap = std::chrono::milliseconds(200))
        : answer_(a), gap_(gap) {
        listen_fd_ = small_window_listener(&port_);
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~StalledMlatServer() {
        uint64_t one = 1;
        ssize_t r = ::write(stop_fd_, &one, sizeof one);
        (void)r;
        thread_.join();
        for (int fd : clients_) ::close(fd);
        ::close(listen_fd_);
        ::close(stop_fd_);
    }
    StalledMlatServer(const StalledMlatServer&) = delete;
    StalledMlatServer& operator=(const StalledMlatServer&) = delete;

    bool ok() const { return listen_fd_ >= 0 && stop_fd_ >= 0; }
    uint16_t port() const { return port_; }
    // Registrations read whole.
    int registrations() const { return registrations_; }

    static constexpr uint32_t kSession = 0x5EED0001;

private:
    // Waits for `fd` to be readable; false once the server is stopping.
    bool readable(int fd, int timeout_ms = -1) {
        struct pollfd p[2] = {{stop_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
        for (;;) {
            const int r = ::poll(p, fd >= 0 ? 2 : 1, timeout_ms);
            if (r < 0) continue;
            return p[0].revents == 0 && (fd < 0 || p[1].revents != 0);
        }
    }
    bool stopping() {
        struct pollfd p = {stop_fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
    bool read_exact(int fd, uint8_t* into, size_t n) {
        size_t have = 0;
        while (have < n) {
            if (!readable(fd)) return false;
            const ssize_t r = ::recv(fd, into + have, n - have, 0);
            if (r <= 0) return false;
            have += static_cast<size_t>(r);
        }
        return true;
    }
    void serve(int fd) {
        uint8_t head[12];
        std::vector<uint8_t> payload;
        if (!read_exact(fd, head, sizeof head)) return;
        payload.resize(static_cast<size_t>(head[10] | head[11] << 8));
        if (!read_exact(fd, payload.data(), payload.size())) return;
        ++registrations_;
        if (answer_ == answer::none) return;
        const std::vector<uint8_t> reply = testing_support::join(
            {FakeMlatServer::frame(0, 0, FakeMlatServer::words({0})),
             FakeMlatServer::frame(5, 1, FakeMlatServer::words({kSession}))});
        if (answer_ == answer::whole) {
            ssize_t r = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            (void)r;
            return;
        }
        for (uint8_t b : reply) {
            if (stopping()) return;
            ssize_t r = ::send(fd, &b, 1, MSG_NOSIGNAL);
            (void)r;
            readable(-1, static_cast<int>(gap_.count()));
        }
    }
    void run() {
        while (readable(listen_fd_)) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            clients_.push_back(fd);
            serve(fd);
        }
    }

    answer answer_;
    std::chrono::milliseconds gap_;
    int listen_fd_ = -1, stop_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> registrations_{0};
    std::vector<int> clients_;
    std::thread thread_;
};
