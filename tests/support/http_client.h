// A small loopback HTTP client for the server tests: raw bytes out, raw
// bytes back, every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/test_support.h"

namespace testing_support {

inline int http_connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool http_send(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer closes (or resets), or `timeout` passes; `closed`
// tells which.
inline std::string http_read_to_close(int fd, bool* closed = nullptr,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout * slow_factor();
    if (closed) *closed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return out;
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            return out;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

// Reads one reply with a Content-Length (head and body) without waiting
// for the connection to close.
inline std::string http_read_reply(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + timeout * slow_factor();
    for (;;) {
        size_t head_end = out.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            size_t cl = out.find("Content-Length: ");
            size_t len = cl == std::string::npos ? 0 : std::strtoul(out.c_str() + cl + 16, nullptr, 10);
            if (out.size() >= head_end + 4 + len) return out;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return out;
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// One request on a new connection, read until the server closes it.
inline std::string http_exchange(uint16_t port, const std::string& request, bool* closed = nullptr) {
    int fd = http_connect(port);
    if (fd < 0) return "(connect failed)";
    http_send(fd, request);
    std::string r = http_read_to_close(fd, closed);
    ::close(fd);
    return r;
}

inline std::string http_get(uint16_t port, const std::string& path) {
    return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The body of a reply (after the blank line).
inline std::string http_body(const std::string& reply) {
    size_t p = reply.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : reply.substr(p + 4);
}

}  // namespace testing_support
