// Helpers shared by the tests: temporary directories, waiting for a
// condition with a deadline, child processes with captured output, loopback
// ports, and the recordings directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ios>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Under the armhf emulator everything runs several times slower, under a
// sanitizer a few times: the factor for deadlines and time bounds.
int slow_factor();

// Polls `cond` until it holds or `timeout` (scaled by slow_factor) passes.
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A directory of the test's own, made in `parent` (TMPDIR, else /tmp, when
// empty) and removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& parent = std::string());
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);

// `text` cut into its lines, each with its LF (the last one also without).
std::vector<std::string> text_lines(const std::string& text);

// The line of a program's output that tells it could not bind one of its
// listening ports, or empty.
std::string bind_failure(const std::string& output);

// A child process whose standard output and error are captured together.
// Its waits end at once when the child reports that it could not bind a
// listening port (see wait_until).
class Child {
public:
    // Starts `argv` (argv[0] a path); prefixed by the cross emulator when
    // `emulate` is set and the build has one. Standard input is the file
    // `input`, or /dev/null.
    explicit Child(const std::vector<std::string>& argv, bool emulate = true, const std::string& input = "");
    ~Child();
    pid_t pid() const { return pid_; }
    // Everything read so far.
    std::string output();
    // Polls `cond` as testing_support::wait_until does. A child that could
    // not bind a port it was given serves nothing the test could wait for:
    // once it says so the wait ends at once, false, and the test fails with
    // that line (this and every later wait of the child return false).
    bool wait_until(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    bool wait_output(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Those waits also watch the program's log file `path`: a quiet program
    // writes its lines only there.
    void watch_log(const std::string& path) { log_ = path; }
    void signal(int sig);
    // Exit status as returned by waitpid, or -1 when it did not end in time.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

private:
    void pump();
    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::string out_;
    // The line that tells the child could not bind, once seen.
    std::string cannot_bind();
    size_t scanned_ = 0;  // the output before this holds no bind failure
    std::string log_;
    std::streamoff log_scanned_ = 0;  // nor the log file before this
    std::string bind_failure_;
};

// A TCP socket bound to 127.0.0.1 at a port the system chose, written to
// `*port`, not yet listening (a port that refuses connections); -1 on
// failure.
int bind_loopback_tcp(uint16_t* port);

// The same socket listening.
int listen_loopback(uint16_t* port);

// A datagram socket bound to `ip` at a port the system chose; -1 on
// failure.
int bound_udp_socket(const char* ip);

// A port for a program under test, a stand-in or a child that binds it
// itself, reserved for as long as this object lives. A number picked by
// binding port 0 and closing the socket is only free for a moment: the
// kernel hands the same range to the source port of every outgoing
// connection (and connecting to such a port while nobody listens may even
// meet itself), and to every other test's port 0. So the port lies outside
// the kernel's ephemeral range (/proc/sys/net/ipv4/ip_local_port_range),
// and an exclusive lock on a file of its own under /tmp/kestrad-test-ports
// keeps every other test process of the machine (any build, any worktree,
// any user) from picking it meanwhile; when picked, TCP and UDP could both
// bind it on every address. The lock goes with the object: keep it until
// whatever was handed the port is done with it. port() is 0 when no port
// could be reserved.
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(ReservedPort&& other) noexcept;
    ReservedPort& operator=(ReservedPort&& other) noexcept;
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;
    uint16_t port() const { return port_; }

private:
    void release();
    uint16_t port_ = 0;
    int lock_fd_ = -1;
};

// The web UI and local output ports of a kestrad under test, each
// reserved; value() is what KESTRAD_TEST_PORTS must hold to move them
// there.
struct ProgramPorts {
    ReservedPort web, raw, bs, basestation;
    bool ok() const { return web.port() && raw.port() && bs.port() && basestation.port(); }
    // "WEB,RAW,BS,BASESTATION"
    std::string value() const;
};

// What the process has open, one "fd -> target" line each.
std::string open_fds();

// The recordings directory, or empty when it is absent.
std::string data_dir();

}  // namespace testing_support
