/*
 * Implements the shared test helpers: deadline polling scaled by slow_factor, temporary
 * directories, child processes whose merged standard output and error flow through one pipe
 * drained by pump, detection of a listener's bind failure in that output or in a watched log file,
 * loopback sockets, and ports reserved through lock files. Every wait of a Child goes through
 * cannot_bind, which scans only new complete lines, and a failure once found ends that wait and
 * every later one. ReservedPort walks the reservable ranges from a random offset, takes a port's
 * file lock first, and keeps the port only if TCP and UDP can both bind it; the lock lasts as long
 * as its descriptor.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

int slow_factor() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int sanitized = 3;
#else
    constexpr int sanitized = 1;
#endif
    // The cross build's factor wins over the sanitizer's: a native ASan build gives 3, and a cross
    // build gives 5 with or without a sanitizer.
    return KESTRAD_CROSS ? 5 : sanitized;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so the default 5000 ms becomes 25000 ms under the cross
    // emulator.
    auto deadline = std::chrono::steady_clock::now() + timeout * slow_factor();
    for (;;) {
        if (cond()) return true;
        // One last check after the deadline, so a condition that came true during the final sleep
        // still counts as met.
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TempDir::TempDir(const std::string& parent) {
    const char* base = std::getenv("TMPDIR");
    // Uses `parent` when given, else a non-empty TMPDIR, else /tmp. mkdtemp rewrites the six X's
    // in place, which is why a mutable NUL-terminated copy is needed.
    std::string tmpl = (parent.empty() ? std::string(base && *base ? base : "/tmp") : parent) + "/kestrad-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    // The status is ignored, so the destructor neither throws nor reports a failed removal.
    int rc = std::system(cmd.c_str());
    (void)rc;
}

void TempDir::write(const std::string& name, const std::string& content) const {
    // An existing file is truncated. A failed open writes nothing and reports nothing.
    std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
    f << content;
}

std::string TempDir::read(const std::string& name) const { return read_file(file(name)); }

// A file that cannot be opened yields no characters, so the result is an empty string.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> v;
    // "a\nb" gives {"a\n", "b"}, "a\n" gives {"a\n"}, and "" gives an empty vector.
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        v.push_back(text.substr(at, end - at));
        at = end;
    }
    return v;
}

namespace {

// `fd` moved to a descriptor above 2 (close-on-exec), or -1.
int above_standard(int fd) {
    // Negative and already-high descriptors pass through unchanged. For 0 to 2, the duplicate goes
    // to the lowest free descriptor of at least 3, and the original is closed even when the
    // duplication fails, in which case -1 comes back.
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, bool emulate, const std::string& input) {
    std::vector<std::string> full;
    // The emulator goes first, so the child runs as "emulator argv[0] ...".
    std::string emu = KESTRAD_TEST_EMULATOR;
    if (emulate && !emu.empty()) full.push_back(emu);
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> cargv;
    // execvp takes non-const char*, and the strings in `full` stay unchanged until exec, so these
    // pointers stay valid.
    for (auto& s : full) cargv.push_back(const_cast<char*>(s.c_str()));
    cargv.push_back(nullptr);

    // Opened here: the child may only make async-signal-safe calls. Kept
    // above the standard descriptors, which the test process may have been
    // started without: a dup2 onto itself would leave close-on-exec set.
    int in = above_standard(open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY | O_CLOEXEC));
    if (in < 0) throw std::runtime_error("cannot open the child's input " + input);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        close(in);
        throw std::runtime_error("pipe2 failed");
    }
    fds[0] = above_standard(fds[0]);
    fds[1] = above_standard(fds[1]);
    // Whatever was opened is closed before throwing, so a failed constructor leaks no descriptor.
    if (fds[0] < 0 || fds[1] < 0) {
        close(in);
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        throw std::runtime_error("no descriptor for the child's output");
    }
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 clears close-on-exec on the targets 0, 1 and 2, while every other descriptor here
        // was opened close-on-exec. Stdout and stderr share one pipe, so their lines arrive
        // interleaved in the order they were written.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        dup2(in, 0);
        execvp(cargv[0], cargv.data());
        // Reached only when exec fails. 127 is the shell's status for a command that could not be
        // run.
        _exit(127);
    }
    // The parent drops its write end so that reading gets EOF once the child and anything it
    // started have closed theirs.
    close(fds[1]);
    close(in);
    fd_ = fds[0];
}

Child::~Child() {
    // An unreaped child is killed and waited for, so no zombie outlives the object.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
}

void Child::pump() {
    if (fd_ < 0) return;
    for (;;) {
        struct pollfd p = {fd_, POLLIN, 0};
        // A zero timeout makes pump non-blocking. A hung-up pipe also polls as ready, and the read
        // below then returns 0.
        if (poll(&p, 1, 0) <= 0) return;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        // EOF or a read error closes the pipe, and fd_ becomes -1, which wait_exit takes to mean
        // all output is in.
        if (n <= 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        out_.append(buf, static_cast<size_t>(n));
    }
}

std::string Child::output() {
    pump();
    return out_;
}

namespace {

// What the program's listeners say when their bind fails: the web UI, the
// "raw" and "bs" outputs, the BaseStation output and the FLARM client.
const char* const kBindFailures[] = {"bind function failed", "Could not bind socket to",
                                     "Could not start server on port", "Could not bind FLARM socket"};

}  // namespace

std::string bind_failure(const std::string& output) {
    size_t first = std::string::npos;
    // npos is the largest size_t, so min keeps the earliest hit of any phrase.
    for (const char* needle : kBindFailures) first = std::min(first, output.find(needle));
    if (first == std::string::npos) return std::string();
    const size_t before = output.rfind('\n', first);
    const size_t begin = before == std::string::npos ? 0 : before + 1;
    const size_t end = output.find('\n', first);
    // Returns the whole line around the first hit, without its LF. For example, "ok\nCould not
    // bind socket to 30005\nmore" gives "Could not bind socket to 30005".
    return output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string Child::cannot_bind() {
    // A failure once found is kept, and this early return skips ADD_FAILURE, so the test fails
    // only once.
    if (!bind_failure_.empty()) return bind_failure_;
    // Whole lines only, each looked at once.
    pump();
    const size_t end = out_.rfind('\n');
    // For example, with out_ "a\nb" the first call scans "a\n" and sets scanned_ to 2, and the
    // unfinished "b" waits until its LF arrives.
    if (end != std::string::npos && end >= scanned_) {
        bind_failure_ = bind_failure(out_.substr(scanned_, end + 1 - scanned_));
        scanned_ = end + 1;
    }
    if (bind_failure_.empty() && !log_.empty()) {
        std::ifstream f(log_, std::ios::binary);
        f.seekg(0, std::ios::end);
        const std::streamoff size = f ? static_cast<std::streamoff>(f.tellg()) : 0;
        // A file now shorter than what was scanned counts as new and is read from its start.
        if (size < log_scanned_) log_scanned_ = 0;  // a new file
        if (size > log_scanned_) {
            f.seekg(log_scanned_);
            std::string more(static_cast<size_t>(size - log_scanned_), '\0');
            f.read(&more[0], static_cast<std::streamsize>(more.size()));
            // gcount trims the buffer when the file shrank between tellg and read.
            more.resize(static_cast<size_t>(f.gcount()));
            const size_t last = more.rfind('\n');
            if (last != std::string::npos) {
                bind_failure_ = bind_failure(more.substr(0, last + 1));
                // Only up to the last complete line is marked as scanned, so a line still being
                // written is read again whole later.
                log_scanned_ += static_cast<std::streamoff>(last + 1);
            }
        }
    }
    if (!bind_failure_.empty())
        ADD_FAILURE() << "the program could not bind a port it was given; nothing can come of waiting for it:\n"
                      << bind_failure_;
    return bind_failure_;
}

bool Child::wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    // Once a bind failure has been seen, `cond` is never evaluated again.
    if (!bind_failure_.empty()) return false;
    bool held = false;
    testing_support::wait_until(
        [&] {
            // Returning true here only stops the polling early, and `held` stays false, so the
            // caller still gets false.
            if (!cannot_bind().empty()) return true;
            held = cond();
            return held;
        },
        timeout);
    return held;
}

bool Child::wait_output(const std::string& needle, std::chrono::milliseconds timeout) {
    // It searches all output gathered so far, so text that arrived before this call also matches.
    return wait_until([&] { return output().find(needle) != std::string::npos; }, timeout);
}

void Child::signal(int sig) {
    // After reaping, the pid may belong to another process, so no signal is sent.
    if (!reaped_) kill(pid_, sig);
}

int Child::wait_exit(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    // Pumping while waiting keeps a chatty child from blocking on a full pipe. WNOHANG keeps each
    // poll from blocking.
    bool done = testing_support::wait_until(
        [&] {
            pump();
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = st;
                reaped_ = true;
            }
            return reaped_;
        },
        timeout);
    // Collect what was written just before the exit.
    testing_support::wait_until([&] { pump(); return fd_ < 0; }, std::chrono::milliseconds(1000));
    // status_ is cached, so later calls return the same status at once.
    return done ? status_ : -1;
}

int bind_loopback_tcp(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed port in `a` asks the kernel to choose one, and getsockname then reads the port it
    // picked back into `a`.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int listen_loopback(uint16_t* port) {
    int fd = bind_loopback_tcp(port);
    // A failed listen closes the socket, so the caller holds nothing on -1.
    if (fd >= 0 && ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int bound_udp_socket(const char* ip) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr(ip);
    // Port 0 again lets the system choose the port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

struct port_range {
    // Both bounds are inclusive.
    unsigned first, last;
};

// Below 20000 lie the web UI's port and the GPS receiver's fixed one, which
// a station or a test may hold; 30000 to 30999 hold the usual ports of the
// receivers and of the program's own outputs.
constexpr port_range kReservable = {20000, 65535};
constexpr port_range kStationPorts = {30000, 30999};

port_range ephemeral_ports() {
    port_range r = {32768, 60999};  // the kernel's default
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 0, last = 0;
    // A missing or malformed file, or bounds out of order or beyond 65535, keeps the default.
    if (f >> first >> last && first >= 1 && first <= last && last <= 65535) r = {first, last};
    return r;
}

// For example, {20000,65535} without {30000,30999} gives {20000,29999} and {31000,65535}. Taking
// away {32768,60999} next gives {20000,29999}, {31000,32767} and {61000,65535}.
std::vector<port_range> without(const std::vector<port_range>& from, port_range cut) {
    std::vector<port_range> out;
    for (const port_range& r : from) {
        // A range that does not touch the cut is kept whole. Otherwise only the parts below and
        // above the cut remain, either of which may be empty.
        if (cut.last < r.first || cut.first > r.last) {
            out.push_back(r);
            continue;
        }
        if (cut.first > r.first) out.push_back({r.first, cut.first - 1});
        if (cut.last < r.last) out.push_back({cut.last + 1, r.last});
    }
    return out;
}

// Where a test may reserve a port. Should the ephemeral range cover all of
// it, the locks still keep the tests apart.
std::vector<port_range> reservable_ports() {
    const std::vector<port_range> outside_station = without({kReservable}, kStationPorts);
    const std::vector<port_range> outside_both = without(outside_station, ephemeral_ports());
    return outside_both.empty() ? outside_station : outside_both;
}

// The directory of the lock files, shared by every test process and user
// of the machine; a directory of this user's own when another user made
// the shared one unusable.
const std::string& port_lock_dir() {
    // The directory is chosen once per process. The shared directory is tried first, then this
    // user's own.
    static const std::string dir = [] {
        const std::string shared = "/tmp/kestrad-test-ports";
        const std::string own = shared + "-" + std::to_string(::getuid());
        for (const std::string& d : {shared, own}) {
            // The mode is set apart from mkdir, which the umask narrows.
            if (::mkdir(d.c_str(), 01777) == 0) ::chmod(d.c_str(), d == shared ? 01777 : 0700);
            struct stat st;
            // lstat makes a symlink at either name unacceptable, even when it points to a
            // directory.
            if (::lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(d.c_str(), W_OK | X_OK) == 0)
                return d;
        }
        // An empty result makes every lock_port call return -1, so every ReservedPort ends up with
        // port 0.
        return std::string();
    }();
    return dir;
}

// The lock of `port`, taken: its descriptor, or -1 when another test holds
// it. Files are never removed, so every process locks the same file; one
// made by another user is opened without O_CREAT, which a sticky
// directory may refuse (fs.protected_regular).
int lock_port(uint16_t port) {
    const std::string& dir = port_lock_dir();
    if (dir.empty()) return -1;
    const std::string path = dir + "/" + std::to_string(port);
    // Read-only access is enough for flock. Opening an existing file first avoids needing O_CREAT
    // on it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0444);
        // Another process created the file between the two opens, so its file is opened instead.
        if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) return -1;
    // The lock is non-blocking: a port whose lock another process holds is skipped at once rather
    // than waited for.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return above_standard(fd);
}

// Whether a socket of `type` can bind `port` on every address right now;
// without SO_REUSEADDR, so that a port still in TIME_WAIT is passed over.
bool bindable(int type, uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

ReservedPort::ReservedPort() {
    const std::vector<port_range> ranges = reservable_ports();
    unsigned total = 0;
    // With the ranges in the example above, the total is 10000 + 1768 + 4535 = 16303 ports.
    for (const port_range& r : ranges) total += r.last - r.first + 1;
    // With no reservable port at all, port_ stays 0.
    if (total == 0) return;
    // From a random place on: tests starting together rarely try the same
    // ports.
    std::random_device random;
    const unsigned start = (static_cast<unsigned>(random()) ^ static_cast<unsigned>(::getpid())) % total;
    for (unsigned i = 0; i < total; ++i) {
        unsigned n = (start + i) % total;
        uint16_t port = 0;
        // This maps a flat index to a port across the ranges. For example, n = 10500 skips the
        // first range's 10000 ports and lands on 31000 + 500 = 31500.
        for (const port_range& r : ranges) {
            const unsigned size = r.last - r.first + 1;
            if (n < size) {
                port = static_cast<uint16_t>(r.first + n);
                break;
            }
            n -= size;
        }
        // Locking comes before the bind checks, so two test processes never probe and claim the
        // same port.
        const int fd = lock_port(port);
        if (fd < 0) continue;
        if (bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port)) {
            port_ = port;
            lock_fd_ = fd;
            return;
        }
        ::close(fd);
    }
}

ReservedPort::~ReservedPort() { release(); }

// The source is left with port 0 and descriptor -1, so its destructor releases nothing.
ReservedPort::ReservedPort(ReservedPort&& other) noexcept : port_(other.port_), lock_fd_(other.lock_fd_) {
    other.port_ = 0;
    other.lock_fd_ = -1;
}

ReservedPort& ReservedPort::operator=(ReservedPort&& other) noexcept {
    if (this != &other) {
        // This object's own lock is dropped before it takes the other one's.
        release();
        port_ = other.port_;
        lock_fd_ = other.lock_fd_;
        other.port_ = 0;
        other.lock_fd_ = -1;
    }
    return *this;
}

void ReservedPort::release() {
    if (lock_fd_ >= 0) ::close(lock_fd_);  // the lock goes with it
    lock_fd_ = -1;
    port_ = 0;
}

std::string ProgramPorts::value() const {
    return std::to_string(web.port()) + "," + std::to_string(raw.port()) + "," + std::to_string(bs.port()) + "," +
           std::to_string(basestation.port());
}

// Lists every open descriptor of the process except the one that opendir itself uses.
std::string open_fds() {
    std::string list;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return list;
    int own = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
        // Skips "." and "..", and the descriptor of the listing itself.
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        char target[256] = {0};
        // readlink does not NUL-terminate its result. The zeroed buffer and the size minus one
        // keep `target` terminated, and "?" stands for a failed readlink.
        ssize_t n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
        list += std::string(e->d_name) + " -> " + (n > 0 ? target : "?") + "\n";
    }
    ::closedir(d);
    return list;
}

std::string data_dir() {
    struct stat st;
    std::string d = KESTRAD_DATA_DIR;
    // stat follows symlinks, so a link to a directory also counts.
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return d;
    return std::string();
}

}  // namespace testing_support
