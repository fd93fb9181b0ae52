#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pipeline/message_ring.h"
#include "pipeline/ring_buffer.h"
#include "support/test_support.h"

TEST(RingBufferThreads, WaitingGetWakesOnPush) {
    cRingBuffer<int, 8> r(true, "t");
    std::atomic<int> got{0};
    std::atomic<bool> started{false};
    std::thread consumer([&] {
        started = true;
        int v = 0;
        if (r.get(&v, 10)) got = v;
    });
    ASSERT_TRUE(testing_support::wait_until([&] { return started.load(); }));
    r.push(42);
    consumer.join();
    EXPECT_EQ(got.load(), 42);
}

TEST(RingBufferThreads, ProducerAndConsumerLoseOnlyWhatOverflowed) {
    message_ring_t r(true, "ring-test");
    constexpr int kTotal = 20000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        modes_message_t m;
        for (int i = 1; i <= kTotal; ++i) {
            m.rx_sec = i;
            r.push(m);
        }
        done = true;
        r.push(m);  // a wake-up for a consumer waiting on the empty ring
    });
    int last = 0, taken = 0;
    bool ordered = true;
    modes_message_t out;
    while (!(done && r.size() == 0)) {
        if (r.get(&out, 1)) {
            if (out.rx_sec < last) ordered = false;
            last = out.rx_sec;
            ++taken;
        }
    }
    producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last, kTotal);
    EXPECT_GT(taken, 0);
    EXPECT_LE(r.count, 1024);
}
