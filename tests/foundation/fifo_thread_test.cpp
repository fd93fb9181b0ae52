/*
 * Exercises cfifo across threads, with each test building its own queue. A pop on an empty queue
 * waits about as long as its timeout and then fails. A push releases a waiting pop. wake()
 * releases pollers whose keep flag has been cleared. Two producers and two consumers pass 4000
 * heap messages through one queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/fifo.h"
#include "support/test_support.h"

using Clock = std::chrono::steady_clock;

TEST(FifoThreads, PopWaitsThenTimesOut) {
    cfifo q(true, 1);
    cfifomsg* out = nullptr;
    auto t0 = Clock::now();
    // A timeout of 1 must hold the caller close to a second; the 900 ms bound leaves slack for the
    // clock.
    EXPECT_EQ(q.pop(&out, 1), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(900));
}

TEST(FifoThreads, PushWakesWaitingPop) {
    cfifo q(true, 1);
    cfifomsg m;
    // -1 marks a consumer that has not returned yet; pop gives 1 when it hands out a message.
    std::atomic<int> result{-1};
    std::atomic<cfifomsg*> got{nullptr};
    std::thread consumer([&] {
        cfifomsg* out = nullptr;
        result = q.pop(&out, 60);
        got = out;
    });
    // Whether the push lands before or during the wait, the pop gets it.
    q.push(&m);
    ASSERT_TRUE(testing_support::wait_until([&] { return result.load() != -1; }));
    consumer.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(got.load(), &m);
}

TEST(FifoThreads, WakeEndsEveryWaiter) {
    cfifo q(true, 1);
    std::atomic<uint8_t> keep{1};
    std::atomic<int> done{0};
    std::thread a([&] {
        cfifomsg* out = nullptr;
        while (keep) q.pop(&out, 60, &keep);
        ++done;
    });
    std::thread b([&] {
        cfifomsg* out = nullptr;
        while (keep) q.pop(&out, 60, &keep);
        ++done;
    });
    // The flag is cleared before wake, so each woken pop sees 0 and its loop ends; 2 is one wake
    // per waiting thread.
    keep = 0;
    q.wake(2);
    ASSERT_TRUE(testing_support::wait_until([&] { return done.load() == 2; }));
    a.join();
    b.join();
}

TEST(FifoThreads, ProducersAndConsumers) {
    cfifo q(true, 1);
    const int kEach = 2000;
    std::atomic<int> consumed{0};
    std::atomic<uint8_t> keep{1};
    auto consume = [&] {
        cfifomsg* out = nullptr;
        while (keep) {
            // Short 1-unit pops make each consumer recheck keep often; on success the consumer
            // owns the message and deletes it.
            if (q.pop(&out, 1, &keep)) {
                delete out;
                ++consumed;
            }
        }
    };
    auto produce = [&] {
        for (int i = 0; i < kEach;) {
            auto* m = new cfifomsg(i % 3);
            if (q.push(m)) {
                ++i;
            } else {
                delete m;
                std::this_thread::yield();
            }
        }
    };
    std::thread c1(consume), c2(consume), p1(produce), p2(produce);
    p1.join();
    p2.join();
    ASSERT_TRUE(testing_support::wait_until([&] { return consumed.load() == 2 * kEach; }, std::chrono::seconds(30)));
    // Cleared only after all 2 * kEach messages were consumed, so no message is left in the queue;
    // wake then ends the consumers' waits.
    keep = 0;
    q.wake(2);
    c1.join();
    c2.join();
}
