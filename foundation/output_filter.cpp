// The filter thread reads the pipe without stdio so that it knows exactly
// what it has taken: a drain (before exit or re-execution) can then wait
// until the last line printed has reached the log, instead of losing what
// was still in the pipe.
#include "foundation/output_filter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "foundation/util.h"

namespace {

// The log writer's settings: one set for the process. Never destroyed, as
// the filter thread may run until the process ends.
struct log_writer_t {
    std::atomic<bool> running{true};
    std::atomic<bool> echo{true};
    std::atomic<bool> show_ms{false};
    std::atomic<bool> log_to_file{false};
    int log_mode = 0;
    FILE* log_file = nullptr;
    std::string log_base;
};

log_writer_t& writer() {
    static log_writer_t* w = new log_writer_t;
    return *w;
}

// The capture's own descriptors for output_filter_write_direct, which a
// signal handler calls: -1 while there is none (or, for the console, while
// the capture is quiet).
std::atomic<int> g_direct_console{-1};
std::atomic<int> g_direct_log{-1};

FILE* console_stream(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return nullptr;
    FILE* f = ::fdopen(copy, "w");
    if (f == nullptr) {
        ::close(copy);
        return nullptr;
    }
    std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

}  // namespace

namespace output_filter_detail {

FILE* open_log_file(const std::string& base, int mode, time_t now) {
    std::string log = base + ".log";
    int flags = O_WRONLY | O_CREAT | O_APPEND;
    // The age, the rotation and the writes are those of the file under the
    // name itself (lstat): root writes the log in a directory that a setting
    // names, where a user may put a link, a second name of another file or a
    // file of their own. Such a thing is refused before anything is moved,
    // and the open checks that it meets the file seen.
    struct stat st;
    const struct stat* seen = nullptr;
    if (::lstat(log.c_str(), &st) == 0) {
        if (util::own_file_refusal(st) != 0) {
            std::fprintf(stderr, "Could not open %s for writing!\n", log.c_str());
            return nullptr;
        }
        seen = &st;
        if (st.st_mtime / 86400 < now / 86400) {
            std::string one = base + ".1.log";
            std::string two = base + ".2.log";
            if (mode == 1) {
                std::rename(log.c_str(), one.c_str());
                seen = nullptr;
            } else if (mode == 2) {
                std::remove(two.c_str());
                std::rename(one.c_str(), two.c_str());
                std::rename(log.c_str(), one.c_str());
                seen = nullptr;
            }
            flags = O_WRONLY | O_CREAT | O_TRUNC;
        }
    }
    FILE* f = util::fopen_regular(log.c_str(), flags, 0666, seen);
    if (f == nullptr) {
        std::fprintf(stderr, "Could not open %s for writing!\n", log.c_str());
        return nullptr;
    }
    std::setvbuf(f, nullptr, _IOLBF, 1024);
    return f;
}

std::string log_text(const char* chunk) {
    const size_t length = std::strlen(chunk);
    // The line's own end: its LF, and a CR right before it (the text
    // outputs' records end in CR LF when they go to standard output).
    size_t end = length;
    if (end > 0 && chunk[end - 1] == '\n') --end;
    if (end > 0 && end < length && chunk[end - 1] == '\r') --end;
    return util::printable_text(std::string(chunk, end), true) + (chunk + end);
}

}  // namespace output_filter_detail

OutputFilter::OutputFilter() = default;

OutputFilter::~OutputFilter() { stop(); }

void OutputFilter::release_at_exit() { drain(1000); }

int OutputFilter::start(bool show_ms, bool echo, const char* base, int mode) {
    if (pipe_in) return 0;
    log_writer_t& w = writer();
    w.show_ms = show_ms;
    w.echo = echo;
    w.log_mode = mode;
    w.log_to_file = base != nullptr && mode > 0;
    if (w.log_to_file) {
        w.log_base = base;
        w.log_file = output_filter_detail::open_log_file(w.log_base, mode, ::time(nullptr));
        if (w.log_file == nullptr) {
            w.log_to_file = false;
            return 0;
        }
    }
    if (start(write_line, nullptr)) return 1;
    if (w.log_file) std::fclose(w.log_file);
    w.log_file = nullptr;
    w.log_to_file = false;
    return 0;
}

int OutputFilter::start(line_callback_t callback, void* data) {
    if (pipe_in) return 0;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return 0;
    int ev = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ev < 0 || ::fcntl(p[0], F_SETFL, O_NONBLOCK) != 0) {
        if (ev >= 0) ::close(ev);
        ::close(p[0]);
        ::close(p[1]);
        return 0;
    }
    out_fd = ::fileno(stdout);
    err_fd = ::fileno(stderr);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    pipe_in = ::fdopen(p[1], "w");
    pipe_out = p[0];
    wake_fd = ev;
    if (pipe_in == nullptr) ::close(p[1]);
    console_out = console_stream(out_fd);
    console_err = console_stream(err_fd);
    if (!pipe_in || !console_out || !console_err) {
        close_streams();
        return 0;
    }
    std::setvbuf(pipe_in, nullptr, _IONBF, 0);

    stop_flag = false;
    finished_ = false;
    line_callback = callback;
    user_data = data;
    chunk_len_ = 0;
    saved_stdout = stdout;
    saved_stderr = stderr;
    stdout = pipe_in;
    stderr = pipe_in;
    try {
        thread = std::thread(&OutputFilter::run, this);
    } catch (...) {
        stdout = saved_stdout;
        stderr = saved_stderr;
        close_streams();
        return 0;
    }
    log_writer_t& w = writer();
    g_direct_log = callback == write_line && w.log_to_file && w.log_file ? ::fileno(w.log_file) : -1;
    g_direct_console = callback != write_line || w.echo ? ::fileno(console_out) : -1;
    return 1;
}

