/*
 * Two-thread checks of the synchronized ring's waits. A blocked get or get_many wakes when an
 * element is pushed, and a producer blocked in push_run wakes when a consumer frees room.
 * wake_waiters ends either wait early. Each test pairs the main thread with one spawned thread.
 * The final checks run after joining it, so they read settled values. testing_support::wait_until
 * holds the main thread back until the other side is in place.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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
            // get fills only v[0]; get_many may return up to four, but only the first is checked.
            // The time-out of 10 bounds the test if the wake-up is lost.
            if (many ? r.get_many(v, 4, 10) : r.get(v, 10)) got = v[0];
        });
        // started is set just before the call, so the push may land before the consumer waits. The
        // element is then already there, and the call returns it at once.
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
        // The repeated push carries rx_sec kTotal again. The non-decreasing order check still
        // passes, and last ends at kTotal either way.
        r.push(m);  // a wake-up for a consumer waiting on the empty ring
    });
    int last = 0, taken = 0;
    bool ordered = true;
    // Single takes and runs mixed, as the master's batches take them.
    modes_message_t out[16];
    // The loop ends only when the producer is done and the ring is drained, so the final push is
    // always read. Overflowed messages are simply never seen, which is why taken is only checked
    // to be positive.
    for (int round = 0; !(done && r.size() == 0); ++round) {
        const int n = round % 2 ? r.get_many(out, 16, 1) : r.get(out, 1);
        for (int i = 0; i < n; ++i) {
            // rx_sec only grows on the producer side, so a smaller value than the last means
            // messages came out of order.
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

TEST(RingBufferThreads, FullRingWaitsForRoomAndLosesNothing) {
    // Runs shorter than the ring, as long and longer; the consumer starts
    // only once the ring is full, so the producer has to wait for room.
    for (int run : {1, 3, 8, 21}) {
        SCOPED_TRACE(run);
        cRingBuffer<int, 8> r(true, "t");
        constexpr int kTotal = 200;
        const std::atomic<uint8_t> running{1};
        std::thread producer([&] {
            int items[32];
            for (int next = 0; next < kTotal;) {
                int n = 0;
                while (n < run && next < kTotal) items[n++] = next++;
                // With running at 1 and a very long room wait, push_run blocks until the consumer
                // frees space instead of overwriting. That is why overwrites() must end at 0.
                r.push_run(items, n, 600000, &running);
            }
        });
        // With run 21, longer than the ring of 8, a single push_run call has to wait for room more
        // than once.
        ASSERT_TRUE(testing_support::wait_until([&] { return r.size() == 8; }));
        std::vector<int> got;
        int out[5];
        for (int round = 0; got.size() < size_t(kTotal); ++round) {
            // Batch sizes cycle through 1 to 5, so reads split the producer's runs at varying
            // places. A 0 after the time-out ends the loop, and the size check below then fails.
            const int n = r.get_many(out, 1 + round % 5, 10);
            if (n == 0) break;
            got.insert(got.end(), out, out + n);
        }
        producer.join();
        ASSERT_EQ(got.size(), size_t(kTotal));
        for (int i = 0; i < kTotal; ++i) ASSERT_EQ(got[size_t(i)], i);
        EXPECT_EQ(r.overwrites(), 0u);
    }
}

TEST(RingBufferThreads, WakeWaitersEndsEitherWait) {
    for (bool producer_side : {false, true}) {
        SCOPED_TRACE(producer_side ? "producer waiting for room" : "consumer waiting for an element");
        cRingBuffer<int, 2> r(true, "t");
        const std::atomic<uint8_t> running{1};
        const int full[] = {1, 2};
        // Filling both slots first makes the waiter's push_run block for room.
        if (producer_side) r.push_run(full, 2, 0, &running);
        std::atomic<bool> done{false};
        std::atomic<int> result{-1};
        std::thread waiter([&] {
            int v = 0;
            const int item = 3;
            // Both waits run far longer than the test, so only wake_waiters can end them in time.
            result = producer_side ? r.push_run(&item, 1, 600000, &running) : r.get(&v, 600);
            done = true;
        });
        // The waiter may not be waiting yet when the first call comes.
        EXPECT_TRUE(testing_support::wait_until([&] {
            // Calling it inside the predicate repeats the wake-up on every poll until the waiter
            // reports done.
            r.wake_waiters();
            return done.load();
        }));
        waiter.join();
        EXPECT_EQ(result.load(), producer_side ? 1 : 0) << "a woken producer overwrites, a woken consumer gets nothing";
    }
}
