/*
 * Wraps one pthread mutex and one condition variable. The constructor makes the mutex recursive
 * and puts the condition variable on the monotonic clock. lock, unlock, wait, signal and broadcast
 * each forward to a single pthread call. Any nonzero result is printed with perror and thrown as a
 * string literal. The one exception is a timed wait running out, which wait_until returns as
 * false.
 */
#include "foundation/csync.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace libcommon_impl {

csync_impl::csync_impl(const char* n) : name(n) {
    std::memset(&cond, 0, sizeof cond);
    std::memset(&mutex, 0, sizeof mutex);

    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    const pthread_mutexattr_t* use = &attr;
    // If the recursive type cannot be set, the error is printed and the mutex is made with default
    // attributes instead of failing construction.
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc != 0) {
        errno = rc;
        perror("pthread_mutexattr_settype");
        use = nullptr;
    }
    rc = pthread_mutex_init(&mutex, use);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_mutex_init");
        throw "Could not initialize mutex";
    }

    pthread_condattr_t cattr;
    pthread_condattr_init(&cattr);
    // This clock has to match the CLOCK_MONOTONIC that wait() reads. Otherwise the absolute
    // deadline would be compared against the wall clock.
    pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
    rc = pthread_cond_init(&cond, &cattr);
    pthread_condattr_destroy(&cattr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_cond_init");
        // The destructor does not run when a constructor throws, so the mutex that was already
        // made is released here.
        pthread_mutex_destroy(&mutex);
        throw "Could not initialize conditional variable";
    }
}

csync_impl::~csync_impl() {
    pthread_cond_destroy(&cond);
    pthread_mutex_destroy(&mutex);
}

}  // namespace libcommon_impl

csync::csync(const char* n) : libcommon_impl::csync_impl(n) {}

csync::~csync() = default;

void csync::lock() {
    int rc = pthread_mutex_lock(&mutex);
    if (rc != 0) {
        errno = rc;
        perror("pthread_mutex_lock");
        throw "Mutex exception!";
    }
}

void csync::unlock() {
    int rc = pthread_mutex_unlock(&mutex);
    if (rc != 0) {
        errno = rc;
        perror("pthread_mutex_unlock");
        throw "Mutex exception!";
    }
}

bool csync::wait(int seconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Negative seconds clamp to zero, which puts the deadline at now. For example, wait(5) at
    // monotonic 100.2 s waits until 105.2 s.
    deadline.tv_sec += seconds < 0 ? 0 : seconds;
    return wait_until(deadline);
}

bool csync::wait_until(const struct timespec& deadline) {
    // The caller must hold the mutex. The call releases it while waiting and takes it again before
    // returning.
    int rc = pthread_cond_timedwait(&cond, &mutex, &deadline);
    if (rc == 0) return true;
    if (rc == ETIMEDOUT) return false;
    errno = rc;
    perror("pthread_cond_timedwait");
    throw "Unexpected conditional variable error";
}

void csync::signal() {
    int rc = pthread_cond_signal(&cond);
    if (rc != 0) {
        errno = rc;
        perror("pthread_cond_signal");
        throw "Conditional variable exception!";
    }
}

void csync::broadcast() {
    int rc = pthread_cond_broadcast(&cond);
    if (rc != 0) {
        errno = rc;
        perror("pthread_cond_broadcast");
        throw "Conditional variable exception!";
    }
}