void OutputFilter::close_streams() {
    g_direct_console = -1;
    g_direct_log = -1;
    if (pipe_in) std::fclose(pipe_in);
    pipe_in = nullptr;
    if (pipe_out >= 0) ::close(pipe_out);
    pipe_out = -1;
    if (wake_fd >= 0) ::close(wake_fd);
    wake_fd = -1;
    if (console_out) std::fclose(console_out);
    console_out = nullptr;
    if (console_err) std::fclose(console_err);
    console_err = nullptr;
    out_fd = err_fd = -1;
}

void OutputFilter::stop() {
    if (!pipe_in) return;
    drain(1000);
    stdout = saved_stdout;
    stderr = saved_stderr;
    stop_flag = true;
    wake();
    if (thread.joinable()) thread.join();
    close_streams();
    log_writer_t& w = writer();
    w.log_to_file = false;
    if (w.log_file) std::fclose(w.log_file);
    w.log_file = nullptr;
}

bool output_filter_write_direct(const char* text, size_t length) {
    const int console = g_direct_console.load();
    const int log = g_direct_log.load();
    if (console < 0 && log < 0) return false;
    for (int fd : {log, console}) {
        if (fd < 0) continue;
        ssize_t r = ::write(fd, text, length);
        (void)r;
    }
    return true;
}

void OutputFilter::wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wake_fd, &one, sizeof one);
    (void)r;
}

bool OutputFilter::drain(int timeout_ms) {
    if (!pipe_in) return true;
    if (thread.get_id() == std::this_thread::get_id()) return false;
    std::fflush(pipe_in);  // whatever line buffering start-up gave the streams
    std::unique_lock<std::mutex> lk(drain_mutex_);
    if (finished_) return false;
    uint64_t ticket = ++drain_requested_;
    wake();
    drain_cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                       [&] { return drain_done_ >= ticket || finished_; });
    return drain_done_ >= ticket;
}

int OutputFilter::print_console(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = std::vfprintf(console_err ? console_err : stderr, format, ap);
    va_end(ap);
    return n;
}

void OutputFilter::write_line(const char* line, OutputFilter* filter, void*) {
    log_writer_t& w = writer();
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    struct tm lt;
    ::localtime_r(&t, &lt);
    char stamp[64];
    int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                          lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    if (w.show_ms && n > 0 && static_cast<size_t>(n) < sizeof stamp)
        std::snprintf(stamp + n, sizeof stamp - n, ".%03li", static_cast<long>(tv.tv_usec / 1000));
    // Whatever printed it, a line reaches the log and the console without a
    // control character that would act on the terminal showing it.
    const std::string text = output_filter_detail::log_text(line);
    if (w.log_to_file && w.log_file) std::fprintf(w.log_file, "%s | %s", stamp, text.c_str());
    if (w.echo && filter && filter->console_out) std::fprintf(filter->console_out, "%s | %s", stamp, text.c_str());
}

void OutputFilter::feed(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        chunk_[chunk_len_++] = data[i];
        // A chunk ends after its line feed or at 1999 bytes.
        if (data[i] == '\n') {
            emit();
        } else if (chunk_len_ == sizeof chunk_ - 1) {
            // Cut before a UTF-8 character that is not whole yet, and begin
            // the next chunk with it: the halves of a character, each no
            // UTF-8, would reach the log as "?".
            const size_t carry = util::utf8_unfinished(reinterpret_cast<const unsigned char*>(chunk_), chunk_len_);
            char begun[3];
            chunk_len_ -= carry;
            std::memcpy(begun, chunk_ + chunk_len_, carry);
            emit();
            std::memcpy(chunk_, begun, carry);
            chunk_len_ = carry;
        }
    }
}

void OutputFilter::emit() {
    if (chunk_len_ == 0) return;
    chunk_[chunk_len_] = '\0';
    chunk_len_ = 0;
    if (line_callback && writer().running) line_callback(chunk_, this, user_data);
}

bool OutputFilter::read_available(bool until_empty) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(pipe_out, buf, sizeof buf);
        if (n > 0) {
            feed(buf, static_cast<size_t>(n));
            if (!until_empty) return true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void OutputFilter::run() {
    uint64_t served = 0;
    try {
        struct pollfd fds[2] = {{pipe_out, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        bool open = true;
        while (open && writer().running && !stop_flag) {
            int r = ::poll(fds, 2, -1);
            if (r < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents & POLLIN) {
                uint64_t v;
                ssize_t k = ::read(wake_fd, &v, sizeof v);
                (void)k;
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) open = read_available(false);
            uint64_t wanted;
            {
                std::lock_guard<std::mutex> g(drain_mutex_);
                wanted = drain_requested_;
            }
            if (wanted != served) {
                // Everything the drainer printed is in the pipe by now.
                if (open) open = read_available(true);
                emit();
                served = wanted;
                std::lock_guard<std::mutex> g(drain_mutex_);
                drain_done_ = served;
                drain_cv_.notify_all();
            }
        }
        emit();
    } catch (...) {
        // A failing handler ends the filter; output then stays in the pipe.
    }
    std::lock_guard<std::mutex> g(drain_mutex_);
    finished_ = true;
    drain_cv_.notify_all();
}
