#include "support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

int slow_factor() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int sanitized = 3;
#else
    constexpr int sanitized = 1;
#endif
    return KESTRAD_CROSS ? 5 : sanitized;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout * slow_factor();
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrad-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    int rc = std::system(cmd.c_str());
    (void)rc;
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
    f << content;
}

std::string TempDir::read(const std::string& name) const { return read_file(file(name)); }

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

namespace {

// `fd` moved to a descriptor above 2 (close-on-exec), or -1.
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, bool emulate, const std::string& input) {
    std::vector<std::string> full;
    std::string emu = KESTRAD_TEST_EMULATOR;
    if (emulate && !emu.empty()) full.push_back(emu);
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> cargv;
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
    if (fds[0] < 0 || fds[1] < 0) {
        close(in);
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        throw std::runtime_error("no descriptor for the child's output");
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        dup2(in, 0);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    close(fds[1]);
    close(in);
    fd_ = fds[0];
}

Child::~Child() {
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
        if (poll(&p, 1, 0) <= 0) return;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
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

bool Child::wait_output(const std::string& needle, std::chrono::milliseconds timeout) {
    return wait_until([&] { return output().find(needle) != std::string::npos; }, timeout);
}

void Child::signal(int sig) {
    if (!reaped_) kill(pid_, sig);
}

int Child::wait_exit(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    bool done = wait_until(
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
    wait_until([&] { pump(); return fd_ < 0; }, std::chrono::milliseconds(1000));
    return done ? status_ : -1;
}

int bind_loopback_tcp(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

uint16_t free_port() {
    uint16_t port = 0;
    int fd = listen_loopback(&port);
    if (fd >= 0) ::close(fd);
    return port;
}

std::string open_fds() {
    std::string list;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return list;
    int own = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
        char target[256] = {0};
        ssize_t n = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
        list += std::string(e->d_name) + " -> " + (n > 0 ? target : "?") + "\n";
    }
    ::closedir(d);
    return list;
}

std::string data_dir() {
    struct stat st;
    std::string d = KESTRAD_DATA_DIR;
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return d;
    return std::string();
}

std::string percent_encode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

}  // namespace testing_support
