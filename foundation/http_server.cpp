#include "foundation/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/bounded_io.h"
#include "foundation/http_conn.h"
#include "foundation/util.h"

// Closing a socket with unread input resets the connection, and a reset
// throws away whatever of the last reply has not left yet: a client that
// pipelined more requests than are answered would lose an answered one.
// So the reply's end is marked first and what has arrived is read away
// (never waiting for more); a request still unanswered then meets a
// plain close, which tells an HTTP client to send it again.
void http_end_connection(int fd) {
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    ::close(fd);
}

namespace {

// Sends all `len` bytes unless the socket fails, a wait for room passes
// the socket's own send time-out, or the monotonic clock passes `deadline`
// (ms): the bytes sent, or -1 when nothing was.
int send_until(int sock, const char* data, size_t len, int64_t deadline) {
    struct timeval tv = {0, 0};
    socklen_t tvlen = sizeof tv;
    ::getsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, &tvlen);
    const int64_t per_wait = tv.tv_sec > 0 || tv.tv_usec > 0
                                 ? static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000
                                 : INT64_MAX;
    size_t off = 0;
    while (off < len) {
        ssize_t n = ::send(sock, data + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        const int64_t left = deadline - steady_ms();
        if (left <= 0) break;
        struct pollfd p = {sock, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min(left, per_wait)));
        if (r == 0) break;  // no room within one wait: the reader stalled
        if (r < 0 && errno != EINTR) break;
    }
    return off > 0 ? static_cast<int>(off) : -1;
}

// The head of a content reply; with a deadline, sent before it.
int send_content_head(int sock, const char* name, size_t len, bool keep_alive, int64_t deadline = INT64_MAX) {
    char head[512];
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %u\r\nConnection: %s\r\n"
                          "Cache-Control: no-store, no-cache, must-revalidate, post-check=0, pre-check=0\r\n"
                          "Expires:Mon, 26 Jul 1997 05:00:00 GMT\r\nPragma:no-cache\r\n%s\r\n",
                          http_mime_type(name), static_cast<unsigned>(len), keep_alive ? "keep-alive" : "close",
                          http_page_guard_lines(http_mime_type(name)));
    if (n < 0 || static_cast<size_t>(n) >= sizeof head) return -1;
    if (deadline == INT64_MAX) return http_send_all(sock, head, static_cast<size_t>(n));
    return send_until(sock, head, static_cast<size_t>(n), deadline) == n ? n : -1;
}

// Where a file of the document root lies once every link on its way is
// followed: inside the root (as the root itself resolves), outside it, or
// nowhere. A link may point anywhere inside the root, never out of it. A
// path that does not resolve is judged by the part of it that does, so a
// name behind a link out of the root is refused whether or not it exists
// there: the answer tells nothing of the files outside.
enum class placement { inside, outside, missing };

placement locate(const char* root, const std::string& name, std::string* resolved) {
    char* r = ::realpath(root[0] ? root : ".", nullptr);
    if (r == nullptr) return placement::missing;
    const std::string base(r);
    std::free(r);
    auto within = [&](const std::string& p) {
        return base == "/" || p == base || (p.compare(0, base.size(), base) == 0 && p[base.size()] == '/');
    };
    std::string path = root[0] ? std::string(root) + "/" + name : name;
    for (bool whole = true;; whole = false) {
        char* f = ::realpath(path.c_str(), nullptr);
        if (f != nullptr) {
            const std::string full(f);
            std::free(f);
            if (!within(full)) return placement::outside;
            if (!whole) return placement::missing;
            *resolved = full;
            return placement::inside;
        }
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return placement::missing;
        path.resize(slash);
    }
}

