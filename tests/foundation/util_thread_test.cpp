#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/util.h"
#include "support/test_support.h"

namespace {
// Reads the kernel's name for one thread of this process. The file ends in a newline, hence the
// "\n" added to each expectation.
std::string kernel_name(long tid) {
    return testing_support::read_file("/proc/self/task/" + std::to_string(tid) + "/comm");
}
}  // namespace

TEST(ThreadName, RegisteredAndVisibleInProc) {
    struct Case {
        const char* name;
        const char* expect;
    };
    const Case cases[] = {
        {"th_reader", "th_reader"},
        {"th_network_client_feed", "th_network_clie"},  // cut to 15 characters
        {"exactly15chars_", "exactly15chars_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string registered;
        std::string in_proc;
        // Every value is taken inside the new thread, because names belong to the thread that set
        // them.
        std::thread t([&] {
            util::set_thread_name(c.name);
            registered = util::get_thread_name();
            in_proc = kernel_name(syscall(SYS_gettid));
        });
        t.join();
        EXPECT_EQ(registered, c.expect);
        EXPECT_EQ(in_proc, std::string(c.expect) + "\n");
    }
}

TEST(ThreadName, UnregisteredThread) {
    // Thread ids are reused and the registry keeps old entries, so only a
    // thread that never ends is sure to be unregistered: this one.
    EXPECT_EQ(util::get_thread_name(), "???");
}

TEST(ThreadName, ConcurrentThreadsKeepTheirOwnNames) {
    const int kThreads = 8;
    std::string got[kThreads];
    std::thread ts[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        // Eight threads register at once, and each must read back its own name, not another's.
        ts[i] = std::thread([i, &got] {
            std::string n = "worker_" + std::to_string(i);
            util::set_thread_name(n.c_str());
            got[i] = util::get_thread_name();
        });
    }
    for (auto& t : ts) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], "worker_" + std::to_string(i));
}

TEST(JoinWithin, JoinsAThreadThatEndsAndLeavesOneThatRuns) {
    std::atomic<bool> release{false};
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void* arg) -> void* {
                      auto* r = static_cast<std::atomic<bool>*>(arg);
                      while (!*r) std::this_thread::yield();
                      return nullptr;
                  },
                  &release),
              0);
    // A zero wait on a running thread returns false and leaves t joinable. That is why the second
    // call can still join it once release lets the loop end.
    EXPECT_FALSE(util::join_within(t, 0));  // still running: stays joinable
    release = true;
    EXPECT_TRUE(util::join_within(t, 60));
}
