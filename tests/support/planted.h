// What a local user can put under a name that the program writes a file
// by, and the other file ("the victim") such a thing would make the program
// write: for the tests that the program writes only a regular file of its
// own there.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <ostream>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace testing_support {

enum class Planted {
    kSymlink,          // a symbolic link to the victim
    kDanglingSymlink,  // a symbolic link to a name in the directory that nothing has
    kHardLink,         // a second name of the victim
    kFifo,             // a FIFO nobody reads: a blocking open for writing waits for ever
    kReadFifo,         // a FIFO held open for reading: any open returns, and what is written shows
    kDirectory,
    kOthersFile,       // the victim itself, moved under the name and given to another user (root only)
};
// The kinds the test can plant here: kOthersFile only where it runs as root.
std::vector<Planted> plantable(std::initializer_list<Planted> kinds);
const char* legend(Planted what);
// For GoogleTest's messages about a parameter.
inline void PrintTo(Planted what, std::ostream* os) { *os << legend(what); }

// A moment earlier on the current UTC day: a minute ago, or the day's first
// second when that is later.
time_t earlier_today();
time_t days_ago(int days);
// The modification time of `path` itself (a link's own), whole seconds.
bool set_mtime(const std::string& path, time_t t);

class Victim {
public:
    // The file `name` of `dir` holding a line of its own, last modified
    // at `mtime`.
    explicit Victim(const TempDir& dir, const std::string& name = "victim", time_t mtime = days_ago(2));
    ~Victim();
    Victim(const Victim&) = delete;
    Victim& operator=(const Victim&) = delete;

    const std::string& path() const { return path_; }
    // Puts `what` under `path` (a path of its own, nothing there yet).
    bool plant(Planted what, const std::string& path);
    // Success when the victim holds its bytes with its modification time,
    // the name a dangling link points to is still free and nothing was
    // written into a FIFO held for reading.
    ::testing::AssertionResult unchanged() const;

private:
    std::string path_;
    std::string bytes_;
    struct timespec mtime_ = {0, 0};
    std::string absent_;  // where the dangling link points
    int fifo_reader_ = -1;
};

}  // namespace testing_support
