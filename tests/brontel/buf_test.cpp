/*
 * Exercises the frame buffer's pools through the fixture: a producer takes a frame with
 * BUF_newFrame and queues it with BUF_commitFrame, while a consumer takes frames one at a time or
 * in batches and then releases them or puts them back. Each test starts from default options
 * unless it sets its own, builds the component and reads its counters through stats(). The default
 * static pool holds 200 frames, as the inPool checks show. Every queued frame carries a one-byte
 * tag, so order can be checked by reading tags back. The death tests check the call order the
 * component asserts.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "buf_fixture.h"
#include "core/buf.h"
#include "log_capture.h"
#include "util/cfg.h"
#include "util/comp.h"

namespace {

// Allocator that always fails; tests install it after build() so later pool allocations fail and
// the fallbacks can be checked.
void* no_memory(size_t, size_t) { return nullptr; }

using Buf = BufFixture;

// When all 200 frames are queued and none is free, BUF_newFrame hands back the oldest queued
// frame, tag 0, and counts a discard.
TEST_F(Buf, ExhaustedPoolReusesOldestQueuedFrame) {
    build();
    std::vector<buf_frame_t*> frames;
    for (int i = 0; i < 200; ++i) frames.push_back(queue(static_cast<unsigned char>(i)));
    EXPECT_EQ(stats().queued, 200u);
    EXPECT_EQ(stats().inPool, 0u);

    buf_frame_t* f = BUF_newFrame();
    EXPECT_EQ(f, frames[0]);
    BUF_commitFrame(f);
    buf_stats_t s = stats();
    EXPECT_EQ(s.discarded, 1u);
    EXPECT_EQ(s.discardedRun, 1u);
    EXPECT_EQ(s.discardedWorstRun, 1u);
    EXPECT_EQ(s.queued, 200u);
    EXPECT_EQ(s.queuedMax, 200u);

    // This reuses the frame tagged 1, so tags 0 and 1 are both gone and the head is tag 2.
    queue(7);  // second discard in the same run
    // The oldest queued frame now carries tag 2.
    buf_frame_t* got = BUF_getFrameTimeout(0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->data[0], 2);
    BUF_releaseFrame(got);
    // The released frame is free again, so no queued frame is taken: discardedRun drops to 0 while
    // the worst run stays 2.
    queue(8);  // from the free list: ends the run
    s = stats();
    EXPECT_EQ(s.discardedRun, 0u);
    EXPECT_EQ(s.discarded, 2u);
    EXPECT_EQ(s.discardedWorstRun, 2u);
}

// A frame given back with BUF_putFrame goes ahead of the rest of the queue, not behind it.
TEST_F(Buf, PutBackFrameIsSentFirst) {
    build();
    queue('a');
    queue('b');
    buf_frame_t* f = BUF_getFrameTimeout(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->data[0], 'a');
    BUF_putFrame(f);
    f = BUF_getFrameTimeout(0);
    EXPECT_EQ(f->data[0], 'a');
    BUF_releaseFrame(f);
    f = BUF_getFrameTimeout(0);
    EXPECT_EQ(f->data[0], 'b');
    buf_frame_t* held = f;
    // Puts the held frame back at the head and clears the caller's pointer, as the next check
    // shows.
    BUF_putBackCleanup(&held);  // what a cancelled relay leaves behind
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(BUF_getFrameTimeout(0)->data[0], 'b');
}

// The tags of a batch, in its order.
std::string tags(buf_frame_t* const* frames, size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += static_cast<char>(frames[i]->data[0]);
    return t;
}

// The tags of everything queued, taken and released in order.
std::string drain() {
    std::string t;
    buf_frame_t* batch[64];
    // Stops only when a zero-wait fetch finds nothing; each batch is released before the next
    // fetch.
    while (size_t n = BUF_getFramesTimeout(0, batch, 64)) {
        t += tags(batch, n);
        BUF_releaseHeld();
    }
    return t;
}

TEST_F(Buf, BatchPutBackAfterAFailedSendKeepsTheOrder) {
    build();
    for (char c : std::string("abcd")) queue(static_cast<unsigned char>(c));
    buf_frame_t* batch[64];
    // Asks for 3 of the 4 queued frames; 'd' stays queued.
    ASSERT_EQ(BUF_getFramesTimeout(0, batch, 3), 3u);
    EXPECT_EQ(tags(batch, 3), "abc");
    EXPECT_EQ(stats().queued, 1u);
    queue('e');  // the producer goes on while the batch is out
    // The held batch goes back ahead of 'd' and 'e', so the queue order is restored.
    BUF_putBackHeld();  // the send failed
    EXPECT_EQ(drain(), "abcde");
    // All 200 frames are free again once the drain has released every batch.
    EXPECT_EQ(stats().inPool, 200u);
}

TEST_F(Buf, BatchReleasedAfterASendFreesItsFrames) {
    build();
    for (char c : std::string("abc")) queue(static_cast<unsigned char>(c));
    buf_frame_t* batch[64];
    ASSERT_EQ(BUF_getFramesTimeout(0, batch, 64), 3u);
    // Frames in a held batch count neither as queued nor as free: 200 - 3 = 197.
    EXPECT_EQ(stats().inPool, 197u);
    BUF_releaseHeld();
    EXPECT_EQ(stats().inPool, 200u);
    EXPECT_EQ(stats().queued, 0u);
    EXPECT_EQ(BUF_getFramesTimeout(0, batch, 64), 0u);
}

TEST_F(Buf, BatchPutBackByTheCancellationCleanUp) {
    build();
    for (char c : std::string("xyz")) queue(static_cast<unsigned char>(c));
    buf_frame_t* batch[64];
    ASSERT_EQ(BUF_getFramesTimeout(0, batch, 2), 2u);
    // Puts back the held batch even with a null argument.
    BUF_putBackHeldCleanup(nullptr);  // what a cancelled relay leaves behind
    EXPECT_EQ(drain(), "xyz");
}

// A batch of the relay's size from a full static pool must leave the
// producer a frame: with a pool of 64 or less and no dynamic pools, a
// whole-queue batch used to make BUF_newFrame abort the host.
TEST_F(Buf, BatchFromASmallPoolLeavesTheProducerAFrame) {
    // taken is the batch size expected from a request for 64: backlog - 1 up to 64, so one queued
    // frame is always left out.
    struct Case {
        uint32_t backlog;
        bool history;  // dynamic pools allowed, but there is no memory for one
        size_t taken;
    };
    // Backlog 65 gives 64 because the request caps the batch, and the left-out frame is tag 64.
    const Case cases[] = {{2, false, 1}, {3, false, 2}, {64, false, 63}, {65, false, 64}, {2, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.backlog) + (c.history ? " with history" : ""));
        CFG_setInteger("BUFFER", "StaticBacklog", c.backlog);
        CFG_setBoolean("BUFFER", "History", c.history);
        build();
        BUF_setAllocator(no_memory);
        for (uint32_t i = 0; i < c.backlog; ++i) queue(static_cast<unsigned char>(i));
        buf_frame_t* batch[64];
        ASSERT_EQ(BUF_getFramesTimeout(0, batch, 64), c.taken);
        EXPECT_EQ(batch[0]->data[0], 0);
        // The producer gets the one frame left: the oldest queued one.
        buf_frame_t* f = BUF_newFrame();
        // With no free frame and no memory for a pool, the producer reuses the left-out frame,
        // whose tag is c.taken.
        EXPECT_EQ(f->data[0], static_cast<unsigned char>(c.taken));
        f->data[0] = 'n';
        BUF_commitFrame(f);
        // The batch goes back ahead of the reused frame, so the drain yields tags 0 to taken - 1
        // and then 'n'.
        BUF_putBackHeld();
        std::string expect;
        for (size_t i = 0; i < c.taken; ++i) expect += static_cast<char>(i);
        EXPECT_EQ(drain(), expect + "n");
        BUF_setAllocator(nullptr);
        // Torn down here so the next case builds with its own options; TearDown tears down only
        // the last.
        BUF_comp.destruct(&BUF_comp);
    }
}

TEST_F(Buf, EmptyQueueTimesOut) {
    build();
    EXPECT_EQ(BUF_getFrameTimeout(0), nullptr);
    // Both a zero wait and a 20 wait return null on an empty queue.
    EXPECT_EQ(BUF_getFrameTimeout(20), nullptr);
}

TEST_F(Buf, Flushes) {
    build();
    queue(1);
    queue(2);
    BUF_flushIfNoHistory();
    EXPECT_EQ(stats().queued, 0u);
    EXPECT_EQ(stats().flushes, 1u);
    EXPECT_EQ(stats().inPool, 200u);

    // Options are read when the component is built, so it is torn down before History is switched
    // on.
    BUF_comp.destruct(&BUF_comp);
    CFG_setBoolean("BUFFER", "History", true);
    build();
    BUF_comp.resetStats();
    queue(1);
    // With History on, this leaves the queue untouched; only BUF_flushAll empties it.
    BUF_flushIfNoHistory();
    EXPECT_EQ(stats().queued, 1u);
    EXPECT_EQ(stats().flushes, 0u);
    BUF_flushAll();
    EXPECT_EQ(stats().queued, 0u);
    EXPECT_EQ(stats().flushes, 1u);
    BUF_comp.resetStats();
    EXPECT_EQ(stats().flushes, 0u);
}

TEST_F(Buf, DynamicPoolsGrowThenReuse) {
    small_pools(3);
    build();
    struct Step {
        int frame;
        const char* line;  // expected DEBUG line, or ""
    };
    // The 2 static frames hold 1 and 2; frame 3 creates a pool for 3 to 5, frame 6 one for 6 to 8,
    // and frame 9 finds no free frame and no third pool, so it reuses frame 1.
    const Step steps[] = {{1, ""}, {2, ""}, {3, "[DEBUG] [BUF] Created another pool (1/2)\n"},
                          {4, ""}, {5, ""}, {6, "[DEBUG] [BUF] Created another pool (2/2)\n"},
                          {7, ""}, {8, ""}, {9, ""}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.frame);
        LogCapture cap;
        queue(static_cast<unsigned char>(s.frame));
        EXPECT_EQ(cap.out(), s.line);
    }
    buf_stats_t st = stats();
    EXPECT_EQ(st.poolsCreated, 2u);
    EXPECT_EQ(st.poolsMax, 2u);
    EXPECT_EQ(st.pools, 2u);
    EXPECT_EQ(st.discarded, 1u);  // the ninth reused the first
    // Frame 1 was reused by frame 9, so the head is frame 2.
    EXPECT_EQ(BUF_getFrameTimeout(0)->data[0], 2);
}

TEST_F(Buf, CollectorFreesOnlyWhollyFreePools) {
    small_pools(3);
    build();
    // Frames 1 and 2 use the static pool, 3 to 5 the first dynamic pool and 6 to 8 the second.
    for (int i = 1; i <= 8; ++i) queue(static_cast<unsigned char>(i));  // 2 static + 2 pools
    // Send 1..7: frame 8 (second pool) stays queued.
    for (int i = 1; i <= 7; ++i) BUF_releaseFrame(BUF_getFrameTimeout(0));
    {
        LogCapture cap;
        BUF_collectNow();
        // Of the 7 free frames, the 5 from dynamic pools go back to their pools; the first pool is
        // wholly free and destroyed, while the second keeps frame 8 queued.
        EXPECT_EQ(cap.out(),
                  "[DEBUG] [BUF] Collected 5 of 7 frames from overall pool to their dynamic pools\n"
                  "[DEBUG] [BUF] Destroyed 1 of 2 dynamic pools\n");
    }
    EXPECT_EQ(stats().pools, 1u);
    // Only the 2 static frames remain in the shared free pool.
    EXPECT_EQ(stats().inPool, 2u);
    // Two static frames free, then the surviving pool's collected frames.
    queue(20);
    queue(21);
    LogCapture cap;
    // The static frames are used up, so this frame comes from the surviving pool, which logs and
    // counts an uncollected pool.
    queue(22);
    EXPECT_EQ(cap.out(), "[DEBUG] [BUF] Uncollected pool\n");
    EXPECT_EQ(stats().uncollected, 1u);
}

TEST_F(Buf, ZeroDynamicBacklogMeansNoDynamicPools) {
    small_pools(0);
    build();
    LogCapture cap;
    for (int i = 0; i < 5; ++i) queue(static_cast<unsigned char>(i));
    EXPECT_EQ(stats().pools, 0u);
    // Two static frames and no dynamic pools: frames 2, 3 and 4 each reuse the oldest queued
    // frame, 3 discards.
    EXPECT_EQ(stats().discarded, 3u);
    EXPECT_EQ(cap.all(), "");
}

TEST_F(Buf, DynamicPoolWithoutMemoryReusesOldest) {
    CFG_setBoolean("BUFFER", "History", true);
    CFG_setInteger("BUFFER", "StaticBacklog", 2);
    build();
    BUF_setAllocator(no_memory);
    LogCapture cap;
    for (int i = 0; i < 3; ++i) queue(static_cast<unsigned char>(i));
    EXPECT_EQ(stats().discarded, 1u);
    // A failed dynamic pool allocation falls back to reuse without logging anything.
    EXPECT_EQ(cap.all(), "");
}

TEST_F(Buf, StaticPoolWithoutMemoryFailsInit) {
    BUF_setAllocator(no_memory);
    LogCapture cap;
    // Allocation fails at init itself, so init returns 0 and logs strerror with the errno value.
    EXPECT_EQ(BUF_comp.init(), 0);
    EXPECT_EQ(cap.err(), "[ERROR] [BUF] malloc failed: could not allocate static pool: " +
                             std::string(strerror(ENOMEM)) + " (" + std::to_string(ENOMEM) + ")\n");
}

TEST_F(Buf, SectionCheckFixesValues) {
    CFG_setInteger("BUFFER", "StaticBacklog", 1);
    CFG_setBoolean("BUFFER", "GC", true);
    LogCapture cap;
    // The check raises StaticBacklog to 2 and turns GC off because History is off by default,
    // warning for each and still returning 1.
    EXPECT_EQ(CFG_checkAll(), 1);
    EXPECT_EQ(cap.out(),
              "[WARN] [BUF] BUFFER.staticBacklog was increased to 2\n"
              "[WARN] [BUF] Ignoring BUFFER.GC because BUFFER.history is not enabled\n");
    EXPECT_EQ(*static_cast<uint32_t*>(CFG_findOption("BUFFER", "StaticBacklog")->storage), 2u);
    EXPECT_FALSE(*static_cast<bool*>(CFG_findOption("BUFFER", "GC")->storage));
}

using BufDeathTest = Buf;

TEST_F(BufDeathTest, Contracts) {
    // Each block runs in a child process. Here init is called without the section check, so the
    // backlog of 1 reaches its assertion.
    EXPECT_DEATH(
        {
            CFG_setInteger("BUFFER", "StaticBacklog", 1);
            BUF_comp.init();
        },
        "cfg.statBacklog >= 2");
    // A second BUF_newFrame before committing the first aborts.
    EXPECT_DEATH(
        {
            BUF_comp.init();
            BUF_newFrame();
            BUF_newFrame();
        },
        "!newFrame");
    // Only the frame handed out by BUF_newFrame may be committed.
    EXPECT_DEATH(
        {
            BUF_comp.init();
            buf_frame_t other{};
            BUF_newFrame();
            BUF_commitFrame(&other);
        },
        "&newFrame->frame == frame");
    // A second take before the first frame is released or put back aborts.
    EXPECT_DEATH(
        {
            BUF_comp.init();
            queue(1);
            queue(2);
            BUF_getFrameTimeout(0);
            BUF_getFrameTimeout(0);
        },
        "!currentFrame");
    // Only the frame taken last may be released.
    EXPECT_DEATH(
        {
            BUF_comp.init();
            buf_frame_t other{};
            BUF_releaseFrame(&other);
        },
        "frame == &currentFrame->frame");
}

}  // namespace
