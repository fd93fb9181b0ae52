// A misbehaving peer on 127.0.0.1 (kernel-chosen port), for the bounds of
// the station's exchanges with servers it cannot trust. Every accepted
// connection runs the test's script on a thread of its own; the script
// reads what the station sends, answers, trickles bytes with a pause
// between them, streams without end, or stops reading and holds the
// connection open. Every wait of a script also ends once the peer is being
// destroyed, and the destructor then closes the connections (which also
// frees a station still stuck in a send).
//
// A peer that stops reading on loopback makes the station's sends block
// only once its own receive buffer is full: a small buffer (SO_RCVBUF) and
// a small segment size (TCP_MAXSEG, set on the listener so that the
// accepted connections inherit both) keep that to a few kilobytes.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <thread>

#include "support/test_support.h"

struct stalling_peer_options_t {
    int rcvbuf = 0;  // SO_RCVBUF of the accepted connections; 0 leaves the system's
    int maxseg = 0;  // TCP_MAXSEG; 0 leaves the system's
};

// Gives a bound TCP socket, before its listen, the options that every
// connection it accepts inherits.
inline void set_stalling_options(int fd, stalling_peer_options_t options) {
    if (options.rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.rcvbuf, sizeof options.rcvbuf);
    if (options.maxseg > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &options.maxseg, sizeof options.maxseg);
}

// A listening socket on 127.0.0.1 (port chosen by the system) whose
// accepted connections inherit `options`; -1 on failure.
inline int stalling_listener(uint16_t* port, stalling_peer_options_t options) {
    const int fd = testing_support::bind_loopback_tcp(port);
    if (fd < 0) return -1;
    set_stalling_options(fd, options);
    if (::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class StallingPeer {
public:
    using options_t = stalling_peer_options_t;
    // Small enough that a station's send blocks after a few kilobytes.
    static options_t tight() { return options_t{2048, 536}; }

    // One connection, as its script sees it.
    class conn_t {
    public:
        conn_t(int fd, int stop_fd, std::atomic<uint64_t>* sent) : fd_(fd), stop_fd_(stop_fd), sent_(sent) {}

        // Reads until `in` holds `marker`; false when the station closed or
        // the peer stops first.
        bool read_until(const std::string& marker) {
            while (in.find(marker) == std::string::npos)
                if (!read_some()) return false;
            return true;
        }
        // Reads until `in` holds at least n bytes.
        bool read_at_least(size_t n) {
            while (in.size() < n)
                if (!read_some()) return false;
            return true;
        }
        // All of `bytes`; false when the station closed or the peer stops.
        bool send(const std::string& bytes) {
            size_t off = 0;
            while (off < bytes.size()) {
                const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    off += static_cast<size_t>(n);
                    *sent_ += static_cast<uint64_t>(n);
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
                if (!wait(POLLOUT, -1)) return false;
            }
            return true;
        }
        // One byte of `bytes` every pause_ms, then true; false as send().
        bool trickle(const std::string& bytes, int pause_ms) {
            for (char c : bytes) {
                if (!send(std::string(1, c))) return false;
                if (pause(pause_ms)) return false;
            }
            return true;
        }
        // Bytes of `fill` as fast as the station takes them, until it closes
        // or the peer stops.
        void stream(char fill) {
            const std::string block(4096, fill);
            while (send(block)) {
            }
        }
        // Neither reads nor sends any more, until the peer stops.
        void hold() { pause(-1); }
        // Waits ms milliseconds (-1: for ever); true when the peer stops.
        bool pause(int ms) {
            struct pollfd p = {stop_fd_, POLLIN, 0};
            return ::poll(&p, 1, ms) > 0;
        }

        std::string in;  // every byte read so far

    private:
        // Waits for `events` on the connection; false when the peer stops.
        bool wait(short events, int ms) {
            struct pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
            for (;;) {
                const int r = ::poll(p, 2, ms);
                if (r < 0 && errno == EINTR) continue;
                return r > 0 && p[1].revents == 0;
            }
        }
        bool read_some() {
            if (!wait(POLLIN, -1)) return false;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return false;
            if (n > 0) in.append(buf, static_cast<size_t>(n));
            return n > 0 || errno == EAGAIN || errno == EINTR;
        }

        int fd_;
        int stop_fd_;
        std::atomic<uint64_t>* sent_;
    };
    using script_t = std::function<void(conn_t&)>;

    explicit StallingPeer(script_t script, options_t options = options_t()) : script_(std::move(script)) {
        listen_fd_ = stalling_listener(&port_, options);
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~StallingPeer() {
        uint64_t one = 1;
        const ssize_t w = ::write(stop_fd_, &one, sizeof one);
        (void)w;
        accept_thread_.join();
        for (auto& c : conns_) c.thread.join();
        for (auto& c : conns_) ::close(c.fd);
        ::close(listen_fd_);
        ::close(stop_fd_);
    }
    StallingPeer(const StallingPeer&) = delete;
    StallingPeer& operator=(const StallingPeer&) = delete;

    bool ok() const { return listen_fd_ >= 0 && stop_fd_ >= 0; }
    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }
    // Bytes the scripts have sent, all connections together.
    uint64_t sent() const { return sent_.load(); }

private:
    struct entry_t {
        int fd;
        conn_t conn;
        std::thread thread;
    };

    void accept_loop() {
        for (;;) {
            struct pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            // Only this thread adds entries; the destructor reads them after
            // joining it.
            conns_.push_back(entry_t{fd, conn_t(fd, stop_fd_, &sent_), std::thread()});
            entry_t& e = conns_.back();
            e.thread = std::thread([this, &e] { script_(e.conn); });
        }
    }

    script_t script_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<uint64_t> sent_{0};
    std::list<entry_t> conns_;
    std::thread accept_thread_;
};
