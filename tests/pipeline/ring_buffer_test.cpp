/*
 * Single-threaded checks of cRingBuffer and the message ring built on it. A push into a full ring
 * drops the oldest element and counts it in overwrites(). get and get_many return elements oldest
 * first, across the index wrap. A time-out of 1 waits about a second, but only on a synchronized
 * ring. The tests read the count, read and write fields directly, so they fix the index layout as
 * well as the results. push_run is checked where no other thread could make room, so each call
 * returns how many elements it overwrote instead of waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "pipeline/message_ring.h"
#include "pipeline/ring_buffer.h"

TEST(RingBuffer, FullRingOverwritesOldest) {
    cRingBuffer<int, 4> r;
    for (int i = 1; i <= 4; ++i) r.push(i);
    EXPECT_EQ(r.count, 4);
    // Four pushes into capacity 4 wrap the write index back to 0. So read == write means full
    // here, and means empty only when count is also 0.
    EXPECT_EQ(r.read, r.write);
    EXPECT_EQ(r.overwrites(), 0u);
    r.push(5);  // overwrites 1
    EXPECT_EQ(r.overwrites(), 1u);
    EXPECT_EQ(r.count, 4);
    // Pushing 5 overwrote slot 0 and moved read past it, so both indices now sit at 1.
    EXPECT_EQ(r.read, 1);
    EXPECT_EQ(r.write, 1);
    r.push(6);
    EXPECT_EQ(r.read, 2);
    int v = 0;
    // After 5 and 6 replaced 1 and 2, the survivors come out as 3 to 6. A time-out of 0 makes get
    // return at once.
    for (int want = 3; want <= 6; ++want) {
        ASSERT_EQ(r.get(&v, 0), 1);
        EXPECT_EQ(v, want);
    }
    EXPECT_EQ(r.get(&v, 0), 0);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.overwrites(), 2u) << "every element lost is counted, and only those";
}

TEST(RingBuffer, SkipDropsOldestAndIndicesWrap) {
    cRingBuffer<char, 3> r;
    int v;
    (void)v;
    // skip on an empty ring returns 0 and leaves the indices alone.
    EXPECT_EQ(r.skip(), 0);
    for (char c : {'a', 'b', 'c'}) r.push(c);
    // Skipping 'a' frees a slot, so 'd' goes in without an overwrite and the read-out is b, c, d.
    EXPECT_EQ(r.skip(), 1);
    r.push('d');
    char out = 0;
    std::string got;
    while (r.get(&out, 0)) got += out;
    EXPECT_EQ(got, "bcd");
    EXPECT_EQ(r.read, r.write);
}

TEST(RingBuffer, GetManyTakesOldestInOrderAcrossTheWrap) {
    // The two-argument form makes the ring synchronized; the string becomes its lock's debug name,
    // as GlobalRingShape shows for g_msg_ring.
    cRingBuffer<int, 4> r(true, "t");
    for (int i = 1; i <= 6; ++i) r.push(i);  // 1 and 2 overwritten
    EXPECT_EQ(r.overwrites(), 2u);
    int out[8] = {};
    // After the overwrites, read sits at slot 2. So 3, 4 and 5 come from slots 2, 3 and 0, across
    // the wrap.
    ASSERT_EQ(r.get_many(out, 3, 0), 3);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 4);
    EXPECT_EQ(out[2], 5);
    r.push(7);
    r.push(8);
    // Only 6, 7 and 8 remain, in slots 1 to 3, so a request for 8 is cut to 3.
    ASSERT_EQ(r.get_many(out, 8, 0), 3) << "no more than the ring holds";
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(out[2], 8);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.get_many(out, 8, 0), 0);
    r.push(9);
    EXPECT_EQ(r.get_many(out, 0, 0), 0) << "max 0 takes nothing";
    EXPECT_EQ(r.count, 1);
}

TEST(RingBuffer, UnsynchronizedRingNeverWaits) {
    cRingBuffer<int, 2> r;
    EXPECT_EQ(r.synchronized, 0);
    EXPECT_EQ(r.lock, nullptr);
    int v;
    auto t0 = std::chrono::steady_clock::now();
    // An unsynchronized ring has no lock to wait on, so even a time-out of 5 returns empty at
    // once.
    EXPECT_EQ(r.get(&v, 5), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(RingBuffer, EmptySynchronizedRingTimesOut) {
    cRingBuffer<int, 2> r(true, "t");
    int v;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(r.get(&v, 1), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_EQ(r.get(&v, 0), 0) << "a zero time-out does not wait";
}

TEST(MessageRing, GlobalRingShape) {
    EXPECT_EQ(g_msg_ring.capacity, 1024);
    EXPECT_EQ(g_msg_ring.synchronized, 1);
    ASSERT_NE(g_msg_ring.lock, nullptr);
    EXPECT_STREQ(g_msg_ring.lock->debug_name(), "ring");
}

TEST(MessageRing, CarriesEveryField) {
    message_ring_t r(true, "ring-test");
    modes_message_t m;
    // Each field holds a value at or near the end of its range, and rx_sec is negative. A narrowed
    // or sign-dropping copy would then show up.
    for (int i = 0; i < 16; ++i) m.data[i] = static_cast<uint8_t>(0xA0 + i);
    m.rx_sec = -5;
    m.rx_usec = 999999;
    m.ts_sod = 86399;
    m.ts_nsec = 999999999;
    m.ts_type = TS_TYPE_GPS;
    m.signal = 0xFE;
    r.push(m);
    modes_message_t out;
    ASSERT_EQ(r.get(&out, 0), 1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out.data[i], m.data[i]);
    EXPECT_EQ(out.rx_sec, -5);
    EXPECT_EQ(out.rx_usec, 999999);
    EXPECT_EQ(out.ts_sod, 86399u);
    EXPECT_EQ(out.ts_nsec, 999999999u);
    EXPECT_EQ(out.ts_type, TS_TYPE_GPS);
    EXPECT_EQ(out.signal, 0xFE);
}

TEST(RingBuffer, PushRunOverwritesOnlyWhatDoesNotFit) {
    struct Row {
        const char* legend;
        bool synchronized;
        int room_wait_ms;
        uint8_t running;  // the flag the wait ends on
    };
    // None of these may wait: nobody else could make room.
    const Row rows[] = {
        {"unsynchronized ring", false, 600000, 1},
        {"no wait asked for", true, 0, 1},
        {"stopping", true, 600000, 0},
    };
    // Each row gives push_run a reason not to wait: no lock, a room wait of 0, or running already
    // 0.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        cRingBuffer<int, 4> r(row.synchronized, "t");
        const std::atomic<uint8_t> running{row.running};
        const int first[] = {1, 2}, more[] = {3, 4, 5, 6, 7};
        // Two elements fit in an empty ring of four, so nothing is overwritten.
        EXPECT_EQ(r.push_run(first, 2, row.room_wait_ms, &running), 0);
        // Of the five, 3 and 4 fill the free slots. Then 5, 6 and 7 each overwrite the oldest (1,
        // 2, 3), so push_run reports 3 and the ring holds 4 to 7.
        EXPECT_EQ(r.push_run(more, 5, row.room_wait_ms, &running), 3);
        EXPECT_EQ(r.overwrites(), 3u);
        int out[8] = {};
        ASSERT_EQ(r.get_many(out, 8, 0), 4);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 4 + i);
    }
}
