// A stand-in for the relay network's collector: a loopback TCP server on a
// free port that takes one connection at a time, un-escapes the stream by
// message type and records every message with its arrival time. Tests can
// inject control packets, close the connection, refuse new ones or stop
// reading.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

struct CollectorMessage {
    char type;                    // '1'..'3', '5', '6', '7', 'A', 'C'; '?' for a broken stream
    std::vector<uint8_t> payload; // un-escaped
    int connection;               // 1 for the first accepted connection, ...
    std::chrono::steady_clock::time_point at;
};

class FakeCollector {
public:
    // Listens on `address` (a 127.0.0.x address) and the given port (0: any free one).
    explicit FakeCollector(const std::string& address = "127.0.0.1", uint16_t port = 0);
    ~FakeCollector();
    FakeCollector(const FakeCollector&) = delete;
    FakeCollector& operator=(const FakeCollector&) = delete;

    uint16_t port() const { return port_; }
    std::vector<CollectorMessage> messages();
    std::vector<CollectorMessage> messages_of(int connection);
    int connections();  // accepted so far
    int refused();      // accepted and closed at once while refusing
    bool connected();   // a connection is open now
    // Waits (with the emulator's slow-down) until `pred` holds for the messages.
    bool wait_for(const std::function<bool(const std::vector<CollectorMessage>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    // Writes bytes to the open connection; false when there is none.
    bool send(const std::vector<uint8_t>& bytes);
    // Closes the open connection (the library sees end of stream).
    void drop();
    // While refusing, new connections are accepted and closed at once.
    void refuse(bool on);
    // While not reading, received bytes stay in the kernel buffers.
    void stop_reading(bool on);

private:
    void run();
    void feed(const uint8_t* p, size_t n);
    void close_client_locked();

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> refuse_{false};
    std::atomic<bool> reading_{true};

    std::mutex m_;
    std::condition_variable cv_;
    int client_ = -1;
    int accepted_ = 0;
    int refused_count_ = 0;
    std::vector<CollectorMessage> messages_;
    // Stream decoder state of the current connection.
    std::vector<uint8_t> pending_;
};

// Expected payload length of an outbound message type, or -1 when unknown.
int collector_payload_length(char type);

}  // namespace fakes
