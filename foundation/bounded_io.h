// Waits and sends on a socket whose peer may stall. Beside the caller's
// wait of the moment, every wait is held to an overall deadline that all
// the waits of one exchange share, and to a stop that is asked at least
// every 100 ms: a peer that trickles one byte at a time cannot stretch an
// exchange past its deadline, and a program that is stopping does not wait
// for any peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// The limits of one exchange.
struct io_bounds_t {
    int64_t deadline_ms = -1;    // steady_ms() at which every wait ends; -1: none
    std::function<bool()> stop;  // true: give up at once; empty: never

    // Deadline := ms milliseconds from now.
    void expire_in_ms(int64_t ms);
    bool expired() const;
    bool stopped() const { return stop && stop(); }
    // What is left of the deadline, at most `wait_ms` (-1: no wait of its
    // own): the milliseconds to wait, -1 for no limit.
    int remaining_ms(int wait_ms) const;
};

// Milliseconds of the monotonic clock.
int64_t steady_ms();

// poll for `events` on `fd`, at most wait_ms (-1: no limit of its own) and
// never past the bounds. A handled signal does not end it. >0 ready; 0 the
// wait or the deadline ran out, or the stop was asked (also before any
// wait: an expired or stopped exchange does not even look at the socket);
// <0 poll failed.
int bounded_poll(int fd, short events, int wait_ms, const io_bounds_t& bounds);

// Sends all `length` bytes without blocking in send itself: each wait for
// room lasts at most wait_ms (-1: no limit of its own) within the bounds.
// True when everything went; false with errno set (ETIMEDOUT when a wait
// ran out or the stop was asked). *sent gets the bytes that went out.
bool bounded_send(int fd, const void* data, size_t length, int wait_ms, const io_bounds_t& bounds, size_t* sent);