// Opens the file that `seen` describes, for reading: without following a
// link, without waiting (a pipe put there since), and only when it is
// still that regular file. -1 otherwise.
int open_checked(const std::string& path, const struct stat& seen) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly `size` bytes: a file that shrank since stat is a failure.
bool read_exactly(int fd, char* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

cHTTPServer::cHTTPServer() = default;
cHTTPServer::~cHTTPServer() {
    clear_content();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

cHTTPServer& http_server() {
    static cHTTPServer* server = new cHTTPServer();
    return *server;
}

void cHTTPServer::log(bool error, const char* fmt, ...) {
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    std::fprintf(error ? stderr : stdout, "%s%s", config_.log_prefix ? config_.log_prefix : "", msg);
}

int cHTTPServer::configure(const httpd_config_t& config) {
    config_ = config;
    return 0;
}

int cHTTPServer::start(int workers) {
    if (!workers_.empty()) return -1;
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        log(true, "[e]Could not create main httpd thread: %d\n", errno);
        return -1;
    }
    workers_.assign(static_cast<size_t>(workers < 0 ? 0 : workers), pthread_t{});
    running_ = 1;
    int rc = pthread_create(&listener_, nullptr, server_master_thread, this);
    if (rc != 0) {
        log(true, "[e]Could not create main httpd thread: %d\n", rc);
        running_ = 0;
        return -1;
    }
    listener_started_ = true;
    for (int i = 0; i < workers; ++i) {
        workers_lock_.lock();
        ++live_workers_;
        workers_lock_.unlock();
        rc = pthread_create(&workers_[static_cast<size_t>(i)], nullptr, client_handler_thread, this);
        if (rc != 0) {
            worker_exited();
            log(true, "[e]Could not create http server thread %d/%d: %d\n", i + 1, workers, rc);
            running_ = 0;
            queue_.wake(workers);
            wake_listener();
            pthread_join(listener_, nullptr);
            listener_started_ = false;
            return -1;
        }
    }
    return workers;
}

void cHTTPServer::worker_exited() {
    workers_lock_.lock();
    --live_workers_;
    workers_lock_.signal();
    workers_lock_.unlock();
}

void cHTTPServer::wake_listener() {
    const uint64_t one = 1;
    // A full counter already means "wake up": nothing is lost when this fails.
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;
}

bool cHTTPServer::begin_serving(int fd) {
    csync_guard g(workers_lock_);
    if (!running_) return false;
    serving_.push_back(fd);
    return true;
}

void cHTTPServer::end_serving(int fd) {
    csync_guard g(workers_lock_);
    serving_.erase(std::find(serving_.begin(), serving_.end(), fd));
}

void cHTTPServer::return_connection(http_conn* c) {
    {
        // Tested under the lock that the stop clears the flag with: a
        // connection handed back is either seen by the listener's last
        // sweep or closed here, never left behind.
        csync_guard g(workers_lock_);
        if (running_) {
            returned_.push_back(c);
            c = nullptr;
        }
    }
    if (c == nullptr) {
        wake_listener();
        return;
    }
    http_end_connection(c->fd);
    delete c;
}

int cHTTPServer::stop() {
    if (!running_) return -1;
    {
        // A slow client never holds up a stop: every read and send on a
        // connection being served ends at once. The sockets stay open (a
        // worker closes its own after it left the list), so no descriptor
        // number reused meanwhile is touched.
        csync_guard g(workers_lock_);
        running_ = 0;
        for (int fd : serving_) ::shutdown(fd, SHUT_RDWR);
    }
    // Workers test the flag under the queue's lock before they wait, so
    // this wake-up reaches every one of them.
    queue_.wake(static_cast<int>(workers_.size()));
    wake_listener();
    if (listener_started_) pthread_join(listener_, nullptr);
    listener_started_ = false;
    // A worker finishes the request it holds.
    int64_t limit = steady_ms() + timing_.reply_deadline_ms + timing_.socket_timeout_s * 1000LL +
                    timing_.queue_wait_s * 1000LL + 1000;
    workers_lock_.lock();
    while (live_workers_ > 0 && steady_ms() < limit) workers_lock_.wait(1);
    workers_lock_.unlock();
    // A connection queued just before the stop is closed, not leaked.
    cfifomsg* m = nullptr;
    while (queue_.pop(&m, 0)) {
        http_end_connection(static_cast<cfifofd*>(m)->fd);
        delete m;
    }
    workers_.clear();
    listener_ = pthread_t{};
    bound_port_ = 0;
    return 0;
}

void cHTTPServer::set_content(const char* name, const char* data, int length) {
    if (length == -1) length = static_cast<int>(std::strlen(data));
    if (length < 0) return;
    content_lock_.lock();
    auto it = store_.find(name);
    if (it == store_.end()) {
        std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
        if (!buf) {
            content_lock_.unlock();
            return;
        }
        http_content_t& e = store_[name];
        e.capacity = length;
        e.data = std::move(buf);
        it = store_.find(name);
    } else if (length > it->second.capacity) {
        std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
        if (!buf) {
            store_.erase(it);
            content_lock_.unlock();
            return;
        }
        it->second.data = std::move(buf);
        it->second.capacity = length;
    }
    http_content_t& e = it->second;
    std::memcpy(e.data.get(), data, static_cast<size_t>(length));
    e.data[static_cast<size_t>(length)] = '\0';
    e.size = length;
    content_lock_.unlock();
}

void cHTTPServer::clear_content() {
    content_lock_.lock();
    store_.clear();
    disk_names_.clear();
    disk_bytes_ = 0;
    content_lock_.unlock();
}

bool cHTTPServer::content(const std::string& name, std::string* out, int* hits) {
    csync_guard g(content_lock_);
    auto it = store_.find(name);
    if (it == store_.end()) return false;
    out->assign(it->second.data.get(), static_cast<size_t>(it->second.size));
    if (hits) *hits = it->second.hits;
    return true;
}

int cHTTPServer::dispatch(int sock, const char* path, const char* query, const char* headers, const char* host) {
    char buf[kHttpQueryMax];
    char* params[kHttpMaxParams + 1] = {nullptr};
    int count = 0;
    if (query) {
        count = http_split_query(query, buf, params);
        if (count < 0) {
            http_reply_bad_request(sock);
            return -1;
        }
    }
    if (std::strcmp(path, "/json2") == 0) {
        http_reply_text(sock, path, -1);
        return -1;
    }
    if (config_.handler) return config_.handler(sock, path, params, count, headers, host);
    return 0;
}

void cHTTPServer::serve_from_disk(int sock, const std::string& name, bool keep_alive, bool log_file) {
    std::string path = name;
    if (!log_file) {
        const placement where = locate(config_.document_root, name, &path);
        if (where != placement::inside) {
            where == placement::outside ? http_reply_forbidden(sock) : http_reply_not_found(sock);
            return;
        }
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        http_reply_not_found(sock);
        return;
    }
    // A log file is served as itself, never through a link that could name
    // any file at all; and only regular files are read (a pipe or a device
    // would hold the worker or never end).
    if (!S_ISREG(st.st_mode)) {
        http_reply_forbidden(sock);
        return;
    }
    // Each send must progress within the socket's time-out, and the whole
    // reply must leave within this: a reader slow enough to keep every send
    // just alive would otherwise hold the worker for as long as it likes.
    const int64_t deadline = steady_ms() + timing_.reply_deadline_ms;
    size_t size = static_cast<size_t>(st.st_size);
    if (size == 0) {
        send_content_head(sock, name.c_str(), 0, keep_alive, deadline);
        return;
    }
    int fd = open_checked(path, st);
    if (fd < 0) {
        http_reply_forbidden(sock);
        return;
    }
    if (send_content_head(sock, name.c_str(), size, keep_alive, deadline) > 0) {
        std::vector<char> chunk(std::min(size, kHttpFileMax));
        size_t sent = 0;
        while (sent < size) {
            ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), size - sent));
            if (n < 0 && errno == EINTR) continue;
            // End of file ends the reply too: a file that shrank must not
            // keep the worker reading for ever.
            if (n <= 0) break;
            if (send_until(sock, chunk.data(), static_cast<size_t>(n), deadline) != n) break;
            sent += static_cast<size_t>(n);
        }
    }
    ::close(fd);
}

