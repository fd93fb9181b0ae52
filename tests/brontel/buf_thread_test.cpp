/*
 * Exercises the frame buffer across threads: a commit waking a blocked consumer, cancellation of a
 * waiting consumer and of a relay holding a batch, the reserve frame left to the producer, and the
 * garbage-collector thread freeing an idle pool. Each test calls BUF_comp.init() itself, after any
 * CFG_set call it needs. Hand-offs between threads use an atomic flag polled by
 * testing_support::wait_until. The flag is set just before the blocking call, so the commit may
 * land before or during the wait, and either order must deliver the frame.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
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
        // The consumer blocks for up to 60000 ms; only the commit below can end the wait early.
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
    // A lambda without captures converts to the plain function pointer pthread_create needs; the
    // thread's result is whatever BUF_getFrameTimeout returns.
    ASSERT_EQ(pthread_create(&t, nullptr, [](void*) -> void* { return BUF_getFrameTimeout(60000); }, nullptr), 0);
    // Nothing is committed before this, so the thread is either in its minute-long wait or about
    // to enter it, and the join then reports PTHREAD_CANCELED.
    pthread_cancel(t);
    void* r = nullptr;
    pthread_join(t, &r);
    EXPECT_EQ(r, PTHREAD_CANCELED);
    // The mutex was released by the clean-up: the producer goes on.
    BUF_commitFrame(BUF_newFrame());
    EXPECT_EQ(stats().queued, 1u);
}

TEST_F(BufThreads, CancelledWhileHoldingABatchPutsItBackInOrder) {
    ASSERT_EQ(BUF_comp.init(), 1);
    for (unsigned char c : {'a', 'b', 'c'}) {
        buf_frame_t* f = BUF_newFrame();
        f->len = 1;
        f->data[0] = c;
        BUF_commitFrame(f);
    }
    // Static because the capture-less relay below cannot see locals; reset because a static keeps
    // its value across runs of the test.
    static std::atomic<size_t> held{0};
    held = 0;
    pthread_t t;
    // A relay that holds a batch and waits (a send on a slow connection),
    // there on a condition that nothing signals.
    auto relay = [](void*) -> void* {
        static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
        static pthread_cond_t never = PTHREAD_COND_INITIALIZER;
        buf_frame_t* batch[64];
        // Pushed before the batch is taken, so a cancel at any later point hands the held frames
        // back.
        pthread_cleanup_push(BUF_putBackHeldCleanup, nullptr);
        // A zero timeout takes the three queued frames without waiting.
        held = BUF_getFramesTimeout(0, batch, 64);
        pthread_mutex_lock(&m);
        // Handlers run last-pushed first, so the mutex, which pthread_cond_wait takes back before
        // cancellation proceeds, is unlocked before the batch is put back.
        pthread_cleanup_push([](void* p) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(p)); }, &m);
        for (;;) pthread_cond_wait(&never, &m);
        // Never reached; pthread_cleanup_push and pthread_cleanup_pop must pair in the same scope.
        pthread_cleanup_pop(0);
        pthread_cleanup_pop(0);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, nullptr, relay, nullptr), 0);
    ASSERT_TRUE(testing_support::wait_until([] { return held.load() == 3; }));
    EXPECT_EQ(stats().queued, 0u);
    pthread_cancel(t);
    pthread_join(t, nullptr);
    // All three back at the head, in their order, and no batch held.
    buf_frame_t* batch[64];
    ASSERT_EQ(BUF_getFramesTimeout(0, batch, 64), 3u);
    EXPECT_EQ(std::string({static_cast<char>(batch[0]->data[0]), static_cast<char>(batch[1]->data[0]),
                           static_cast<char>(batch[2]->data[0])}),
              "abc");
    BUF_releaseHeld();
}

TEST_F(BufThreads, BatchOfTheReserveWaitsForTheProducer) {
    // Two frames: the producer holds one, the other is queued. That one is
    // the producer's reserve, so the relay waits for the next commit.
    CFG_setInteger("BUFFER", "StaticBacklog", 2);
    ASSERT_EQ(BUF_comp.init(), 1);
    buf_frame_t* first = BUF_newFrame();
    first->len = 1;
    first->data[0] = 1;
    BUF_commitFrame(first);
    buf_frame_t* second = BUF_newFrame();
    std::atomic<bool> waiting{false};
    // Starts at 99 so a relay that never stored a result is told apart from one that took 0.
    std::atomic<size_t> taken{99};
    std::thread relay([&] {
        buf_frame_t* batch[64];
        waiting = true;
        taken = BUF_getFramesTimeout(60000, batch, 64);
        if (taken) BUF_releaseHeld();
    });
    ASSERT_TRUE(testing_support::wait_until([&] { return waiting.load(); }));
    second->len = 1;
    second->data[0] = 2;
    BUF_commitFrame(second);
    relay.join();
    EXPECT_EQ(taken.load(), 1u) << "one frame taken, one left for the producer";
    EXPECT_EQ(stats().queued, 1u);
}

TEST_F(BufThreads, GarbageCollectorThreadFreesIdlePools) {
    small_pools(3);
    CFG_setBoolean("BUFFER", "GC", true);
    CFG_setInteger("BUFFER", "GCInterval", 1);
    CFG_setInteger("BUFFER", "GCLevel", 0);  // must not divide by zero
    ASSERT_EQ(BUF_comp.init(), 1);
    LogCapture cap;
    // After five commits and five releases below, the single dynamic pool holds no frames, which
    // is what the collector thread frees.
    for (int i = 0; i < 5; ++i) BUF_commitFrame(BUF_newFrame());
    ASSERT_EQ(stats().pools, 1u);
    for (int i = 0; i < 5; ++i) BUF_releaseFrame(BUF_getFrameTimeout(0));
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, BUF_comp.threadMain, nullptr), 0);
    // Waits up to 10 s, well above the 1 s GCInterval.
    bool freed = testing_support::wait_until([] { return stats().pools == 0; }, std::chrono::milliseconds(10000));
    // Cancelled before the assert, so a failed wait never leaves the thread running past the test.
    pthread_cancel(t);
    pthread_join(t, nullptr);
    ASSERT_TRUE(freed);
    EXPECT_GE(stats().gcRuns, 1u);
    EXPECT_TRUE(cap.contains("[DEBUG] [BUF] Running Garbage Collector\n"));
    EXPECT_TRUE(cap.contains("[DEBUG] [BUF] Destroyed 1 of 1 dynamic pools\n"));
}

}  // namespace
