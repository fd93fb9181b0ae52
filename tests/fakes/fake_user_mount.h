// A file system a user might mount through FUSE, served by the test itself:
// it answers just enough of the kernel's protocol (INIT, GETATTR, STATFS)
// for its root directory to be looked at, and shows that directory as
// root's, 0755, as any such file system may claim. Mounting needs root and
// a mount namespace of its own, so the mount is made, used and dropped in a
// child process: run_in_user_mount forks, and the namespace, with the
// mount, ends with the child.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

namespace fake_user_mount_detail {

inline void reply(int fd, const fuse_in_header& in, int error, const void* body, size_t size) {
    fuse_out_header out;
    std::memset(&out, 0, sizeof out);
    out.len = static_cast<uint32_t>(sizeof out + (error == 0 ? size : 0));
    out.error = -error;
    out.unique = in.unique;
    std::vector<unsigned char> bytes(sizeof out + (error == 0 ? size : 0));
    std::memcpy(bytes.data(), &out, sizeof out);
    if (error == 0 && size > 0) std::memcpy(bytes.data() + sizeof out, body, size);
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    (void)n;
}

// Answers the kernel until the file system goes (the read then fails).
inline void serve(int fd) {
    std::vector<unsigned char> buf(FUSE_MIN_READ_BUFFER + 65536);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
        fuse_in_header in;
        std::memcpy(&in, buf.data(), sizeof in);
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init;
            std::memset(&init, 0, sizeof init);
            std::memcpy(&init, buf.data() + sizeof in,
                        std::min(sizeof init, static_cast<size_t>(n) - sizeof in));
            fuse_init_out out;
            std::memset(&out, 0, sizeof out);
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = init.max_readahead;
            out.max_write = 4096;
            reply(fd, in, 0, &out, sizeof out);
            break;
        }
        case FUSE_GETATTR: {
            fuse_attr_out out;
            std::memset(&out, 0, sizeof out);
            out.attr.ino = in.nodeid;
            out.attr.mode = S_IFDIR | 0755;
            out.attr.nlink = 2;
            out.attr.blksize = 4096;
            reply(fd, in, 0, &out, sizeof out);
            break;
        }
        case FUSE_STATFS: {
            fuse_statfs_out out;
            std::memset(&out, 0, sizeof out);
            out.st.bsize = 4096;
            out.st.namelen = 255;
            reply(fd, in, 0, &out, sizeof out);
            break;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
            break;  // never answered
        default:
            reply(fd, in, ENOSYS, nullptr, 0);
        }
    }
}

}  // namespace fake_user_mount_detail

// The outcome of run_in_user_mount.
struct user_mount_run {
    bool ran = false;      // false: no mount could be made here (`why` says)
    std::string why;
    int status = -1;       // the check's exit status (0: it held)
};

// Mounts the stand-in on the existing directory `at` in a child of its own
// mount namespace, runs `check` there and returns its exit status. An alarm
// ends a check that hangs.
inline user_mount_run run_in_user_mount(const std::string& at, const std::function<int()>& check) {
    user_mount_run r;
    if (::geteuid() != 0) {
        r.why = "needs root, to mount a file system";
        return r;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        r.why = "no /dev/fuse here";
        return r;
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        r.why = "no pipe";
        return r;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        ::alarm(30);
        const char* failed = nullptr;
        int fd = -1;
        if (::unshare(CLONE_NEWNS) != 0) {
            failed = "cannot make a mount namespace";
        } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failed = "cannot make the mounts private";
        } else if ((fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC)) < 0) {
            failed = "cannot open /dev/fuse";
        } else {
            const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
            if (::mount("kestrad-test", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
                failed = "cannot mount a FUSE file system";
        }
        if (failed != nullptr) {
            const ssize_t n = ::write(report[1], failed, std::strlen(failed));
            (void)n;
            ::_exit(77);
        }
        ::close(report[1]);
        std::thread(fake_user_mount_detail::serve, fd).detach();
        const int status = check();
        ::umount2(at.c_str(), MNT_DETACH);
        ::_exit(status);
    }
    ::close(report[1]);
    char why[128];
    ssize_t n;
    do {
        n = ::read(report[0], why, sizeof why);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
        r.why = "no child";
        return r;
    }
    if (n > 0) {
        r.why.assign(why, static_cast<size_t>(n));
        return r;
    }
    r.ran = true;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

}  // namespace testing_support
