// A stand-in for the service's feed and time servers on 127.0.0.1: one TCP
// listener and one UDP socket on the same kernel-chosen port. It frames
// what arrives (TCP by the header's length, UDP one datagram each), keeps
// every message for the test and sends what the handler returns: raw bytes,
// so a test can also send broken or split messages. UDP answers go to the
// sender, optionally from 127.0.0.2 (a stranger); a greeter speaks first on
// every accepted TCP connection. A server given a port binds it with
// SO_REUSEADDR, so that a test can stop it and start another where the
// station expects it.
//
// A server can also stall a TCP connection for good: after a reply marked
// `stall` it reads nothing more from it. On loopback a peer's sends then take
// megabytes to block, so such a server is made `narrow`: its listener has a
// tiny receive buffer and segment size, and a stalled connection fills within
// seconds of data. A narrow server also listens on a loopback address of its
// own: the kernel sizes a new connection's send buffer partly from what it
// remembers of earlier connections to the same address, and 127.0.0.1 sees
// every other test's.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fakes/stalling_peer.h"

struct fake_svc_msg_t {
    bool udp = false;
    uint8_t type = 0;
    uint8_t subtype = 0;
    uint32_t session = 0;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> raw;
};

struct fake_svc_out_t {
    std::vector<uint8_t> bytes;
    bool foreign = false;  // UDP: send from 127.0.0.2
    bool close = false;    // TCP: close the connection after sending
    bool stall = false;    // TCP: read nothing more from the connection after sending
};
using fake_svc_replies_t = std::vector<fake_svc_out_t>;

class FakeServiceServer {
public:
    using handler_t = std::function<fake_svc_replies_t(const fake_svc_msg_t&)>;
    using greeter_t = std::function<fake_svc_replies_t()>;

    explicit FakeServiceServer(handler_t handler, greeter_t greeter = greeter_t(), uint16_t port = 0,
                               bool narrow = false)
        : handler_(std::move(handler)), greeter_(std::move(greeter)) {
        std::random_device random;
        for (int tries = 0; tries < 50 && udp_fd_ < 0; ++tries) {
            if (listen_fd_ >= 0) ::close(listen_fd_);
            host_ = narrow ? "127." + std::to_string(1 + random() % 254) + "." + std::to_string(random() % 256) + "." +
                                 std::to_string(1 + random() % 254)
                           : "127.0.0.1";
            listen_fd_ = bound(host_.c_str(), SOCK_STREAM, port, port != 0);
            port_ = local_port(listen_fd_);
            udp_fd_ = bound(host_.c_str(), SOCK_DGRAM, port_, port != 0);
            if (port != 0 && !narrow) break;
        }
        // Set before listen(): accepted connections inherit both, and the
        // window the server offers is decided at the handshake.
        if (narrow && listen_fd_ >= 0) set_stalling_options(listen_fd_, {kNarrowReceiveBuffer, kNarrowSegment});
        if (listen_fd_ >= 0) ::listen(listen_fd_, 8);
        foreign_fd_ = bound("127.0.0.2", SOCK_DGRAM, 0, false);
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeServiceServer() {
        uint64_t one = 1;
        ssize_t r = write(stop_fd_, &one, sizeof one);
        (void)r;
        thread_.join();
        for (auto& c : clients_) ::close(c.fd);
        ::close(listen_fd_);
        ::close(udp_fd_);
        ::close(foreign_fd_);
        ::close(stop_fd_);
    }
    FakeServiceServer(const FakeServiceServer&) = delete;
    FakeServiceServer& operator=(const FakeServiceServer&) = delete;

    bool ok() const { return listen_fd_ >= 0 && udp_fd_ >= 0 && foreign_fd_ >= 0; }
    // The dotted address it listens on: 127.0.0.1 unless narrow.
    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }
    // Stalled connections so far, and the most bytes one of them has held
    // unread (the peer's sends that reached the server before its window
    // closed).
    int stalled() const { return stalled_; }
    size_t most_unread() const { return most_unread_; }
    // Bytes of the messages handled so far (each counted once its replies
    // are sent): equal to what a station sent once all of it was answered.
    uint64_t handled_bytes() const { return handled_bytes_; }
    std::vector<fake_svc_msg_t> received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_.size();
    }
    // A datagram to the last UDP sender.
    void send_udp(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        ::sendto(udp_fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&last_peer_),
                 sizeof last_peer_);
    }

