// cRingBuffer: a fixed-capacity ring that never allocates after
// construction. Pushing into a full ring overwrites the oldest element, so a
// slow consumer costs old data, never memory or a blocked producer.
// A synchronized ring guards every operation with its csync and signals the
// condition on each push; an unsynchronized one is for a single thread.
#pragma once

#include <chrono>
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

    void push(const T& element) {
        guard g(*this);
        data[write] = element;
        if (count < capacity) {
            ++count;
        } else {
            if (write == read) read = next(read);
            ++overwritten;
        }
        write = next(write);
        if (lock) lock->signal();
    }

    // Takes the oldest element into *out: 1, or 0 when the ring stays empty.
    // A synchronized ring waits up to timeout_s seconds for a push first.
    int get(T* out, int timeout_s) {
        guard g(*this);
        if (count == 0 && timeout_s > 0 && lock) wait_for_push(timeout_s);
        if (count == 0) return 0;
        *out = data[read];
        read = next(read);
        --count;
        return 1;
    }

    // Takes up to max of the oldest elements into out[], in order, under one
    // lock: their number. Waits like get() while the ring is empty.
    int get_many(T* out, int max, int timeout_s) {
        guard g(*this);
        if (count == 0 && timeout_s > 0 && lock) wait_for_push(timeout_s);
        int n = 0;
        while (n < max && count > 0) {
            out[n++] = data[read];
            read = next(read);
            --count;
        }
        return n;
    }

    // Drops the oldest element: 1, or 0 when empty.
    int skip() {
        guard g(*this);
        if (count == 0) return 0;
        read = next(read);
        --count;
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

    // With the lock held: waits until a push or timeout_s seconds.
    void wait_for_push(int timeout_s) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
        while (count == 0) {
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) break;
            // csync waits whole seconds: round up so an early wake-up
            // never turns into a busy loop.
            auto s = std::chrono::ceil<std::chrono::seconds>(left).count();
            if (!lock->wait(static_cast<int>(s)) && count == 0) break;
        }
    }

    static int next(int i) { return i + 1 == N ? 0 : i + 1; }
};
