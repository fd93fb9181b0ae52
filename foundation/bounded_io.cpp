/*
 * Sends and polls on a socket under two shared limits: an io_bounds_t deadline on the monotonic
 * clock and an optional stop callback. bounded_send never blocks inside send; whenever the socket
 * is full it waits through bounded_poll. bounded_poll cuts long or unlimited waits into 100 ms
 * slices, so the stop is asked between them.
 */
#include "foundation/bounded_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace {
// How long a wait goes without asking the stop.
constexpr int kStopSliceMs = 100;
}  // namespace

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A negative span counts as zero, so the deadline is already expired on return.
void io_bounds_t::expire_in_ms(int64_t ms) { deadline_ms = steady_ms() + (ms < 0 ? 0 : ms); }

bool io_bounds_t::expired() const { return deadline_ms >= 0 && steady_ms() >= deadline_ms; }

// Example: with the deadline 500 ms away, wait_ms 200 gives 200 and wait_ms -1 gives 500. Once the
// deadline has passed it gives 0, and with no deadline wait_ms passes through unchanged.
int io_bounds_t::remaining_ms(int wait_ms) const {
    if (deadline_ms < 0) return wait_ms;
    int64_t left = deadline_ms - steady_ms();
    if (left < 0) left = 0;
    if (wait_ms >= 0 && left > wait_ms) left = wait_ms;
    return static_cast<int>(left);
}

int bounded_poll(int fd, short events, int wait_ms, const io_bounds_t& bounds) {
    // The caller's own end is fixed once, so neither slices nor retries after a signal lengthen
    // it: a 250 ms wait with a stop set polls 100, then 100, then the last 50 unsliced.
    const int64_t end = wait_ms < 0 ? -1 : steady_ms() + wait_ms;
    for (;;) {
        if (bounds.stopped() || bounds.expired()) return 0;
        int own = -1;
        if (end >= 0) {
            const int64_t l = end - steady_ms();
            own = l < 0 ? 0 : static_cast<int>(l);
        }
        int left = bounds.remaining_ms(own);
        const bool sliced = bounds.stop && (left < 0 || left > kStopSliceMs);
        if (sliced) left = kStopSliceMs;
        struct pollfd p = {fd, events, 0};
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r != 0 || !sliced) return r;
        // A slice ran out: the wait itself may have more to go.
        if (end >= 0 && steady_ms() >= end) return 0;
    }
}

bool bounded_send(int fd, const void* data, size_t length, int wait_ms, const io_bounds_t& bounds, size_t* sent) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    bool ok = true;
    while (done < length) {
        // A stop or an expired deadline ends the exchange even while the
        // peer still takes bytes.
        if (bounds.stopped() || bounds.expired()) {
            errno = ETIMEDOUT;
            ok = false;
            break;
        }
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and
        // MSG_DONTWAIT hands every wait for room to bounded_poll.
        const ssize_t n = ::send(fd, p + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            ok = false;
            break;
        }
        const int r = bounded_poll(fd, POLLOUT, wait_ms, bounds);
        if (r > 0) continue;
        if (r == 0) errno = ETIMEDOUT;
        ok = false;
        break;
    }
    if (sent != nullptr) *sent = done;
    return ok;
}
