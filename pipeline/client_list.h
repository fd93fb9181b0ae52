// The clients of one local output: the "raw" or "bs" server (6 clients) or
// the BaseStation listener (16). A producing thread (the reader or the
// master) broadcasts to them; the list's server thread adds clients and
// watches them.
//
// Sending never blocks the producer. Every send is non-blocking; what its
// kernel buffer does not take waits in the client's own buffer (at most
// buffer_max bytes) and goes first at the next broadcast, or as soon as the
// server thread sees the socket writable (a broadcast that leaves bytes
// waiting wakes it). A client is dropped, its socket closed and its slot
// freed, when:
//   - its buffer would overflow, or bytes have waited stall_ms without any
//     of them being taken (it cannot keep up);
//   - a send fails (it has gone);
//   - the server thread sees its peer close, even while nothing is sent.
// The producer and every other client lose nothing.
//
// One lock guards the list. It is held for a whole broadcast, which only
// copies bytes and makes non-blocking sends, and while the server thread
// services its clients: a socket is only closed while nobody sends to it.
// The count is also published as an atomic, so a producer can see without
// the lock that there is nobody to send to.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/csync.h"

// Limits and the clock of every client list; tests shorten or pin them.
struct client_list_timing_t {
    size_t buffer_max = 256 * 1024;  // bytes that may wait per client
    int stall_ms = 2000;             // longest wait without progress
    // Milliseconds of a monotonic clock; null: the system's.
    int64_t (*clock_ms)() = nullptr;
};
client_list_timing_t& client_list_timing();

class cClientList {
public:
    // How a dropped client is reported: the output servers' line
    // "[<name>][i]Client disconnected, <n> left", or the BaseStation's
    // "[basestation][i]Basestation connection terminated: <fd>".
    enum class report { output_server, basestation };
    static constexpr int kMaxSlots = 16;

    cClientList(const char* name, int max_clients, report style);
    cClientList(const cClientList&) = delete;
    cClientList& operator=(const cClientList&) = delete;
    ~cClientList();

    const char* name() const { return name_; }
    int max_clients() const { return max_; }
    int count() const { return count_.load(std::memory_order_acquire); }

    // Lists fd: the new count, or -1 when the list is full (the caller
    // closes fd). Sends never wait on it, whatever its own flags say.
    int add(int fd);
    // Sends the bytes to every client, or keeps them for it; never waits.
    void broadcast(const void* bytes, size_t length);
    // Between hold() and release(), broadcasts are gathered and go out
    // together at release(), or as soon as the gathered bytes would pass
    // kGatherMax: the same bytes in the same order, one send per client for
    // many broadcasts. Broadcasts while nobody is listed are not gathered.
    // Only the thread that broadcasts to the list may hold it.
    static constexpr size_t kGatherMax = 16 * 1024;
    void hold() { held_ = true; }
    void release();
    // Sends what waits, as far as the sockets take it; drops stalled clients.
    void flush();

    // For the server thread's poll: one entry per client (hang-up and input,
    // and output when bytes wait) and one for the wake-up that a broadcast
    // leaving bytes behind sends, appended to `fds`; `ids` gets the matching
    // client ids (0 for the wake-up).
    void watch(std::vector<struct pollfd>& fds, std::vector<uint32_t>& ids);
    // Acts on what poll found for the entries `watch` gave (by id, so a
    // client dropped meanwhile is never mistaken for a new one), sends what
    // waits, then drops stalled clients.
    void service(const struct pollfd* fds, const uint32_t* ids, size_t n);
    // Milliseconds until the earliest client would stall, or -1 when no
    // bytes wait.
    int next_stall_ms();

    // Closes every socket and empties the list.
    void close_all();
    // Makes every further send fail without closing the sockets.
    void shutdown_all();

private:
    struct slot_t {
        int fd = -1;
        uint32_t id = 0;
        std::vector<uint8_t> waiting;  // bytes [head, size) still to send
        size_t head = 0;
        int64_t since = 0;  // when the waiting bytes last made progress
        size_t pending() const { return waiting.size() - head; }
    };
    enum class why { gone, slow };

    void send_to_all(const uint8_t* bytes, size_t length);
    void gather(const uint8_t* bytes, size_t length);
    bool send_waiting(slot_t& s, int64_t now);
    bool keep(slot_t& s, const uint8_t* bytes, size_t length, int64_t now);
    void drop(int index, why reason);
    void send_all_waiting(int64_t now);
    void drop_stalled(int64_t now);
    void wake();
    int find(int fd, uint32_t id) const;

    const char* name_;
    const int max_;
    const report style_;
    slot_t slots_[kMaxSlots];
    int n_ = 0;  // under lock_
    std::atomic<int> count_{0};
    uint32_t next_id_ = 1;
    int wake_fd_ = -1;  // eventfd, made by the first watch
    // The broadcasting thread's own: never touched by the server thread.
    bool held_ = false;
    std::unique_ptr<uint8_t[]> gathered_;  // kGatherMax bytes, from the first hold that gathers
    size_t gathered_n_ = 0;
    csync lock_{""};
};
