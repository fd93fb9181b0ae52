// Frame pools and the send queue between the host's hand-over and the relay
// sender. One producer (the host thread) and one consumer (the relay thread)
// each hold at most one frame at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct comp_desc_t;

constexpr size_t BUF_FRAME_DATA = 48;

// What producer and consumer see of a pool frame.
struct buf_frame_t {
    uint32_t len;
    unsigned char data[BUF_FRAME_DATA];
};

buf_frame_t* BUF_newFrame();
void BUF_commitFrame(buf_frame_t* frame);
void BUF_abortFrame(buf_frame_t* frame);

// Null when nothing was queued within `ms` milliseconds.
buf_frame_t* BUF_getFrameTimeout(unsigned ms);
buf_frame_t* BUF_getFrame();
void BUF_releaseFrame(buf_frame_t* frame);
void BUF_putFrame(buf_frame_t* frame);
// Cancellation clean-up of the relay thread: `arg` points to its
// current-frame variable (buf_frame_t*); a held frame goes back to the queue.
void BUF_putBackCleanup(void* arg);

// Batches for the relay: takes up to `max` queued frames, oldest first,
// waiting at most `ms` for the first, and always leaves one frame free or
// queued for the producer. The batch is then released or put back whole
// (in its order, at the head of the queue).
size_t BUF_getFramesTimeout(unsigned ms, buf_frame_t** out, size_t max);
void BUF_releaseHeld();
void BUF_putBackHeld();
// Cancellation clean-up of a relay that holds a batch.
void BUF_putBackHeldCleanup(void* unused);

void BUF_flushAll();
void BUF_flushIfNoHistory();

struct buf_stats_t {
    uint64_t queued;             // filled in at a snapshot
    uint64_t queuedMax;
    uint64_t discardedRun;       // current overflow run
    uint64_t discarded;
    uint64_t discardedWorstRun;
    uint64_t inPool;             // free frames, filled in at a snapshot
    uint64_t pools;              // dynamic pools, filled in at a snapshot
    uint64_t poolsCreated;
    uint64_t poolsMax;
    uint64_t flushes;
    uint64_t uncollected;
    uint64_t gcRuns;
};
void BUF_getStats(buf_stats_t* out);
// Runs the garbage collector's collection at once, without its threshold.
void BUF_collectNow();

// Test seam: the pool allocation (calloc by default; null restores it).
void BUF_setAllocator(void* (*alloc)(size_t n, size_t size));

extern const comp_desc_t BUF_comp;
