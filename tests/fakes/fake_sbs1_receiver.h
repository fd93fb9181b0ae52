// A stand-in SBS-1 receiver's TCP service: listens on 127.0.0.1 at a port
// the system picks, takes one connection and sends it whatever bytes the
// test gives, then can hang up.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/test_support.h"

class FakeSbs1Receiver {
public:
    FakeSbs1Receiver() { listen_fd_ = testing_support::listen_loopback(&port_); }
    ~FakeSbs1Receiver() {
        hang_up();
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }
    FakeSbs1Receiver(const FakeSbs1Receiver&) = delete;
    FakeSbs1Receiver& operator=(const FakeSbs1Receiver&) = delete;

    uint16_t port() const { return port_; }
    bool listening() const { return listen_fd_ >= 0; }

    // Takes the pending connection: false when none came within the wait.
    bool accept_client(int timeout_ms = 5000) {
        struct pollfd p = {listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms * testing_support::slow_factor()) != 1) return false;
        client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return client_fd_ >= 0;
    }
    bool send_bytes(const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(client_fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // What the driver wrote, as far as it arrived within the wait.
    std::string receive(size_t n, int timeout_ms = 5000) {
        std::string out;
        while (out.size() < n) {
            struct pollfd p = {client_fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms * testing_support::slow_factor()) != 1) break;
            char buf[256];
            ssize_t r = ::recv(client_fd_, buf, sizeof buf, 0);
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
    void hang_up() {
        if (client_fd_ >= 0) ::close(client_fd_);
        client_fd_ = -1;
    }

private:
    int listen_fd_ = -1;
    int client_fd_ = -1;
    uint16_t port_ = 0;
};
