// A stand-in for the GPS receiver's TCP service: listens on 127.0.0.1 at a
// kernel-chosen port (or on a given loopback address and port, for a
// program that connects to the receiver's fixed port), takes one client at
// a time, sends what the test gives it and keeps what the client sends (the
// TSIP requests).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_support.h"

class FakeGpsReceiver {
public:
    FakeGpsReceiver() {
        listen_fd_ = testing_support::listen_loopback(&port_);
        start();
    }
    // Listens on `ip` (a loopback address such as 127.0.0.5) at `port`;
    // ok() tells whether the address could be bound.
    FakeGpsReceiver(const char* ip, uint16_t port) : port_(port) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = inet_addr(ip);
        if (::bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 8) != 0) {
            ::close(listen_fd_);
            listen_fd_ = -1;
        }
        start();
    }
    ~FakeGpsReceiver() {
        uint64_t one = 1;
        ssize_t r = ::write(stop_fd_, &one, sizeof one);
        (void)r;
        thread_.join();
        if (client_fd_ >= 0) ::close(client_fd_);
        if (listen_fd_ >= 0) ::close(listen_fd_);
        ::close(stop_fd_);
    }
    FakeGpsReceiver(const FakeGpsReceiver&) = delete;
    FakeGpsReceiver& operator=(const FakeGpsReceiver&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    uint16_t port() const { return port_; }
    // Clients accepted so far.
    int connections() const { return connections_; }
    bool client_open() const { return client_open_; }

    // Sends to the current client; false when there is none.
    bool send(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> g(mutex_);
        if (client_fd_ < 0) return false;
        return ::send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Ends the current client's stream; the server thread closes it.
    void drop_client() {
        std::lock_guard<std::mutex> g(mutex_);
        if (client_fd_ >= 0) ::shutdown(client_fd_, SHUT_RDWR);
    }
    std::vector<uint8_t> received() {
        std::lock_guard<std::mutex> g(mutex_);
        return received_;
    }

private:
    void start() {
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }

    void run() {
        for (;;) {
            int client;
            {
                std::lock_guard<std::mutex> g(mutex_);
                client = client_fd_;
            }
            struct pollfd p[3] = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {client, POLLIN, 0}};
            if (::poll(p, client >= 0 ? 3 : 2, -1) < 0) continue;
            if (p[0].revents) return;
            if (client >= 0 && p[2].revents) {
                uint8_t buf[256];
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                std::lock_guard<std::mutex> g(mutex_);
                if (n > 0) {
                    received_.insert(received_.end(), buf, buf + n);
                } else {
                    ::close(client_fd_);
                    client_fd_ = -1;
                    client_open_ = false;
                }
                continue;
            }
            if (p[1].revents && client < 0) {
                int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                std::lock_guard<std::mutex> g(mutex_);
                client_fd_ = fd;
                client_open_ = true;
                ++connections_;
            }
        }
    }

    int listen_fd_ = -1;
    int stop_fd_ = -1;
    uint16_t port_ = 0;
    std::mutex mutex_;
    int client_fd_ = -1;
    std::vector<uint8_t> received_;
    std::atomic<int> connections_{0};
    std::atomic<bool> client_open_{false};
    std::thread thread_;
};
