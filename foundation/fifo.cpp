/*
 * A bounded priority queue stored as a binary heap in a vector, ordered by before(). push sifts a
 * new pointer up and take_top sifts the last one down from the root. A thread-safe queue guards
 * every step with its csync, and push signals it so a consumer blocked in pop wakes.
 */
#include "foundation/fifo.h"

#include <utility>

cfifo::cfifo(bool thread_safe, int capacity) : thread_safe_(thread_safe ? 1 : 0), capacity_(capacity) {
    if (thread_safe_) lock_ = new csync("");
}

cfifo::~cfifo() {
    clear();
    delete lock_;
}

void cfifo::lock() {
    if (lock_) lock_->lock();
}

void cfifo::unlock() {
    if (lock_) lock_->unlock();
}

bool cfifo::before(const cfifomsg* a, const cfifomsg* b) {
    if (a->priority != b->priority) return a->priority > b->priority;
    return a->sequence < b->sequence;
}

int cfifo::push(cfifomsg* msg) {
    lock();
    // The comparison is unsigned, so a negative capacity such as -1 becomes 4294967295 and the
    // queue is in effect unbounded.
    if (static_cast<unsigned>(count_) >= static_cast<unsigned>(capacity_)) {
        unlock();
        return 0;
    }
    msg->sequence = ++sequence_counter_;
    heap_.push_back(msg);
    size_t i = heap_.size() - 1;
    // Sift-up example: heap priorities [5,3], push 7 at index 2. Its parent is (2-1)/2 = 0, 7
    // comes before 5, so they swap.
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!before(heap_[i], heap_[parent])) break;
        std::swap(heap_[i], heap_[parent]);
        i = parent;
    }
    ++count_;
    if (lock_) lock_->signal();
    unlock();
    return 1;
}

cfifomsg* cfifo::take_top() {
    cfifomsg* top = heap_.front();
    // Precondition: the heap is non-empty and the lock, if any, is held.
    heap_.front() = heap_.back();
    heap_.pop_back();
    size_t i = 0, n = heap_.size();
    for (;;) {
        size_t l = 2 * i + 1, r = l + 1, best = i;
        if (l < n && before(heap_[l], heap_[best])) best = l;
        if (r < n && before(heap_[r], heap_[best])) best = r;
        if (best == i) break;
        std::swap(heap_[i], heap_[best]);
        i = best;
    }
    --count_;
    return top;
}

int cfifo::pop(cfifomsg** out, int timeout, const std::atomic<uint8_t>* keep_waiting) {
    lock();
    if (heap_.empty()) {
        // A queue without a lock never waits, since nothing could signal it.
        if (!lock_ || timeout == 0 || (keep_waiting && !keep_waiting->load())) {
            unlock();
            return 0;
        }
        // There is only one wait. On a spurious wake-up, or if another consumer took the message
        // first, the re-check below returns 0.
        lock_->wait(timeout);
        if (heap_.empty()) {
            unlock();
            return 0;
        }
    }
    *out = take_top();
    unlock();
    return 1;
}

void cfifo::clear() {
    lock();
    while (!heap_.empty()) {
        cfifomsg* m = take_top();
        // Unmarked messages leave the queue but are not deleted, so they stay with their producer.
        if (m && m->delete_on_clear) delete m;
    }
    count_ = 0;
    unlock();
}

int cfifo::size() {
    lock();
    int n = static_cast<int>(heap_.size());
    unlock();
    return n;
}

void cfifo::wake(int waiters) {
    if (!lock_) return;
    lock_->lock();
    for (int i = 0; i < waiters; ++i) lock_->signal();
    lock_->unlock();
}
