#include "pipeline/client_list.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace {

client_list_timing_t g_timing;

int64_t system_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t now_ms() { return g_timing.clock_ms ? g_timing.clock_ms() : system_ms(); }

// As much as the socket takes now: the count (0 when it takes nothing), or
// -1 when the client has gone. MSG_DONTWAIT: the socket's own flags do not
// matter. MSG_NOSIGNAL: a vanished peer fails the send instead of raising
// SIGPIPE.
ssize_t send_some(int fd, const uint8_t* bytes, size_t length) {
    for (;;) {
        const ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return -1;
    }
}

}  // namespace

client_list_timing_t& client_list_timing() { return g_timing; }

cClientList::cClientList(const char* name, int max_clients, report style)
    : name_(name), max_(max_clients < kMaxSlots ? max_clients : kMaxSlots), style_(style) {}

cClientList::~cClientList() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

int cClientList::add(int fd) {
    csync_guard g(lock_);
    if (n_ >= max_) return -1;
    slot_t& s = slots_[n_];
    s.fd = fd;
    s.id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    s.waiting.clear();
    s.head = 0;
    s.since = 0;
    ++n_;
    count_.store(n_, std::memory_order_release);
    return n_;
}

bool cClientList::send_waiting(slot_t& s, int64_t now) {
    const ssize_t n = send_some(s.fd, s.waiting.data() + s.head, s.pending());
    if (n < 0) return false;
    if (n > 0) {
        s.head += static_cast<size_t>(n);
        s.since = now;
        if (s.pending() == 0) {
            s.waiting.clear();
            s.head = 0;
        }
    }
    return true;
}

bool cClientList::keep(slot_t& s, const uint8_t* bytes, size_t length, int64_t now) {
    if (s.pending() + length > g_timing.buffer_max || now - s.since >= g_timing.stall_ms) return false;
    if (s.head > 0 && s.head >= s.waiting.size() / 2) {
        s.waiting.erase(s.waiting.begin(), s.waiting.begin() + static_cast<std::ptrdiff_t>(s.head));
        s.head = 0;
    }
    s.waiting.insert(s.waiting.end(), bytes, bytes + length);
    return true;
}

void cClientList::broadcast(const void* bytes, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (held_)
        gather(p, length);
    else
        send_to_all(p, length);
}

void cClientList::gather(const uint8_t* bytes, size_t length) {
    // Nobody to send to: what was gathered would have reached nobody either.
    if (count() == 0) {
        gathered_n_ = 0;
        return;
    }
    if (length > kGatherMax - gathered_n_) {
        if (gathered_n_ > 0) send_to_all(gathered_.get(), gathered_n_);
        gathered_n_ = 0;
        if (length > kGatherMax) {
            send_to_all(bytes, length);
            return;
        }
    }
    if (!gathered_) gathered_.reset(new uint8_t[kGatherMax]);
    std::memcpy(gathered_.get() + gathered_n_, bytes, length);
    gathered_n_ += length;
}

void cClientList::release() {
    held_ = false;
    if (gathered_n_ == 0) return;
    send_to_all(gathered_.get(), gathered_n_);
    gathered_n_ = 0;
}

void cClientList::send_to_all(const uint8_t* p, size_t length) {
    csync_guard g(lock_);
    // The clock is read only once some client has bytes waiting.
    int64_t now = -1;
    int i = 0;
    while (i < n_) {
        slot_t& s = slots_[i];
        if (s.pending() > 0) {
            if (now < 0) now = now_ms();
            if (!send_waiting(s, now)) {
                drop(i, why::gone);
                continue;
            }
        }
        size_t sent = 0;
        if (s.pending() == 0) {
            const ssize_t n = send_some(s.fd, p, length);
            if (n < 0) {
                drop(i, why::gone);
                continue;
            }
            sent = static_cast<size_t>(n);
            if (sent == length) {
                ++i;
                continue;
            }
            if (now < 0) now = now_ms();
            s.since = now;
        }
        // The rest waits behind what already does, in order.
        const bool was_empty = s.pending() == 0;
        if (!keep(s, p + sent, length - sent, now)) {
            drop(i, why::slow);
            continue;
        }
        if (was_empty) wake();
        ++i;
    }
}

void cClientList::flush() {
    csync_guard g(lock_);
    const int64_t now = now_ms();
    send_all_waiting(now);
    drop_stalled(now);
}

void cClientList::send_all_waiting(int64_t now) {
    int i = 0;
    while (i < n_) {
        if (slots_[i].pending() > 0 && !send_waiting(slots_[i], now)) {
            drop(i, why::gone);
            continue;
        }
        ++i;
    }
}

