// csync: the one synchronisation object of kestrad, a recursive mutex and a
// condition variable kept together. Failures of the thread calls are never
// returned: they are reported with perror and thrown as plain strings.
#pragma once

#include <pthread.h>
#include <time.h>

namespace libcommon_impl {

class csync_impl {
public:
    explicit csync_impl(const char* name);
    virtual ~csync_impl();
    csync_impl(const csync_impl&) = delete;
    csync_impl& operator=(const csync_impl&) = delete;

protected:
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    const char* name;  // not copied: the caller's text outlives the object
};

}  // namespace libcommon_impl

class csync : private libcommon_impl::csync_impl {
public:
    explicit csync(const char* name = "");
    ~csync() override;

    void lock();
    void unlock();
    // Waits with the lock held, at most `seconds`. True when woken (which
    // includes spurious wake-ups: callers re-test their condition), false
    // when the time ran out. Measured on the monotonic clock, so a step of
    // the wall clock neither stretches nor cuts it.
    bool wait(int seconds);
    // As wait(), until an absolute time of CLOCK_MONOTONIC: for waits
    // shorter than a second.
    bool wait_until(const struct timespec& deadline);
    void signal();
    // Wakes every waiter.
    void broadcast();

    const char* debug_name() const { return name; }
};

// Scoped lock for callers that hold a csync across early returns.
class csync_guard {
public:
    explicit csync_guard(csync& s) : s_(s) { s_.lock(); }
    ~csync_guard() { s_.unlock(); }
    csync_guard(const csync_guard&) = delete;
    csync_guard& operator=(const csync_guard&) = delete;

private:
    csync& s_;
};
