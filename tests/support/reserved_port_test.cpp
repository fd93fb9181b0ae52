// The ports tests hand to the programs under test: outside the range the
// kernel hands out by itself, and locked against every other test process
// while held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Whether another process could take the lock of `port` now: a lock file
// opened again is a lock of its own, as another process's would be.
bool lockable(uint16_t port) {
    for (const std::string& dir : {std::string("/tmp/kestrad-test-ports"),
                                   "/tmp/kestrad-test-ports-" + std::to_string(::getuid())}) {
        const int fd = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }
    return true;  // no lock file at all
}

}  // namespace

TEST(ReservedPort, HeldPortsLieOutsideTheEphemeralRangeAndStayLocked) {
    unsigned first = 32768, last = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first >> last;
    std::vector<testing_support::ReservedPort> held(40);
    std::set<uint16_t> seen;
    for (const testing_support::ReservedPort& r : held) {
        ASSERT_NE(r.port(), 0);
        EXPECT_TRUE(r.port() < first || r.port() > last) << r.port() << " is the kernel's to hand out";
        EXPECT_TRUE(seen.insert(r.port()).second) << r.port() << " reserved twice";
        EXPECT_FALSE(lockable(r.port())) << r.port();
    }
    // A move keeps the lock.
    const uint16_t port = held[0].port();
    testing_support::ReservedPort moved(std::move(held[0]));
    EXPECT_EQ(held[0].port(), 0);
    EXPECT_EQ(moved.port(), port);
    EXPECT_FALSE(lockable(port));
}
