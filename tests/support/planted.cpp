/*
 * Plants hostile kinds of file at a path that the code under test will later write, and checks
 * afterwards that the planted target was left alone. A Victim writes "precious: <name>" into the
 * test directory, pins its modification time and records that time exactly as stat reports it.
 * plant() then puts the chosen kind at the given path, aimed at the victim or at its never-created
 * ".absent" sibling. unchanged() compares the victim's content and timestamp, checks that the
 * sibling still does not exist, and checks that no byte reached a read FIFO.
 */
#include "support/planted.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/root_place.h"

namespace testing_support {

const char* legend(Planted what) {
    switch (what) {
    case Planted::kSymlink:
        return "symbolic link to another file";
    case Planted::kDanglingSymlink:
        return "symbolic link to a missing file";
    case Planted::kHardLink:
        return "hard link to another file";
    case Planted::kFifo:
        return "FIFO without a reader";
    case Planted::kReadFifo:
        return "FIFO with a reader";
    case Planted::kDirectory:
        return "directory";
    case Planted::kOthersFile:
        return "another user's file";
    }
    return "?";
}

std::vector<Planted> plantable(std::initializer_list<Planted> kinds) {
    std::vector<Planted> out;
    for (Planted what : kinds) {
        // An owner change to another user needs root, so the other user's file is offered only
        // when the effective uid is 0.
        if (what != Planted::kOthersFile || ::geteuid() == 0) out.push_back(what);
    }
    return out;
}

time_t earlier_today() {
    const time_t now = ::time(nullptr);
    // The day start is in UTC. With now=90000, day_start is 86400 and the result is 89940. With
    // now=86430, now-60 would fall in the previous day, so the result is clamped to 86400.
    const time_t day_start = now - now % 86400;
    return now - 60 > day_start ? now - 60 : day_start;
}

time_t days_ago(int days) { return ::time(nullptr) - static_cast<time_t>(days) * 86400; }

bool set_mtime(const std::string& path, time_t t) {
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    // With AT_SYMLINK_NOFOLLOW a symbolic link gets the time itself, and its target is not
    // touched.
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

Victim::Victim(const TempDir& dir, const std::string& name, time_t mtime)
    : path_(dir.file(name)), bytes_("precious: " + name + "\n"), absent_(dir.file(name + ".absent")) {
    dir.write(name, bytes_);
    EXPECT_TRUE(set_mtime(path_, mtime)) << path_;
    struct stat st;
    EXPECT_EQ(::stat(path_.c_str(), &st), 0) << path_;
    // The exact seconds and nanoseconds are kept, because unchanged() compares both fields.
    mtime_ = st.st_mtim;
}

Victim::~Victim() {
    if (fifo_reader_ >= 0) ::close(fifo_reader_);
}

bool Victim::plant(Planted what, const std::string& path) {
    switch (what) {
    case Planted::kSymlink:
        return ::symlink(path_.c_str(), path.c_str()) == 0;
    case Planted::kDanglingSymlink:
        return ::symlink(absent_.c_str(), path.c_str()) == 0;
    case Planted::kHardLink:
        return ::link(path_.c_str(), path.c_str()) == 0;
    case Planted::kFifo:
        return ::mkfifo(path.c_str(), 0666) == 0;
    case Planted::kReadFifo:
        if (::mkfifo(path.c_str(), 0666) != 0) return false;
        if (fifo_reader_ >= 0) ::close(fifo_reader_);
        // A non-blocking open returns at once even though no writer exists yet.
        fifo_reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return fifo_reader_ >= 0;
    case Planted::kDirectory:
        return ::mkdir(path.c_str(), 0755) == 0;
    case Planted::kOthersFile:
        if (::rename(path_.c_str(), path.c_str()) != 0) return false;
        // The victim now lives at the planted path, so unchanged() checks it there.
        path_ = path;
        return ::lchown(path.c_str(), kOtherUser, kOtherUser) == 0;
    }
    return false;
}

::testing::AssertionResult Victim::unchanged() const {
    const std::string now = read_file(path_);
    if (now != bytes_) return ::testing::AssertionFailure() << path_ << " holds \"" << now << "\"";
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) return ::testing::AssertionFailure() << path_ << " is gone";
    if (st.st_mtim.tv_sec != mtime_.tv_sec || st.st_mtim.tv_nsec != mtime_.tv_nsec)
        return ::testing::AssertionFailure() << path_ << " was modified at " << st.st_mtim.tv_sec;
    // lstat also catches a symbolic link created at the sibling's path. Something following the
    // dangling link would create that file.
    if (::lstat(absent_.c_str(), &st) == 0) return ::testing::AssertionFailure() << absent_ << " was created";
    if (fifo_reader_ >= 0) {
        char c;
        const ssize_t n = ::read(fifo_reader_, &c, 1);
        // 0: no writer now; EAGAIN: a writer but nothing written
        if (n > 0) return ::testing::AssertionFailure() << "the FIFO was written";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace testing_support
