// The web UI's listener: it accepts connections and reads their requests,
// every connection at once through one poll, and queues only whole
// requests for the workers. A worker thus never waits for a client to send
// its request, and a client that trickles one holds nothing but its place
// among the connections being read; at the bound of those, the connection
// read longest gives way to the newcomer, so a client that sends its
// request at once is always served, however many others trickle theirs.
// Each request (head and body) must arrive within the request deadline,
// and no connection stays silent longer than the socket time-out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "foundation/bounded_io.h"
#include "foundation/http_conn.h"
#include "foundation/http_server.h"
#include "foundation/util.h"

namespace {

int64_t request_deadline(const http_conn& c, const httpd_timing_t& t) {
    return std::min<int64_t>(c.begun_ms + t.request_deadline_ms, c.last_ms + t.socket_timeout_s * 1000LL);
}

void drop(http_conn* c) {
    http_end_connection(c->fd);
    delete c;
}

// Accepts at most this many connections per pass, so that a flood of them
// never keeps the others' requests from being read.
constexpr int kAcceptsPerPass = 16;

}  // namespace

void cHTTPServer::accept_connections(int listen_fd, std::vector<http_conn*>& reading, size_t waiting) {
    const bool quiet = config_.quiet != 0;
    for (int i = 0; i < kAcceptsPerPass; ++i) {
        // Whole requests waiting for a worker are never given up.
        if (reading.empty() && waiting >= connections_max_) return;
        struct sockaddr_in peer;
        socklen_t plen = sizeof peer;
        int fd = ::accept4(listen_fd, reinterpret_cast<struct sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK && !quiet)
                log(true, "[e]accept function failed, errno: %d\n", errno);
            return;
        }
        if (!quiet) {
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            log(false, "[i]new connection accepted from %s:%d\n", text, ntohs(peer.sin_port));
        }
        struct timeval tv = {static_cast<time_t>(timing_.socket_timeout_s), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (reading.size() + waiting >= connections_max_) {
            auto oldest = std::min_element(reading.begin(), reading.end(), [](const http_conn* a, const http_conn* b) {
                return a->begun_ms < b->begun_ms;
            });
            drop(*oldest);
            reading.erase(oldest);
        }
        auto* c = new http_conn(fd);
        c->begun_ms = c->last_ms = steady_ms();
        reading.push_back(c);
    }
}

void cHTTPServer::read_connections(int listen_fd) {
    const bool quiet = config_.quiet != 0;
    std::vector<http_conn*> reading;  // requests arriving, in the order they began
    std::vector<http_conn*> still;
    std::vector<http_conn*> returned;
    std::deque<http_conn*> ready;  // whole requests waiting for a worker
    std::vector<struct pollfd> polls;
    // Body bytes of every connection are received here and forgotten.
    std::vector<char> discard(16384);
    auto file = [&](http_conn* c, http_intake st, std::vector<http_conn*>& read_on) {
        if (st == http_intake::need_more)
            read_on.push_back(c);
        else if (st == http_intake::drop)
            drop(c);
        else
            ready.push_back(c);  // answered by a worker, an error reply included
    };
    for (;;) {
        const int64_t now = steady_ms();
        polls.clear();
        polls.push_back({wake_fd_, POLLIN, 0});
        const bool can_accept = !reading.empty() || ready.size() < connections_max_;
        polls.push_back({listen_fd, static_cast<short>(can_accept ? POLLIN : 0), 0});
        int64_t wait = timing_.listen_poll_ms;
        for (http_conn* c : reading) {
            polls.push_back({c->fd, POLLIN, 0});
            wait = std::min(wait, request_deadline(*c, timing_) - now);
        }
        const int r = ::poll(polls.data(), polls.size(), static_cast<int>(std::max<int64_t>(wait, 0)));
        if (!running_) break;
        if (r < 0 && errno != EINTR) {
            if (!quiet) log(true, "[e]select function failed, errno: %d\n", errno);
            break;
        }
        const int64_t then = steady_ms();
        still.clear();
        for (size_t i = 0; i < reading.size(); ++i) {
            http_conn* c = reading[i];
            if (r > 0 && polls[i + 2].revents != 0) {
                size_t room = 0;
                char* at = c->request.space(&room);
                if (at == nullptr) {
                    at = discard.data();
                    room = std::min(room, discard.size());
                }
                const ssize_t n = ::recv(c->fd, at, room, MSG_DONTWAIT);
                if (n > 0) {
                    c->last_ms = then;
                    file(c, c->request.received(static_cast<size_t>(n)), still);
                    continue;
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    drop(c);
                    continue;
                }
            }
            if (then >= request_deadline(*c, timing_)) {
                drop(c);  // too slow: dropped without a reply
                continue;
            }
            still.push_back(c);
        }
        reading.swap(still);
        if (r > 0 && polls[0].revents != 0) {
            uint64_t count;
            ssize_t n = ::read(wake_fd_, &count, sizeof count);
            (void)n;
            {
                csync_guard g(workers_lock_);
                returned.swap(returned_);
            }
            for (http_conn* c : returned) {
                c->begun_ms = c->last_ms = then;
                file(c, c->request.next_request(), reading);
            }
            returned.clear();
        }
        if (r > 0 && polls[1].revents != 0) accept_connections(listen_fd, reading, ready.size());
        // Counted before a request leaves: its answer must not come first.
        reading_count_ = reading.size();
        // The queue holds one: a worker taking it wakes this loop for the next.
        while (!ready.empty() && queue_.push(ready.front())) ready.pop_front();
    }
    for (http_conn* c : reading) drop(c);
    for (http_conn* c : ready) drop(c);
    reading_count_ = 0;
    csync_guard g(workers_lock_);
    for (http_conn* c : returned_) drop(c);
    returned_.clear();
}

void* server_master_thread(void* arg) {
    auto* s = static_cast<cHTTPServer*>(arg);
    util::set_thread_name("server_master_thread");
    const bool quiet = s->config_.quiet != 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (!quiet) s->log(true, "[e]socket function failed, errno: %d\n", errno);
        s->log(false, "[d]Master thread terminated\n");
        return nullptr;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s->config_.port);
    addr.sin_addr.s_addr = inet_addr(s->config_.bind_address);
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        s->log(true, "[e]bind function failed, errno: %d\n", errno);
        ::close(fd);
        s->log(false, "[d]Master thread terminated\n");
        return nullptr;
    }
    if (::listen(fd, 5) != 0 && !quiet) s->log(true, "[e]listen function failed, errno: %d\n", errno);
    // Accepting must never wait: every other connection is read by this thread.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    socklen_t alen = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &alen) == 0) s->bound_port_ = ntohs(addr.sin_port);
    s->log(false, "[i]Server started, listening on %s:%u\n", s->config_.bind_address,
           static_cast<unsigned>(s->config_.port));
    s->read_connections(fd);
    ::close(fd);
    s->log(false, "[d]Master thread terminated\n");
    return nullptr;
}
