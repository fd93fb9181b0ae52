// A stand-in web server on 127.0.0.1 (kernel-chosen port). For each
// connection it reads one request (the head, then a Content-Length body),
// keeps it for the test, and answers with what the responder returns:
// bytes sent as they are, then the connection closed, or held open until
// the server stops (for time-outs and for clients that must not wait for
// the close), or followed by a trickle that never ends (for clients that
// must give up on a reply that keeps coming).
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
        std::string drip;   // see dripping()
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
    // Every request received so far, head and body as sent.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // The stop signal within `ms`.
    bool stopping(int ms) {
        struct pollfd p = {stop_fd_, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    bool send_all(int c, const std::string& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = send(c, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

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
            bool sent = send_all(c, reply.bytes);
            if (!reply.drip.empty()) {
                while (sent && !stopping(reply.drip_ms)) sent = send_all(c, reply.drip);
                close(c);
                if (!sent) continue;
                return;  // stopped
            }
            if (reply.close)
                close(c);
            else
                held_.push_back(c);
        }
    }

    responder_t responder_;
    int fd_ = -1, stop_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> held_;  // connections kept open; only the server thread touches them until join
    std::thread thread_;
};
