#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pipeline/message_ring.h"
#include "pipeline/ring_buffer.h"
#include "support/test_support.h"

TEST(RingBufferThreads, WaitingGetWakesOnPush) {
    for (bool many : {false, true}) {
        SCOPED_TRACE(many ? "get_many" : "get");
        cRingBuffer<int, 8> r(true, "t");
        std::atomic<int> got{0};
        std::atomic<bool> started{false};
        std::thread consumer([&] {
            started = true;
            int v[4] = {};
            if (many ? r.get_many(v, 4, 10) : r.get(v, 10)) got = v[0];
        });
        ASSERT_TRUE(testing_support::wait_until([&] { return started.load(); }));
        r.push(42);
        consumer.join();
        EXPECT_EQ(got.load(), 42);
    }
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
    // Single takes and runs mixed, as the master's batches take them.
    modes_message_t out[16];
    for (int round = 0; !(done && r.size() == 0); ++round) {
        const int n = round % 2 ? r.get_many(out, 16, 1) : r.get(out, 1);
        for (int i = 0; i < n; ++i) {
            if (out[i].rx_sec < last) ordered = false;
            last = out[i].rx_sec;
            ++taken;
        }
    }
    producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last, kTotal);
    EXPECT_GT(taken, 0);
    EXPECT_LE(r.count, 1024);
}
