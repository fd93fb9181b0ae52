// Tests of names that only root may change give files away to another user
// and need their own files to be root's alone, from "/" down: they run as
// root (CI does) and skip elsewhere.
#pragma once

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "foundation/util.h"

namespace testing_support {

// The user the tests give files away to.
constexpr uid_t kOtherUser = 65534;

// Where such a test makes its temporary directory: when this process is
// root, the first of /run and /var/lib that is root's alone from "/" down
// (the usual temporary directory is shared by everyone, and so never
// root's alone); elsewhere empty, the usual one, and the test skips.
inline std::string root_temp_parent() {
    if (::geteuid() != 0) return std::string();
    for (const char* dir : {"/run", "/var/lib"}) {
        if (util::resolve_root_name(dir).outcome == util::root_name::ok && ::access(dir, W_OK) == 0) return dir;
    }
    return std::string();
}

// Empty when this process is root and `dir` a name only root can change;
// else why the test cannot run here.
inline std::string not_a_root_place(const std::string& dir) {
    if (::geteuid() != 0) return "needs root, to give files to another user and to own the accepted ones";
    const util::root_name_t r = util::resolve_root_name(dir);
    if (r.outcome != util::root_name::ok)
        return "the temporary directory " + dir + " is not root's alone (" + util::root_name_reason(r) + ": " + r.at +
               ")";
    return std::string();
}

// A process of another user's, blocked until the object goes. Not
// `dumpable`, its /proc entries show root's as their owner.
class OtherUsersProcess {
public:
    explicit OtherUsersProcess(bool dumpable) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold_, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only its own ends: another pipe's writer held here would keep
            // some other such process from ever seeing its end.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != ready[1] && fd != hold_[0]) ::close(fd);
            char c = 0;
            const bool ok = ::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0 &&
                            ::prctl(PR_SET_DUMPABLE, dumpable ? 1 : 0) == 0;
            if (ok && ::write(ready[1], "r", 1) == 1) {
                const ssize_t got = ::read(hold_[0], &c, 1);
                (void)got;
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold_[0]);
        char c = 0;
        up_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~OtherUsersProcess() {
        ::close(hold_[1]);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    OtherUsersProcess(const OtherUsersProcess&) = delete;
    OtherUsersProcess& operator=(const OtherUsersProcess&) = delete;
    bool up() const { return up_; }
    pid_t pid() const { return pid_; }

private:
    int hold_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool up_ = false;
};

}  // namespace testing_support