// The server thread may be asleep in a poll that does not watch this
// client's output yet; without this its bytes would wait for the next
// broadcast, or be taken for a stall.
void cClientList::wake() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    // A full counter already wakes the thread; nothing else can fail here.
    ssize_t r;
    do {
        r = ::write(wake_fd_, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

void cClientList::watch(std::vector<struct pollfd>& fds, std::vector<uint32_t>& ids) {
    csync_guard g(lock_);
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ >= 0) {
        fds.push_back({wake_fd_, POLLIN, 0});
        ids.push_back(0);
    }
    for (int i = 0; i < n_; ++i) {
        const slot_t& s = slots_[i];
        short events = POLLIN | POLLRDHUP;
        if (s.pending() > 0) events = static_cast<short>(events | POLLOUT);
        fds.push_back({s.fd, events, 0});
        ids.push_back(s.id);
    }
}

int cClientList::find(int fd, uint32_t id) const {
    for (int i = 0; i < n_; ++i) {
        if (slots_[i].fd == fd && slots_[i].id == id) return i;
    }
    return -1;
}

void cClientList::service(const struct pollfd* fds, const uint32_t* ids, size_t n) {
    csync_guard g(lock_);
    const int64_t now = now_ms();
    for (size_t k = 0; k < n; ++k) {
        if (fds[k].revents == 0) continue;
        if (ids[k] == 0) {
            uint64_t count;
            while (::read(fds[k].fd, &count, sizeof count) < 0 && errno == EINTR) {
            }
            continue;
        }
        const int i = find(fds[k].fd, ids[k]);
        if (i < 0) continue;
        // The peer closed, or reset: nothing it would still read.
        if (fds[k].revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) {
            drop(i, why::gone);
            continue;
        }
        if (fds[k].revents & POLLIN) {
            // Clients have nothing to say here: what they send is discarded.
            char buf[4096];
            ssize_t r;
            do {
                r = ::recv(slots_[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            } while (r < 0 && errno == EINTR);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                drop(i, why::gone);
                continue;
            }
        }
    }
    // Every client with bytes waiting gets a try before any counts as
    // stalled, whether poll was watching its output or not.
    send_all_waiting(now);
    drop_stalled(now);
}

int cClientList::next_stall_ms() {
    csync_guard g(lock_);
    int64_t now = -1;
    int64_t soonest = -1;
    for (int i = 0; i < n_; ++i) {
        if (slots_[i].pending() == 0) continue;
        if (now < 0) now = now_ms();
        int64_t left = slots_[i].since + g_timing.stall_ms - now;
        if (left < 0) left = 0;
        if (soonest < 0 || left < soonest) soonest = left;
    }
    return static_cast<int>(soonest);
}

void cClientList::drop_stalled(int64_t now) {
    int i = 0;
    while (i < n_) {
        if (slots_[i].pending() > 0 && now - slots_[i].since >= g_timing.stall_ms) {
            drop(i, why::slow);
            continue;
        }
        ++i;
    }
}

void cClientList::drop(int index, why reason) {
    slot_t& s = slots_[index];
    if (reason == why::slow)
        std::printf("[%s][w]Client not keeping up, dropped with %lu bytes waiting\n", name_,
                    static_cast<unsigned long>(s.pending()));
    if (style_ == report::basestation)
        std::printf("[%s][i]Basestation connection terminated: %d\n", name_, s.fd);
    else
        std::printf("[%s][i]Client disconnected, %d left\n", name_, n_ - 1);
    ::close(s.fd);
    // The last client moves into the freed slot; the caller serves it next.
    if (index != n_ - 1) std::swap(s, slots_[n_ - 1]);
    slot_t& last = slots_[n_ - 1];
    last.fd = -1;
    last.id = 0;
    std::vector<uint8_t>().swap(last.waiting);
    last.head = 0;
    --n_;
    count_.store(n_, std::memory_order_release);
}

void cClientList::close_all() {
    csync_guard g(lock_);
    for (int i = 0; i < n_; ++i) {
        ::close(slots_[i].fd);
        slots_[i].fd = -1;
        std::vector<uint8_t>().swap(slots_[i].waiting);
        slots_[i].head = 0;
    }
    n_ = 0;
    count_.store(0, std::memory_order_release);
}

void cClientList::shutdown_all() {
    csync_guard g(lock_);
    for (int i = 0; i < n_; ++i) ::shutdown(slots_[i].fd, SHUT_RDWR);
}
