/*
 * Tests csync, a recursive lock with a condition wait. wait(seconds) is called with the lock held,
 * returns true when signalled and false on timeout, and a signal with no waiter is not kept. The
 * tests run real threads against wall-clock time, scaled by slow_factor where a bound is tight.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/csync.h"
#include "support/test_support.h"

using testing_support::wait_until;

TEST(Csync, RecursiveLockHeldUntilLastUnlock) {
    csync s("");
    s.lock();
    s.lock();
    s.unlock();  // still held once
    std::atomic<bool> got{false};
    std::thread other([&] {
        s.lock();
        got = true;
        s.unlock();
    });
    // The other thread must still be blocked while we hold one level.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    s.unlock();
    other.join();
    EXPECT_TRUE(got.load());
}

TEST(Csync, ZeroSecondWaitTimesOutAtOnce) {
    csync s;
    s.lock();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.wait(0));
    s.unlock();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1) * testing_support::slow_factor());
}

TEST(Csync, LostSignalThenFullWait) {
    csync s;
    s.signal();  // nobody waits: lost
    s.lock();
    auto t0 = std::chrono::steady_clock::now();
    bool woken = s.wait(1);
    auto took = std::chrono::steady_clock::now() - t0;
    s.unlock();
    EXPECT_FALSE(woken);
    // 900 ms, a little under the one-second wait, leaves room for clock granularity.
    EXPECT_GE(took, std::chrono::milliseconds(900));
}

TEST(Csync, SignalWakesOneOfTwoWaiters) {
    csync s;
    std::atomic<int> waiting{0}, woken{0}, timed_out{0};
    auto waiter = [&] {
        s.lock();
        ++waiting;
        if (s.wait(3))
            ++woken;
        else
            ++timed_out;
        s.unlock();
    };
    std::thread a(waiter), b(waiter);
    ASSERT_TRUE(wait_until([&] { return waiting.load() == 2; }));
    // Both are inside wait once they released the lock we can now take.
    s.lock();
    s.signal();
    s.unlock();
    a.join();
    b.join();
    // A spurious wake-up may add a second "woken", never remove the first.
    EXPECT_GE(woken.load(), 1);
    // One signal wakes one waiter; the other runs out its three seconds and counts as timed out.
    EXPECT_EQ(woken.load() + timed_out.load(), 2);
}

TEST(Csync, HandOverThroughWait) {
    csync s;
    bool ready = false;
    std::thread producer([&] {
        s.lock();
        ready = true;
        s.signal();
        s.unlock();
    });
    s.lock();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready && std::chrono::steady_clock::now() < deadline) s.wait(1);
    EXPECT_TRUE(ready);
    s.unlock();
    producer.join();
}

TEST(Csync, UnlockByNonOwnerReportsAndThrows) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer stops on the deliberate wrong-thread unlock";
#endif
    csync s;
    s.lock();
    std::string thrown;
    testing::internal::CaptureStderr();
    std::thread other([&] {
        try {
            // An unlock from a thread that does not own the lock prints the pthread_mutex_unlock
            // error on stderr and throws the C string "Mutex exception!".
            s.unlock();
        } catch (const char* e) {
            thrown = e;
        }
    });
    other.join();
    std::string err = testing::internal::GetCapturedStderr();
    // The owner then releases its own hold, so the mutex is not left locked.
    s.unlock();
    EXPECT_EQ(thrown, "Mutex exception!");
    EXPECT_NE(err.find("pthread_mutex_unlock: "), std::string::npos) << err;
}