private:
    static constexpr int kNarrowReceiveBuffer = 1024;
    static constexpr int kNarrowSegment = 88;

    struct client_t {
        int fd;
        std::vector<uint8_t> in;
        bool stalled = false;
    };

    static int bound(const char* ip, int type, uint16_t port, bool reuse) {
        int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (reuse) {
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        struct sockaddr_in sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = inet_addr(ip);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    static uint16_t local_port(int fd) {
        struct sockaddr_in sa;
        socklen_t len = sizeof sa;
        if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
        return ntohs(sa.sin_port);
    }
    static fake_svc_msg_t parse(const uint8_t* p, size_t n, bool udp) {
        fake_svc_msg_t m;
        m.udp = udp;
        m.raw.assign(p, p + n);
        if (n >= 12) {
            m.session = p[4] | p[5] << 8 | p[6] << 16 | static_cast<uint32_t>(p[7]) << 24;
            m.type = p[8];
            m.subtype = p[9];
            m.payload.assign(p + 12, p + n);
        }
        return m;
    }

    fake_svc_replies_t handle(const fake_svc_msg_t& m) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(m);
        }
        return handler_ ? handler_(m) : fake_svc_replies_t();
    }

    // Sends over TCP; false when the connection is to be closed. Sets
    // *stall when a reply stalls it.
    static bool send_tcp(int fd, const fake_svc_replies_t& out, bool* stall) {
        for (const auto& o : out) {
            if (!o.bytes.empty()) {
                ssize_t r = ::send(fd, o.bytes.data(), o.bytes.size(), MSG_NOSIGNAL);
                (void)r;
            }
            if (o.close) return false;
            if (o.stall) *stall = true;
        }
        return true;
    }

    void serve_udp() {
        uint8_t buf[2048];
        struct sockaddr_in from;
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last_peer_ = from;
        }
        for (const auto& o : handle(parse(buf, static_cast<size_t>(n), true)))
            ::sendto(o.foreign ? foreign_fd_ : udp_fd_, o.bytes.data(), o.bytes.size(), 0,
                     reinterpret_cast<sockaddr*>(&from), sizeof from);
        handled_bytes_ += static_cast<uint64_t>(n);
    }

    // False when the client is gone.
    bool serve_tcp(client_t& c) {
        uint8_t buf[4096];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        c.in.insert(c.in.end(), buf, buf + n);
        while (c.in.size() >= 12) {
            size_t whole = 12 + (c.in[10] | c.in[11] << 8);
            if (c.in.size() < whole) break;
            fake_svc_msg_t m = parse(c.in.data(), whole, false);
            c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(whole));
            const bool keep = send_tcp(c.fd, handle(m), &c.stalled);
            handled_bytes_ += whole;
            if (!keep) return false;
            if (c.stalled) {
                ++stalled_;
                break;
            }
        }
        return true;
    }

    void measure_stalled() {
        for (const auto& c : clients_) {
            int n = 0;
            if (c.stalled && ioctl(c.fd, FIONREAD, &n) == 0 && static_cast<size_t>(n) > most_unread_)
                most_unread_ = static_cast<size_t>(n);
        }
    }

    void run() {
        for (;;) {
            std::vector<struct pollfd> p = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {udp_fd_, POLLIN, 0}};
            bool any_stalled = false;
            for (const auto& c : clients_) {
                if (c.stalled)
                    any_stalled = true;
                else
                    p.push_back({c.fd, POLLIN, 0});
            }
            // A stalled connection is looked at now and then, never read.
            if (any_stalled) measure_stalled();
            if (poll(p.data(), p.size(), any_stalled ? 100 : -1) < 0) continue;
            if (p[0].revents) return;
            if (p[1].revents) {
                int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ++accepted_;
                    client_t c{fd, {}, false};
                    if (greeter_ && !send_tcp(fd, greeter_(), &c.stalled)) {
                        ::close(fd);
                    } else {
                        if (c.stalled) ++stalled_;
                        clients_.push_back(c);
                    }
                }
            }
            if (p[2].revents) serve_udp();
            for (size_t i = 3; i < p.size(); ++i) {
                if (!p[i].revents) continue;
                int fd = p[i].fd;
                for (auto it = clients_.begin(); it != clients_.end(); ++it) {
                    if (it->fd != fd) continue;
                    if (!serve_tcp(*it)) {
                        ::close(it->fd);
                        clients_.erase(it);
                    }
                    break;
                }
            }
        }
    }

    handler_t handler_;
    greeter_t greeter_;
    int listen_fd_ = -1, udp_fd_ = -1, foreign_fd_ = -1, stop_fd_ = -1;
    std::string host_;
    uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> stalled_{0};
    std::atomic<size_t> most_unread_{0};
    std::atomic<uint64_t> handled_bytes_{0};
    std::vector<client_t> clients_;
    mutable std::mutex mutex_;
    std::vector<fake_svc_msg_t> received_;
    struct sockaddr_in last_peer_ {};
    std::thread thread_;
};
