/*
 * Runs a loopback TCP server on a background thread that polls a wake pipe, the listener and at
 * most one client, decoding each client's bytes into typed messages tagged with the connection
 * number. Public calls take m_ to read counters and messages or to write to and close the client.
 * drop and stop_reading write a byte to the pipe so run rebuilds its poll set at once. The
 * constructor binds and learns the port before the thread starts, and the destructor stops and
 * joins the thread before closing descriptors.
 */
#include "fakes/fake_collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "support/test_support.h"

namespace fakes {

// Lengths are counted after un-escaping, so type '2' expects 14 payload bytes. The -1 for an
// unknown type makes feed record that type byte as a '?' message and move past it.
int collector_payload_length(char type) {
    switch (type) {
    case '1': return 9;
    case '2': return 14;
    case '3': return 21;
    case '5': return 4;
    case '6': return 0;
    case '7': return 24;
    case 'A': return 16;
    case 'C': return 40;
    default: return -1;
    }
}

FakeCollector::FakeCollector(const std::string& address, uint16_t port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // With port 0 the kernel picks a free port, and getsockname below reads the chosen one back
    // into port_.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_fd_, 8) != 0)
        throw std::runtime_error("fake collector: bind/listen failed");
    socklen_t len = sizeof sa;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Writing to wake_[1] interrupts run's poll from any thread.
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("fake collector: pipe failed");
    thread_ = std::thread([this] { run(); });
}

FakeCollector::~FakeCollector() {
    // stop_ is set before the wake byte, so the loop exits as soon as poll returns.
    stop_ = true;
    ssize_t w = write(wake_[1], "x", 1);
    (void)w;
    thread_.join();
    {
        std::lock_guard<std::mutex> g(m_);
        close_client_locked();
    }
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

// Callers must hold m_. Clearing pending_ keeps a half-decoded message from one connection from
// joining the next connection's bytes.
void FakeCollector::close_client_locked() {
    if (client_ >= 0) close(client_);
    client_ = -1;
    pending_.clear();
}

std::vector<CollectorMessage> FakeCollector::messages() {
    std::lock_guard<std::mutex> g(m_);
    return messages_;
}

// Filters a copy taken under the lock, so it holds no lock while filtering.
std::vector<CollectorMessage> FakeCollector::messages_of(int connection) {
    std::vector<CollectorMessage> v;
    for (auto& m : messages())
        if (m.connection == connection) v.push_back(m);
    return v;
}

int FakeCollector::connections() {
    std::lock_guard<std::mutex> g(m_);
    return accepted_;
}

int FakeCollector::refused() {
    std::lock_guard<std::mutex> g(m_);
    return refused_count_;
}

bool FakeCollector::connected() {
    std::lock_guard<std::mutex> g(m_);
    return client_ >= 0;
}

bool FakeCollector::wait_for(const std::function<bool(const std::vector<CollectorMessage>&)>& pred,
                             std::chrono::milliseconds timeout) {
    return testing_support::wait_until([&] { return pred(messages()); }, timeout);
}

bool FakeCollector::send(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(m_);
    if (client_ < 0) return false;
    // A partial write counts as failure, just like having no client.
    return ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void FakeCollector::drop() {
    std::lock_guard<std::mutex> g(m_);
    close_client_locked();
    // Wakes run so it stops polling the descriptor just closed.
    ssize_t w = write(wake_[1], "x", 1);
    (void)w;
}

void FakeCollector::refuse(bool on) { refuse_ = on; }

void FakeCollector::stop_reading(bool on) {
    reading_ = !on;
    ssize_t w = write(wake_[1], "x", 1);
    (void)w;
}

// Messages have no length field: each starts with 0x1a and a type, and a
// doubled 0x1a in the payload stands for one byte. The payload length
// follows from the type.
void FakeCollector::feed(const uint8_t* p, size_t n) {
    // Example: 1a 35 01 1a 1a 02 03 gives type '5', wanting 4 bytes, and payload 01 1a 02 03. The
    // loop runs out of input at i = 7, and the check after it marks the message complete.
    pending_.insert(pending_.end(), p, p + n);
    size_t pos = 0;
    auto now = std::chrono::steady_clock::now();
    for (;;) {
        // Fewer than two bytes cannot hold a marker and a type, so they wait for the next feed.
        if (pending_.size() - pos < 2) break;
        // Each stray byte outside a message becomes its own '?' message.
        if (pending_[pos] != 0x1a) {
            messages_.push_back({'?', {pending_[pos]}, accepted_, now});
            ++pos;
            continue;
        }
        char type = static_cast<char>(pending_[pos + 1]);
        int want = collector_payload_length(type);
        if (want < 0) {
            messages_.push_back({'?', {pending_[pos + 1]}, accepted_, now});
            pos += 2;
            continue;
        }
        std::vector<uint8_t> payload;
        size_t i = pos + 2;
        bool complete = false, broken = false;
        while (i < pending_.size()) {
            // A payload that fills exactly at the end of the buffer skips this test and is caught
            // after the loop instead.
            if (static_cast<int>(payload.size()) == want) {
                complete = true;
                break;
            }
            uint8_t c = pending_[i];
            if (c == 0x1a) {
                // A lone 0x1a at the end may be the first half of a doubled one, so the decoder
                // waits for more input.
                if (i + 1 >= pending_.size()) break;
                // An undoubled 0x1a starts a new message. The partial payload is recorded as '?',
                // and decoding resumes at that marker.
                if (pending_[i + 1] != 0x1a) {
                    broken = true;
                    break;
                }
                ++i;
            }
            payload.push_back(c);
            ++i;
        }
        if (!complete && static_cast<int>(payload.size()) == want) complete = true;
        if (broken) {
            messages_.push_back({'?', payload, accepted_, now});
            pos = i;
            continue;
        }
        // The partial message stays in pending_ from pos onward until more bytes arrive.
        if (!complete) break;
        messages_.push_back({type, payload, accepted_, now});
        pos = i;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(pos));
}

void FakeCollector::run() {
    uint8_t buf[4096];
    while (!stop_) {
        pollfd fds[3];
        int nfds = 0;
        fds[nfds++] = {wake_[0], POLLIN, 0};
        fds[nfds++] = {listen_fd_, POLLIN, 0};
        int client;
        {
            std::lock_guard<std::mutex> g(m_);
            client = client_;
        }
        // While reading_ is false the client is not polled, so its data stays in kernel buffers.
        if (client >= 0 && reading_) fds[nfds++] = {client, POLLIN, 0};
        // The one-second timeout lets the loop recheck stop_ even without a wake byte.
        if (poll(fds, static_cast<nfds_t>(nfds), 1000) <= 0) continue;
        if (fds[0].revents) {
            ssize_t r = read(wake_[0], buf, sizeof buf);
            (void)r;
        }
        if (fds[1].revents & POLLIN) {
            int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                std::lock_guard<std::mutex> g(m_);
                if (refuse_) {
                    close(c);
                    ++refused_count_;
                } else {
                    close_client_locked();  // the library holds one connection at a time
                    client_ = c;
                    ++accepted_;
                }
            }
        }
        if (nfds == 3 && fds[2].revents) {
            std::lock_guard<std::mutex> g(m_);
            // drop may have closed or replaced the client between the snapshot and this lock.
            if (client_ != client) continue;  // dropped meanwhile
            // Zero bytes means the peer closed. Any error other than EAGAIN or EINTR also ends the
            // connection.
            ssize_t r = recv(client_, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0)
                feed(buf, static_cast<size_t>(r));
            else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                close_client_locked();
        }
    }
}

}  // namespace fakes
