// A stand-in web server on 127.0.0.1 (kernel-chosen port). For each
// connection it reads one request (the head, then a Content-Length body),
// keeps it for the test, and answers with what the responder returns:
// bytes sent as they are, then the connection closed, or held open until
// the server stops (for time-outs and for clients that must not wait for
// the close). A reply can also be paced, one byte at a time, the way a
// stalling link delivers it, or followed by a trickle that never ends (for
// clients that must give up on a reply that keeps coming). A client that
// stops reading holds the server only until it stops.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_support.h"

class FakeHttpServer {
public:
    struct reply_t {
        reply_t() = default;
        reply_t(std::string b, bool c = true) : bytes(std::move(b)), close(c) {}
        // `head`, then `piece` every `ms` until the client goes away or the
        // server stops; then the connection closes. No other connection is
        // served meanwhile.
        static reply_t dripping(std::string head, std::string piece, int ms) {
            reply_t r(std::move(head));
            r.drip = std::move(piece);
            r.drip_ms = ms;
            return r;
        }

        std::string bytes;
        bool close = true;  // false: keep the connection open after sending
        // Non-zero: one byte every `pace` instead of all at once.
        std::chrono::milliseconds pace{0};
        std::string drip;  // see dripping()
        int drip_ms = 0;
    };
    using responder_t = std::function<reply_t(const std::string& request)>;

    explicit FakeHttpServer(responder_t responder) : responder_(std::move(responder)) {
        fd_ = testing_support::listen_loopback(&port_);
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    // Always the same answer, then close.
    explicit FakeHttpServer(const std::string& reply)
        : FakeHttpServer([reply](const std::string&) { return reply_t{reply, true}; }) {}

    ~FakeHttpServer() {
        uint64_t one = 1;
        ssize_t r = write(stop_fd_, &one, sizeof one);
        (void)r;
        thread_.join();
        for (int c : held_) close(c);
        close(fd_);
        close(stop_fd_);
    }
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // A "200 OK" reply carrying `body` with its length.
    static std::string ok(const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    // Reply bytes that went out, all connections together.
    size_t sent_bytes() const { return sent_bytes_; }
    // Every request received so far, head and body as sent.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Waits for `fd` or the stop signal: true when `fd` is ready.
    bool wait_for(int fd, short events) {
        struct pollfd p[2] = {{fd, events, 0}, {stop_fd_, POLLIN, 0}};
        for (;;) {
            int r = poll(p, 2, -1);
            if (r < 0) continue;
            if (p[1].revents) return false;
            return true;
        }
    }

    // Waits `d` unless the server stops first: false when it stops.
    bool pause(std::chrono::milliseconds d) {
        struct pollfd p = {stop_fd_, POLLIN, 0};
        using std::chrono::steady_clock;
        const steady_clock::time_point end = steady_clock::now() + d;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now());
            if (left.count() <= 0) return true;
            if (poll(&p, 1, static_cast<int>(left.count())) > 0) return false;
        }
    }

    // Sends `bytes`, one at a time every `pace` when it is non-zero: false
    // when the client goes or the server stops first.
    bool send_bytes(int c, const std::string& bytes, std::chrono::milliseconds pace) {
        size_t off = 0;
        while (off < bytes.size()) {
            if (pace.count() > 0 && off > 0 && !pause(pace)) return false;
            if (!wait_for(c, POLLOUT)) return false;
            const size_t want = pace.count() > 0 ? 1 : bytes.size() - off;
            ssize_t n = send(c, bytes.data() + off, want, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
            sent_bytes_ += static_cast<size_t>(n);
        }
        return true;
    }

    // Sends the reply as it asks, its trickle included: false when the
    // client went away or the server stops first.
    bool send_reply(int c, const reply_t& reply) {
        if (!send_bytes(c, reply.bytes, reply.pace)) return false;
        if (reply.drip.empty()) return true;
        for (;;) {
            if (!pause(std::chrono::milliseconds(reply.drip_ms))) return false;
            if (!send_bytes(c, reply.drip, std::chrono::milliseconds(0))) return false;
        }
    }

    static size_t body_length(const std::string& head) {
        const char* key = "\r\nContent-Length: ";
        size_t at = head.find(key);
        return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + std::strlen(key), nullptr, 10);
    }

    // The request head and its body; false when the client went away or
    // the server stops first.
    bool read_request(int c, std::string* request) {
        char buf[4096];
        for (;;) {
            size_t end = request->find("\r\n\r\n");
            if (end != std::string::npos && request->size() >= end + 4 + body_length(request->substr(0, end + 2)))
                return true;
            if (!wait_for(c, POLLIN)) return false;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) return false;
            request->append(buf, static_cast<size_t>(n));
        }
    }

    void run() {
        for (;;) {
            if (!wait_for(fd_, POLLIN)) return;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            std::string request;
            bool complete = read_request(c, &request);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            if (!complete) {
                close(c);
                continue;
            }
            reply_t reply = responder_(request);
            send_reply(c, reply);
            if (reply.close || !reply.drip.empty())
                close(c);
            else
                held_.push_back(c);
        }
    }

    responder_t responder_;
    int fd_ = -1, stop_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<size_t> sent_bytes_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> held_;  // connections kept open; only the server thread touches them until join
    std::thread thread_;
};
