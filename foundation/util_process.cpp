// Shell commands and child processes of util.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/util.h"

namespace util {

namespace {

std::mutex g_runner_mutex;
command_runner_t g_runner;

void close_pair(int fds[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
}

// Makes `fd` the child's descriptor `target`, inheritable across exec.
void move_fd(int fd, int target) {
    if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::dup2(fd, target);
}

// Only async-signal-safe calls: the parent may have other threads, one of
// which can hold a stdio lock at the moment of the fork. `what` names the
// failed call in the message on standard error.
[[noreturn]] void exec_child(const char* path, char* const argv[], const char* what, int in[2], int out[2],
                             const char* workdir) {
    move_fd(in[0], 0);
    move_fd(out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]})
        if (fd > 1) ::close(fd);
    if (workdir != nullptr && *workdir != '\0') {
        // The command names its program by path; a directory that cannot be
        // entered leaves it in the inherited one.
        int r = ::chdir(workdir);
        (void)r;
    }
    ::execv(path, argv);
    const char* why = strerrordesc_np(errno);
    ssize_t r = ::write(2, what, std::strlen(what));
    r = ::write(2, ": ", 2);
    if (why != nullptr) r = ::write(2, why, std::strlen(why));
    r = ::write(2, "\n", 1);
    (void)r;
    // _exit: the parent's exit handlers (status file, log capture) must not
    // run in this copy of the process.
    ::_exit(1);
}

// Starts `path` with `argv` in a child whose standard input and output are
// pipes (see spawn_shell).
pid_t spawn(const char* path, char* const argv[], const char* what, int* to_child, int* from_child,
            const char* workdir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        close_pair(in);
        return -1;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        close_pair(in);
        close_pair(out);
        return pid;
    }
    if (pid == 0) exec_child(path, argv, what, in, out, workdir);

    ::close(in[0]);
    ::close(out[1]);
    if (to_child)
        *to_child = in[1];
    else
        ::close(in[1]);
    if (from_child)
        *from_child = out[0];
    else
        ::close(out[0]);
    return pid;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

pid_t wait_child(pid_t pid, int* status) {
    pid_t r;
    do {
        r = ::waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

pid_t spawn_shell(const char* command, int* to_child, int* from_child, const char* workdir) {
    char* const argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
    return spawn("/bin/bash", argv, "execl", to_child, from_child, workdir);
}

std::vector<std::string> split_words(const char* text) {
    std::vector<std::string> words;
    if (text == nullptr) return words;
    const char* p = text;
    for (;;) {
        while (is_blank(*p)) ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && !is_blank(*p)) ++p;
        words.emplace_back(start, static_cast<size_t>(p - start));
    }
    return words;
}

pid_t spawn_program(const std::vector<std::string>& words, int* to_child, int* from_child, const char* workdir) {
    if (words.empty()) return -1;
    // Built before the fork: the child may not allocate.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    return spawn(argv[0], argv.data(), "execv", to_child, from_child, workdir);
}

int kill_process(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    wait_child(pid, &status);
    return (status >> 8) & 0xff;
}

std::string run_shell(const char* command, int* status) {
    int from = -1;
    pid_t pid = spawn_shell(command, nullptr, &from, nullptr);
    if (pid < 0) {
        if (status) *status = -1;
        return std::string();
    }
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf - 1);
        // A signal handled by the process (SIGUSR1 and the like) must not
        // cut the output short.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf[n] = '\0';
        text.append(buf);  // up to the first NUL of the chunk
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    ::close(from);
    ::kill(pid, SIGKILL);
    int st = 0;
    if (wait_child(pid, &st) < 0) st = -1;
    if (status) *status = st;
    return text;
}

void set_command_runner(command_runner_t runner) {
    std::lock_guard<std::mutex> g(g_runner_mutex);
    g_runner = std::move(runner);
}

std::string shell_output(const char* command, int* status) {
    command_runner_t runner;
    {
        std::lock_guard<std::mutex> g(g_runner_mutex);
        runner = g_runner;
    }
    if (runner) return runner(command, status);
    return run_shell(command, status);
}

}  // namespace util
