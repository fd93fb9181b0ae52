// cfifo: a bounded queue of messages ordered by priority, then by arrival.
// The queue holds pointers only: a message belongs to its producer until a
// consumer pops it, or until clear() deletes those marked delete_on_clear.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/csync.h"

class cfifomsg {
public:
    explicit cfifomsg(int prio = 0) : priority(prio) {}
    virtual ~cfifomsg() {}
    virtual const char* type_name() const { return "cfifomsg"; }
    void set_delete_on_clear() { delete_on_clear = 1; }

    uint8_t delete_on_clear = 0;
    int priority;           // higher leaves first
    uint64_t sequence = 0;  // stamped at push: equal priorities leave in push order
};

// One accepted socket handed from the HTTP listener to a worker. The queue
// never closes the descriptor.
class cfifofd : public cfifomsg {
public:
    explicit cfifofd(int descriptor, int prio = 0) : cfifomsg(prio), fd(descriptor) {}
    const char* type_name() const override { return "cfifofd"; }

    int fd;
};

class cfifo {
public:
    cfifo(bool thread_safe, int capacity);
    ~cfifo();
    cfifo(const cfifo&) = delete;
    cfifo& operator=(const cfifo&) = delete;

    // 1 queued, 0 full; never waits.
    int push(cfifomsg* msg);
    // 1 with the first message in `out`, 0 when none came within `timeout`
    // seconds (one wait, on the monotonic clock). With `keep_waiting`, a
    // thread-safe queue does not start the wait once the flag reads 0
    // (tested under the lock, so a wake() after clearing it is not lost).
    int pop(cfifomsg** out, int timeout, const std::atomic<uint8_t>* keep_waiting = nullptr);
    void clear();
    int size();
    bool empty() const { return heap_.empty(); }
    void lock();
    void unlock();
    // Wakes up to `waiters` consumers blocked in pop.
    void wake(int waiters);

private:
    static bool before(const cfifomsg* a, const cfifomsg* b);
    cfifomsg* take_top();

    uint8_t thread_safe_;
    int capacity_;
    csync* lock_ = nullptr;
    std::vector<cfifomsg*> heap_;
    int count_ = 0;
    uint64_t sequence_counter_ = 0;
};
