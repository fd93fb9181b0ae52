// Helpers shared by the tests: temporary directories, waiting for a
// condition with a deadline, child processes with captured output, and the
// recordings directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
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

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);

// A child process whose standard output and error are captured together.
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
    bool wait_output(const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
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

// A loopback port that was free a moment ago, for a program under test that
// binds it itself (so it can only be chosen, not held); 0 on failure.
uint16_t free_port();

// What the process has open, one "fd -> target" line each.
std::string open_fds();

// The recordings directory, or empty when it is absent.
std::string data_dir();

// Every byte of `text` as a "%XX" escape: a query value the server decodes
// back to `text`, whatever it holds.
std::string percent_encode(const std::string& text);

}  // namespace testing_support