http_content_t* cHTTPServer::find_or_read(int sock, const std::string& name, std::vector<char>& buffer,
                                          bool* served_uncached) {
    *served_uncached = false;
    auto it = store_.find(name);
    if (it != store_.end()) return &it->second;
    if (!config_.serve_files) {
        content_lock_.unlock();
        http_reply_forbidden(sock);
        return nullptr;
    }
    std::string disk;
    const placement where = locate(config_.document_root, name, &disk);
    struct stat st;
    if (where == placement::outside) {
        content_lock_.unlock();
        http_reply_forbidden(sock);
        return nullptr;
    }
    if (where == placement::missing || ::stat(disk.c_str(), &st) != 0) {
        content_lock_.unlock();
        http_reply_not_found(sock);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode) || st.st_size == 0 || st.st_size > static_cast<off_t>(kHttpFileMax)) {
        content_lock_.unlock();
        http_reply_server_error(sock);
        return nullptr;
    }
    // Another name of a file already kept (a link) is served from its entry.
    const std::pair<uint64_t, uint64_t> identity(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    auto known = disk_names_.find(identity);
    if (known != disk_names_.end()) {
        auto e = store_.find(known->second);
        if (e != store_.end()) return &e->second;
        disk_names_.erase(known);
    }
    size_t size = static_cast<size_t>(st.st_size);
    std::unique_ptr<char[]> data(new (std::nothrow) char[size + 1]);
    if (!data) {
        std::fprintf(stderr, "[e]Out of memory, malloc failed when trying to allocate %lu bytes\n",
                     static_cast<unsigned long>(size));
        content_lock_.unlock();
        http_reply_server_error(sock);
        return nullptr;
    }
    int fd = open_checked(disk, st);
    if (fd < 0) {
        content_lock_.unlock();
        http_reply_forbidden(sock);
        return nullptr;
    }
    bool ok = read_exactly(fd, data.get(), size);
    ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "[e]Could not read file: %s\n", util::printable_text(disk).c_str());
        content_lock_.unlock();
        http_reply_server_error(sock);
        return nullptr;
    }
    data[size] = '\0';
    if (size > disk_store_max_ - std::min(disk_bytes_, disk_store_max_)) {
        content_lock_.unlock();
        buffer.assign(data.get(), data.get() + size);
        *served_uncached = true;
        return nullptr;
    }
    http_content_t& e = store_[name];
    e.mtime = static_cast<int>(st.st_mtime);
    e.size = static_cast<int>(size);
    e.capacity = static_cast<int>(size);
    e.hits = 0;
    e.data = std::move(data);
    disk_bytes_ += size;
    disk_names_[identity] = name;
    return &e;
}

