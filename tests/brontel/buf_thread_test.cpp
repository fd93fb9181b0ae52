#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "buf_fixture.h"
#include "core/buf.h"
#include "log_capture.h"
#include "support/test_support.h"
#include "util/cfg.h"
#include "util/comp.h"

namespace {

using BufThreads = BufFixture;

TEST_F(BufThreads, CommitWakesTimedWaitAtOnce) {
    ASSERT_EQ(BUF_comp.init(), 1);
    std::atomic<bool> waiting{false};
    buf_frame_t* got = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    std::thread consumer([&] {
        waiting = true;
        got = BUF_getFrameTimeout(60000);
    });
    ASSERT_TRUE(testing_support::wait_until([&] { return waiting.load(); }));
    buf_frame_t* f = BUF_newFrame();
    f->len = 1;
    f->data[0] = 42;
    BUF_commitFrame(f);
    consumer.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data[0], 42);
    // Far below the minute the consumer was prepared to wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    BUF_releaseFrame(got);
}

TEST_F(BufThreads, CancelledConsumerLeavesTheLockFree) {
    ASSERT_EQ(BUF_comp.init(), 1);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* { return BUF_getFrameTimeout(60000); }, nullptr), 0);
    pthread_cancel(t);
    void* r = nullptr;
    pthread_join(t, &r);
    EXPECT_EQ(r, PTHREAD_CANCELED);
    // The mutex was released by the clean-up: the producer goes on.
    BUF_commitFrame(BUF_newFrame());
    EXPECT_EQ(stats().queued, 1u);
}

TEST_F(BufThreads, GarbageCollectorThreadFreesIdlePools) {
    small_pools(3);
    CFG_setBoolean("BUFFER", "GC", true);
    CFG_setInteger("BUFFER", "GCInterval", 1);
    CFG_setInteger("BUFFER", "GCLevel", 0);  // must not divide by zero
    ASSERT_EQ(BUF_comp.init(), 1);
    LogCapture cap;
    for (int i = 0; i < 5; ++i) BUF_commitFrame(BUF_newFrame());
    ASSERT_EQ(stats().pools, 1u);
    for (int i = 0; i < 5; ++i) BUF_releaseFrame(BUF_getFrameTimeout(0));
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, BUF_comp.threadMain, nullptr), 0);
    bool freed = testing_support::wait_until([] { return stats().pools == 0; }, std::chrono::milliseconds(10000));
    pthread_cancel(t);
    pthread_join(t, nullptr);
    ASSERT_TRUE(freed);
    EXPECT_GE(stats().gcRuns, 1u);
    EXPECT_TRUE(cap.contains("[DEBUG] [BUF] Running Garbage Collector\n"));
    EXPECT_TRUE(cap.contains("[DEBUG] [BUF] Destroyed 1 of 1 dynamic pools\n"));
}

}  // namespace
