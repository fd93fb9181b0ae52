// cRingBuffer: a fixed-capacity ring that never allocates after
// construction. A push never fails: pushing into a full ring overwrites the
// oldest element (counted), so a stuck consumer costs old data, never
// memory or a producer blocked for good.
//
// A synchronized ring guards every operation with its csync, and one
// condition serves both directions: a consumer waits for elements on an
// empty ring, a producer of a run may wait a bounded time for room on a
// full one. The ring cannot be empty and full at once, so at most one side
// waits, and each side signals only when the other one is waiting: a
// hand-over between busy threads costs no wake-up at all.
// An unsynchronized one is for a single thread and never waits.
#pragma once

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "foundation/csync.h"

template <typename T, int N>
class cRingBuffer {
    static_assert(N > 0, "ring capacity");

public:
    explicit cRingBuffer(bool is_synchronized = false, const char* lock_name = "")
        : synchronized(is_synchronized ? 1 : 0), lock(is_synchronized ? new csync(lock_name) : nullptr) {}

    ~cRingBuffer() {
        delete lock;
        lock = nullptr;
        read = write = capacity = count = 0;
    }

    cRingBuffer(const cRingBuffer&) = delete;
    cRingBuffer& operator=(const cRingBuffer&) = delete;

    // One element; a full ring loses its oldest at once.
    void push(const T& element) {
        guard g(*this);
        put(element);
        wake_consumer();
    }

    // Pushes items[0..n) in order under one lock and wakes a waiting
    // consumer once. When the ring is full, first waits for room: up to
    // room_wait_ms for the whole run, less once *running clears (when
    // given). After that wait the rest of the run overwrites the oldest
    // elements, counted. Returns the number of elements overwritten.
    int push_run(const T* items, int n, int room_wait_ms, const std::atomic<uint8_t>* running = nullptr) {
        guard g(*this);
        const uint64_t lost_before = overwritten;
        bool may_wait = lock != nullptr && room_wait_ms > 0;
        struct timespec deadline = {0, 0};
        bool have_deadline = false;
        for (int i = 0; i < n; ++i) {
            if (count == capacity && may_wait) {
                if (!have_deadline) {
                    deadline = deadline_after_ms(room_wait_ms);
                    have_deadline = true;
                }
                // What is pushed so far is the consumer's to take first.
                wake_consumer();
                const uint32_t generation = wake_generation_;
                ++producers_waiting_;
                while (count == capacity && (running == nullptr || running->load() != 0) &&
                       generation == wake_generation_) {
                    if (!lock->wait_until(deadline) && count == capacity) break;
                }
                --producers_waiting_;
                // Once the wait has run out, this run waits no more.
                if (count == capacity) may_wait = false;
            }
            put(items[i]);
        }
        wake_consumer();
        return static_cast<int>(overwritten - lost_before);
    }

    // Takes the oldest element into *out: 1, or 0 when the ring stays empty.
    // A synchronized ring waits up to timeout_s seconds for a push first.
    int get(T* out, int timeout_s) { return get_many(out, 1, timeout_s); }

    // Takes up to max of the oldest elements into out[], in order, under one
    // lock: their number. Waits like get() while the ring is empty.
    int get_many(T* out, int max, int timeout_s) {
        guard g(*this);
        if (count == 0 && timeout_s > 0 && lock) wait_for_push(timeout_s);
        // At most two stretches: up to the end of the storage, then from
        // its start.
        int n = 0;
        while (n < max && count > 0) {
            int stretch = N - read;
            if (stretch > count) stretch = count;
            if (stretch > max - n) stretch = max - n;
            std::copy(data + read, data + read + stretch, out + n);
            n += stretch;
            count -= stretch;
            read += stretch;
            if (read == N) read = 0;
        }
        if (n > 0) wake_producer();
        return n;
    }

    // Drops the oldest element: 1, or 0 when empty.
    int skip() {
        guard g(*this);
        if (count == 0) return 0;
        read = next(read);
        --count;
        wake_producer();
        return 1;
    }

    // Elements held, read under the lock of a synchronized ring.
    int size() {
        guard g(*this);
        return count;
    }

    // Elements lost to pushes into the full ring since it was built.
    uint64_t overwrites() {
        guard g(*this);
        return overwritten;
    }

    // Ends the waits in progress (shutdown): a waiting consumer returns
    // with what the ring holds, a producer stops waiting for room.
    void wake_waiters() {
        guard g(*this);
        ++wake_generation_;
        if (lock) lock->broadcast();
    }

    T data[N] = {};
    int read = 0;
    int write = 0;
    int capacity = N;
    int count = 0;
    uint8_t synchronized;
    csync* lock;
    uint64_t overwritten = 0;

private:
    struct guard {
        explicit guard(cRingBuffer& r) : l(r.lock) {
            if (l) l->lock();
        }
        ~guard() {
            if (l) l->unlock();
        }
        csync* l;
    };

    // With the lock held.
    void put(const T& element) {
        data[write] = element;
        if (count < capacity) {
            ++count;
        } else {
            if (write == read) read = next(read);
            ++overwritten;
        }
        write = next(write);
    }
    void wake_consumer() {
        if (consumers_waiting_ > 0) lock->signal();
    }
    void wake_producer() {
        if (producers_waiting_ > 0) lock->signal();
    }

    static struct timespec deadline_after_ms(int64_t ms) {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        t.tv_sec += static_cast<time_t>(ms / 1000);
        t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (t.tv_nsec >= 1000000000L) {
            t.tv_nsec -= 1000000000L;
            ++t.tv_sec;
        }
        return t;
    }

    // With the lock held: waits until a push, timeout_s seconds or a
    // wake_waiters().
    void wait_for_push(int timeout_s) {
        const struct timespec deadline = deadline_after_ms(static_cast<int64_t>(timeout_s) * 1000);
        const uint32_t generation = wake_generation_;
        ++consumers_waiting_;
        while (count == 0 && generation == wake_generation_) {
            if (!lock->wait_until(deadline) && count == 0) break;
        }
        --consumers_waiting_;
    }

    static int next(int i) { return i + 1 == N ? 0 : i + 1; }

    // Threads inside a wait on the condition, by side; under the lock.
    int consumers_waiting_ = 0;
    int producers_waiting_ = 0;
    uint32_t wake_generation_ = 0;
};