void cHTTPServer::serve_content(int sock, const char* path, const char*, bool keep_alive,
                                std::vector<char>& buffer) {
    if (!http_path_allowed(path)) {
        http_reply_forbidden(sock);
        return;
    }
    std::string name = std::strcmp(path, "/") == 0 ? std::string("index.html") : std::string(path + 1);
    if (http_log_request(path)) {
        // Only the working directory's own log files, by plain name.
        if (name.find('/') != std::string::npos)
            http_reply_forbidden(sock);
        else
            serve_from_disk(sock, name, keep_alive, true);
        return;
    }
    if (!config_.use_store) {
        serve_from_disk(sock, name, keep_alive, false);
        return;
    }

    content_lock_.lock();
    bool uncached = false;
    http_content_t* e = find_or_read(sock, name, buffer, &uncached);
    if (e == nullptr && !uncached) return;  // answered, lock released
    if (e != nullptr) {
        e->hits += 1;
        buffer.assign(e->data.get(), e->data.get() + e->size);
        content_lock_.unlock();
    }

    if (send_content_head(sock, name.c_str(), buffer.size(), keep_alive) > 0 && !buffer.empty())
        http_send_all(sock, buffer.data(), buffer.size());
}

bool cHTTPServer::serve_request(http_conn& c, std::vector<char>& response) {
    const int fd = c.fd;
    switch (c.request.state()) {
        case http_intake::ready:
            break;
        case http_intake::not_implemented:
            http_reply_not_implemented(fd);
            return false;
        case http_intake::too_large:
            http_reply_too_large(fd);
            return false;
        case http_intake::bad_request:
            http_reply_bad_request(fd);
            return false;
        case http_intake::need_more:
        case http_intake::drop:
            return false;
    }
    http_request_t rq;
    if (!c.request.prepare(&rq)) {
        http_reply_bad_request(fd);
        return false;
    }
    ++c.served;
    if (rq.last) ::shutdown(fd, SHUT_RD);
    if (dispatch(fd, rq.path, rq.query, rq.headers, rq.has_host ? rq.host.c_str() : nullptr) != 0) return false;
    serve_content(fd, rq.path, rq.query, !rq.last, response);
    return !rq.last && c.served < 2;
}

void* client_handler_thread(void* arg) {
    auto* s = static_cast<cHTTPServer*>(arg);
    util::set_thread_name("client_handler_thread");
    pthread_detach(pthread_self());
    std::vector<char> response;
    response.reserve(kHttpFileMax);
    while (s->running_) {
        cfifomsg* m = nullptr;
        if (!s->queue_.pop(&m, s->timing_.queue_wait_s, &s->running_)) continue;
        // The slot is free: the listener may queue the next request.
        s->wake_listener();
        auto* c = static_cast<http_conn*>(m);
        if (!s->begin_serving(c->fd)) {
            http_end_connection(c->fd);
            delete c;
            continue;
        }
        const bool more = s->serve_request(*c, response);
        s->end_serving(c->fd);
        if (more) {
            s->return_connection(c);
        } else {
            http_end_connection(c->fd);
            delete c;
        }
    }
    s->log(false, "[d]Client handler thread terminated\n");
    s->worker_exited();
    return nullptr;
}
