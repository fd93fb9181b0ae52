// A stand-in SNTP server on 127.0.0.1 (kernel-chosen port). A script says
// how to answer the n-th request: the clock offset it claims, its stratum,
// the reply length, whether it answers from another loopback address, and
// late or repeated replies.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "support/test_support.h"

struct sntp_answer_t {
    bool reply = true;         // false: keep silent (the answer is still built)
    double offset = 0;         // seconds the server's clock is ahead
    uint8_t stratum = 2;
    size_t length = 48;        // bytes sent (zero padded beyond 48)
    bool foreign = false;      // send from 127.0.0.2 instead
    bool echo = true;          // originate = the request's transmit timestamp
    bool duplicate = false;    // send the answer twice
    bool stale_first = false;  // first repeat the previous answer, late
};

class FakeSntpServer {
public:
    using script_t = std::function<sntp_answer_t(int index)>;

    explicit FakeSntpServer(script_t script) : script_(std::move(script)) {
        fd_ = bound_socket("127.0.0.1");
        foreign_fd_ = bound_socket("127.0.0.2");
        struct sockaddr_in sa;
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeSntpServer() {
        uint64_t one = 1;
        ssize_t r = write(stop_fd_, &one, sizeof one);
        (void)r;
        thread_.join();
        close(fd_);
        close(foreign_fd_);
        close(stop_fd_);
    }
    FakeSntpServer(const FakeSntpServer&) = delete;
    FakeSntpServer& operator=(const FakeSntpServer&) = delete;

    uint16_t port() const { return port_; }
    int requests() const { return requests_; }
    // Datagrams sent; on loopback each is queued at the client once counted.
    int sent() const { return sent_; }

private:
    static int bound_socket(const char* ip) { return testing_support::bound_udp_socket(ip); }

    static void put32(uint8_t* p, uint32_t v) {
        p[0] = static_cast<uint8_t>(v >> 24);
        p[1] = static_cast<uint8_t>(v >> 16);
        p[2] = static_cast<uint8_t>(v >> 8);
        p[3] = static_cast<uint8_t>(v);
    }

    static void put_time(uint8_t* p, double unix_seconds) {
        double whole = std::floor(unix_seconds);
        put32(p, static_cast<uint32_t>(static_cast<uint64_t>(whole) + 2208988800u));
        put32(p + 4, static_cast<uint32_t>((unix_seconds - whole) * 4294967296.0));
    }

    void run() {
        std::vector<uint8_t> previous;
        for (;;) {
            struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            uint8_t req[128];
            struct sockaddr_in from;
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 48) continue;
            sntp_answer_t a = script_(requests_);
            ++requests_;

            std::vector<uint8_t> reply(a.length < 48 ? 48 : a.length, 0);
            reply[0] = 0x1C;  // LI 0, version 3, mode 4 (server)
            reply[1] = a.stratum;
            if (a.echo) std::memcpy(&reply[24], req + 40, 8);
            struct timeval now;
            gettimeofday(&now, nullptr);
            double t = static_cast<double>(now.tv_sec) + now.tv_usec / 1e6 + a.offset;
            put_time(&reply[32], t);
            put_time(&reply[40], t);
            reply.resize(a.length);

            int out = a.foreign ? foreign_fd_ : fd_;
            auto send = [&](const std::vector<uint8_t>& r) {
                sendto(out, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
                ++sent_;
            };
            if (a.stale_first && !previous.empty()) send(previous);
            if (a.reply) send(reply);
            if (a.reply && a.duplicate) send(reply);
            previous = reply;
        }
    }

    script_t script_;
    int fd_ = -1, foreign_fd_ = -1, stop_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::atomic<int> sent_{0};
    std::thread thread_;
};
