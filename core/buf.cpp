// Frame pools and the send queue.
//
// Every frame lives in one preallocated pool and moves between intrusive
// lists (free list, send queue, a pool's own collected list) in constant
// time, so the host's hand-over never allocates with the defaults. When no
// frame is free the oldest queued one is reused: under overload the oldest
// data goes first and the producer never waits.
#include "core/buf.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "util/cfg.h"
#include "util/comp.h"
#include "util/log.h"

namespace {

const char kMod[] = "BUF";

struct pool_t;

// A frame sits on at most one list at a time through next/prev. `pool` records whose memory holds
// it, so collection can send it back to that pool.
struct frame_t {
    buf_frame_t frame;  // first: producer and consumer see only this part
    frame_t* next;
    frame_t* prev;
    pool_t* pool;
};

// Doubly linked list with a cached count. The GC threshold, batch_room and the stats read `count`,
// so every push and remove keeps it exact.
struct list_t {
    frame_t* head;
    frame_t* tail;
    size_t count;
};

// One block of n frames. Dynamic pools are linked from poolsHead to poolsTail through next/prev;
// staticPool is never linked there, so the collector never frees it.
struct pool_t {
    frame_t* frames;
    size_t n;
    pool_t* next;
    pool_t* prev;
    list_t own;  // collected frames, between a collector run and reuse
};

struct buf_cfg_t {
    uint32_t statBacklog;
    uint32_t dynBacklog;
    uint32_t dynIncrements;
    bool history;
    bool gc;
    uint32_t gcInterval;
    uint32_t gcLevel;
};
buf_cfg_t cfg;

// Defaults: 200 static frames, dynamic pools of 1000 frames, at most 1080 dynamic pools when
// history is on, and a GC pass every 120 seconds at level 2.
cfg_option_t options[] = {
    {"StaticBacklog", CFG_VALUE_TYPE_INT, &cfg.statBacklog, nullptr, 0, {nullptr, 200, false, 0}, false},
    {"DynamicBacklog", CFG_VALUE_TYPE_INT, &cfg.dynBacklog, nullptr, 0, {nullptr, 1000, false, 0}, false},
    {"DynamicIncrements", CFG_VALUE_TYPE_INT, &cfg.dynIncrements, nullptr, 0, {nullptr, 1080, false, 0}, false},
    {"History", CFG_VALUE_TYPE_BOOL, &cfg.history, nullptr, 0, {nullptr, 0, false, 0}, false},
    {"GC", CFG_VALUE_TYPE_BOOL, &cfg.gc, nullptr, 0, {nullptr, 0, false, 0}, false},
    {"GCInterval", CFG_VALUE_TYPE_INT, &cfg.gcInterval, nullptr, 0, {nullptr, 120, false, 0}, false},
    {"GCLevel", CFG_VALUE_TYPE_INT, &cfg.gcLevel, nullptr, 0, {nullptr, 2, false, 0}, false},
};
int cfgFix(cfg_section_t* sect);
cfg_section_t cfgDesc = {"BUFFER", cfgFix, sizeof options / sizeof options[0], options};

// Guards every list, pool, newFrame, currentFrame and the stats below; each public function takes
// it.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// Broadcast on each commit. It is set up once through g_condOnce in construct, because it needs
// the monotonic clock attribute and so cannot use a static initializer.
pthread_cond_t g_cond;
pthread_once_t g_condOnce = PTHREAD_ONCE_INIT;

list_t freeList;
list_t queue;
pool_t staticPool;
pool_t* poolsHead;
pool_t* poolsTail;
size_t poolCount;
size_t maxPools;
// The frame the producer is filling, between BUF_newFrame and commit or abort; there is at most
// one at a time, which is asserted.
frame_t* newFrame;
// The single frame the consumer holds between a BUF_getFrame call and its release or put-back.
frame_t* currentFrame;
list_t held;  // a batch the consumer holds (empty unless batching)
buf_stats_t stats;

// Called calloc-style (count, size) for pools and frames; with the default, new pools and frames
// start zeroed.
void* (*g_alloc)(size_t, size_t) = calloc;

// Cleanup handler: releases g_lock if the thread is cancelled while holding it, for example inside
// a condition wait.
void unlock(void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }

// The frame wait measures against the monotonic clock: a step of the wall
// clock must not stall or hurry the keep-alives.
void init_cond() {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&g_cond, &a);
    pthread_condattr_destroy(&a);
}


// The list primitives run in constant time, allocate nothing and expect g_lock held. A pushed
// frame must not still be on another list, or that list keeps stale links to it.
void push_tail(list_t& l, frame_t* f) {
    f->next = nullptr;
    f->prev = l.tail;
    if (l.tail)
        l.tail->next = f;
    else
        l.head = f;
    l.tail = f;
    ++l.count;
}

void push_head(list_t& l, frame_t* f) {
    f->prev = nullptr;
    f->next = l.head;
    if (l.head)
        l.head->prev = f;
    else
        l.tail = f;
    l.head = f;
    ++l.count;
}

// `f` must be on `l`; its links are cleared so a later push starts clean.
void remove(list_t& l, frame_t* f) {
    if (f->prev)
        f->prev->next = f->next;
    else
        l.head = f->next;
    if (f->next)
        f->next->prev = f->prev;
    else
        l.tail = f->prev;
    f->next = f->prev = nullptr;
    --l.count;
}

frame_t* pop_head(list_t& l) {
    frame_t* f = l.head;
    if (f) remove(l, f);
    return f;
}

// Moves all of `from` to the tail of `to`.
void splice_tail(list_t& to, list_t& from) {
    if (!from.head) return;
    if (to.tail) {
        to.tail->next = from.head;
        from.head->prev = to.tail;
    } else {
        to.head = from.head;
    }
    to.tail = from.tail;
    to.count += from.count;
    // Leaves `from` empty so its frames are not counted in two lists.
    from = list_t{nullptr, nullptr, 0};
}

// One allocation of n frames, all appended to the free list; false when
// the allocation fails (n of a 32-bit option may not fit in memory).
bool fill_pool(pool_t* p, size_t n) {
    p->frames = static_cast<frame_t*>(g_alloc(n, sizeof(frame_t)));
    if (!p->frames) return false;
    p->n = n;
    p->own = list_t{nullptr, nullptr, 0};
    for (size_t i = 0; i < n; ++i) {
        p->frames[i].pool = p;
        // Frames join the shared free list rather than the pool's own list, so any producer can
        // take them right away.
        push_tail(freeList, &p->frames[i]);
    }
    return true;
}

pool_t* create_dynamic_pool() {
    pool_t* p = static_cast<pool_t*>(g_alloc(1, sizeof(pool_t)));
    if (!p) return nullptr;
    if (!fill_pool(p, cfg.dynBacklog)) {
        free(p);
        return nullptr;
    }
    // The pool is appended at the tail, so BUF_newFrame's scan for collected frames meets the
    // oldest pools first.
    p->next = nullptr;
    p->prev = poolsTail;
    if (poolsTail)
        poolsTail->next = p;
    else
        poolsHead = p;
    poolsTail = p;
    ++poolCount;
    return p;
}

// Used only for dynamic pools; it leaves the pool's frames alone, and the caller frees them.
void unlink_pool(pool_t* p) {
    if (p->prev)
        p->prev->next = p->next;
    else
        poolsHead = p->next;
    if (p->next)
        p->next->prev = p->prev;
    else
        poolsTail = p->prev;
    --poolCount;
}

// Under the lock: free frames of dynamic pools go to their pools' own
// lists; pools whose every frame is back are freed.
void collect_and_destroy() {
    size_t before = freeList.count;
    size_t moved = 0;
    // `next` is saved first because remove clears f's links.
    for (frame_t* f = freeList.head; f;) {
        frame_t* next = f->next;
        if (f->pool != &staticPool) {
            remove(freeList, f);
            push_head(f->pool->own, f);
            ++moved;
        }
        f = next;
    }
    LOG_printf(LOG_DEBUG, kMod, "Collected %zu of %zu frames from overall pool to their dynamic pools",
               moved, before);
    size_t pools = poolCount;
    size_t destroyed = 0;
    for (pool_t* p = poolsHead; p;) {
        pool_t* next = p->next;
        // A pool is freed only when all n of its frames are back in its own list, so none is
        // queued, held or being filled. Example: a pool of 1000 with 3 frames still queued has
        // own.count 997 and survives, and its 997 collected frames stay off the free list until
        // BUF_newFrame takes them back through the uncollected path.
        if (p->own.count == p->n) {
            unlink_pool(p);
            free(p->frames);
            free(p);
            ++destroyed;
        }
        p = next;
    }
    LOG_printf(LOG_DEBUG, kMod, "Destroyed %zu of %zu dynamic pools", destroyed, pools);
}

// Resets all lists and pool state, then allocates the static pool. It returns 1, or 0 with errno
// ENOMEM when that allocation fails. maxPools stays 0 unless history is on and dynamic pools have
// a size, so without history an overload always reuses queued frames.
int construct() {
    // cfgFix raises smaller values to 2, and batch_room needs two spare frames before it hands out
    // any.
    BRONTEL_ASSERT(cfg.statBacklog >= 2);
    pthread_once(&g_condOnce, init_cond);
    freeList = queue = list_t{nullptr, nullptr, 0};
    poolsHead = poolsTail = nullptr;
    poolCount = 0;
    newFrame = currentFrame = nullptr;
    held = list_t{nullptr, nullptr, 0};
    maxPools = cfg.history && cfg.dynBacklog > 0 ? cfg.dynIncrements : 0;
    staticPool = pool_t{};
    if (!fill_pool(&staticPool, cfg.statBacklog)) {
        errno = ENOMEM;
        LOG_errno(LOG_ERROR, kMod, "malloc failed: could not allocate static pool");
        freeList = list_t{nullptr, nullptr, 0};
        return 0;
    }
    return 1;
}

// Frees the dynamic pools and the static pool under the lock; any buf_frame_t pointer a producer
// or consumer still holds then dangles.
void BUF_destruct(const comp_desc_t*) {
    pthread_mutex_lock(&g_lock);
    while (pool_t* p = poolsHead) {
        unlink_pool(p);
        free(p->frames);
        free(p);
    }
    free(staticPool.frames);
    staticPool = pool_t{};
    freeList = queue = held = list_t{nullptr, nullptr, 0};
    newFrame = currentFrame = nullptr;
    pthread_mutex_unlock(&g_lock);
}

void* BUF_gcThread(void*) {
    for (;;) {
        // Sleeps without the lock, so producers and consumers are never blocked between passes.
        sleep(cfg.gcInterval);
        pthread_mutex_lock(&g_lock);
        pthread_cleanup_push(unlock, &g_lock);
        // A level of 0 would divide by zero; it collects like level 1.
        uint64_t level = cfg.gcLevel ? cfg.gcLevel : 1;
        // Example: 3 dynamic pools of 1000 at level 2 give a threshold of 1500. A queue of 1499
        // frames triggers collection and one of 1500 does not. With no dynamic pools the threshold
        // is 0, and the collector never runs.
        if (queue.count < static_cast<uint64_t>(poolCount) * cfg.dynBacklog / level) {
            ++stats.gcRuns;
            LOG_write(LOG_DEBUG, kMod, "Running Garbage Collector");
            collect_and_destroy();
        }
        pthread_cleanup_pop(1);
    }
    return nullptr;
}

void reset_stats() {
    pthread_mutex_lock(&g_lock);
    stats = buf_stats_t{};
    pthread_mutex_unlock(&g_lock);
}

// Always returns 1. GC is switched off without history, because maxPools is then 0 and no dynamic
// pool exists to collect.
int cfgFix(cfg_section_t* sect) {
    BRONTEL_ASSERT(sect == &cfgDesc);
    if (cfg.statBacklog < 2) {
        cfg.statBacklog = 2;
        LOG_write(LOG_WARN, kMod, "BUFFER.staticBacklog was increased to 2");
    }
    if (cfg.gc && !cfg.history) {
        cfg.gc = false;
        LOG_write(LOG_WARN, kMod, "Ignoring BUFFER.GC because BUFFER.history is not enabled");
    }
    return 1;
}

}  // namespace

// Tries four sources in order: the free list, the collected frames of the first pool that has any,
// a new dynamic pool while under maxPools, and last the oldest queued frame. discardedRun counts
// consecutive steals from the queue, and any other success resets it.
buf_frame_t* BUF_newFrame() {
    pthread_mutex_lock(&g_lock);
    BRONTEL_ASSERT(!newFrame);
    frame_t* ret = pop_head(freeList);
    if (ret) {
        stats.discardedRun = 0;
    } else {
        pool_t* p = poolsHead;
        while (p && !p->own.count) p = p->next;
        if (p) {
            // All of that pool's collected frames return at once, so the pool cannot be destroyed
            // until they come back.
            splice_tail(freeList, p->own);
            LOG_write(LOG_DEBUG, kMod, "Uncollected pool");
            ++stats.uncollected;
            stats.discardedRun = 0;
            ret = pop_head(freeList);
        } else if (poolCount < maxPools && create_dynamic_pool()) {
            ++stats.poolsCreated;
            if (poolCount > stats.poolsMax) stats.poolsMax = poolCount;
            LOG_printf(LOG_DEBUG, kMod, "Created another pool (%zu/%zu)", poolCount, maxPools);
            stats.discardedRun = 0;
            ret = pop_head(freeList);
        } else {
            // Overload: the oldest committed frame is overwritten, so the newest data survives.
            // ret is non-null as long as some frame is free or queued, which batch_room keeps true
            // during batches.
            ret = pop_head(queue);
            ++stats.discardedRun;
            ++stats.discarded;
            if (stats.discardedRun > stats.discardedWorstRun)
                stats.discardedWorstRun = stats.discardedRun;
        }
    }
    BRONTEL_ASSERT(ret);
    newFrame = ret;
    BRONTEL_ASSERT(newFrame != currentFrame);
    pthread_mutex_unlock(&g_lock);
    return &ret->frame;
}

void BUF_commitFrame(buf_frame_t* frame) {
    BRONTEL_ASSERT(frame);
    pthread_mutex_lock(&g_lock);
    BRONTEL_ASSERT_AS(newFrame && &newFrame->frame == frame, "&newFrame->frame == frame");
    // Appended at the tail, so consumers take frames oldest first. The broadcast wakes every
    // waiter, and each one rechecks the queue.
    push_tail(queue, newFrame);
    newFrame = nullptr;
    if (queue.count > stats.queuedMax) stats.queuedMax = queue.count;
    pthread_cond_broadcast(&g_cond);
    pthread_mutex_unlock(&g_lock);
}

void BUF_abortFrame(buf_frame_t* frame) {
    BRONTEL_ASSERT(frame);
    pthread_mutex_lock(&g_lock);
    BRONTEL_ASSERT_AS(newFrame && &newFrame->frame == frame, "&newFrame->frame == frame");
    // The frame goes to the free list head, so the next BUF_newFrame reuses it at once; it is
    // never queued.
    push_head(freeList, newFrame);
    newFrame = nullptr;
    pthread_mutex_unlock(&g_lock);
}

namespace {

// Uses the same monotonic clock as g_cond. Example: 5.900000000 s plus 250 ms gives a tv_nsec of
// 1150000000, which carries to 6.150000000 s.
struct timespec deadline_after(unsigned ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// Under the lock: waits until something is queued; false at the deadline.
bool wait_queued(const struct timespec& deadline) {
    // Loops because a wakeup does not promise a frame: another consumer may have taken it, or the
    // wake was spurious. Other errors are logged and the wait is retried.
    while (!queue.count) {
        int rc = pthread_cond_timedwait(&g_cond, &g_lock, &deadline);
        if (rc == ETIMEDOUT) return false;
        if (rc != 0) LOG_error(LOG_EMERG, rc, kMod, "pthread_cond_timedwait failed");
    }
    return true;
}

}  // namespace

// Returns nullptr at the deadline. A returned frame becomes currentFrame and must be released or
// put back before the next get.
buf_frame_t* BUF_getFrameTimeout(unsigned ms) {
    struct timespec deadline = deadline_after(ms);
    frame_t* ret = nullptr;
    pthread_mutex_lock(&g_lock);
    pthread_cleanup_push(unlock, &g_lock);
    BRONTEL_ASSERT(!currentFrame);
    if (wait_queued(deadline)) {
        ret = pop_head(queue);
        currentFrame = ret;
    }
    pthread_cleanup_pop(1);
    return ret ? &ret->frame : nullptr;
}

namespace {

// Under the lock: how many queued frames a batch may take. One frame always
// stays free or queued for the producer, whose BUF_newFrame must find one
// without a dynamic pool (there may be none, or no memory for one): a batch
// of a whole small pool would leave it nothing.
size_t batch_room(size_t max) {
    const size_t spare = freeList.count + queue.count;
    if (spare < 2) return 0;
    size_t room = spare - 1 < queue.count ? spare - 1 : queue.count;
    return room < max ? room : max;
}

}  // namespace

// Moves up to max queued frames into held and returns their count, or 0 at the deadline; with max
// 0 it returns at once. BUF_releaseHeld or BUF_putBackHeld must follow before the next batch.
size_t BUF_getFramesTimeout(unsigned ms, buf_frame_t** out, size_t max) {
    struct timespec deadline = deadline_after(ms);
    size_t n = 0;
    pthread_mutex_lock(&g_lock);
    pthread_cleanup_push(unlock, &g_lock);
    BRONTEL_ASSERT(!currentFrame && !held.count);
    // A queue holding only the producer's reserve counts as empty: the wait
    // goes on until a commit brings a second frame.
    size_t room = batch_room(max);
    while (max > 0 && room == 0) {
        int rc = pthread_cond_timedwait(&g_cond, &g_lock, &deadline);
        if (rc == ETIMEDOUT) break;
        if (rc != 0) LOG_error(LOG_EMERG, rc, kMod, "pthread_cond_timedwait failed");
        room = batch_room(max);
    }
    // Frames are taken oldest first, and that order is kept in both held and `out`.
    for (; n < room; ++n) {
        frame_t* f = pop_head(queue);
        push_tail(held, f);
        out[n] = &f->frame;
    }
    pthread_cleanup_pop(1);
    return n;
}

void BUF_releaseHeld() {
    pthread_mutex_lock(&g_lock);
    while (frame_t* f = pop_head(held)) push_head(freeList, f);
    pthread_mutex_unlock(&g_lock);
}

void BUF_putBackHeld() {
    pthread_mutex_lock(&g_lock);
    // Taking from held's tail and pushing each frame on the queue head puts the batch back in
    // front in its original order: held A,B,C becomes queue A,B,C followed by the rest.
    while (frame_t* f = held.tail) {
        remove(held, f);
        push_head(queue, f);
    }
    pthread_mutex_unlock(&g_lock);
}

// Same as BUF_putBackHeld, in the signature pthread_cleanup_push expects.
void BUF_putBackHeldCleanup(void*) { BUF_putBackHeld(); }

// Like BUF_getFrameTimeout, but waits with no deadline and so always returns a frame.
buf_frame_t* BUF_getFrame() {
    frame_t* ret = nullptr;
    pthread_mutex_lock(&g_lock);
    pthread_cleanup_push(unlock, &g_lock);
    BRONTEL_ASSERT(!currentFrame);
    while (!queue.count) {
        int rc = pthread_cond_wait(&g_cond, &g_lock);
        if (rc != 0) LOG_error(LOG_EMERG, rc, kMod, "pthread_cond_wait failed");
    }
    ret = pop_head(queue);
    currentFrame = ret;
    pthread_cleanup_pop(1);
    return &ret->frame;
}

void BUF_releaseFrame(buf_frame_t* frame) {
    BRONTEL_ASSERT(frame);
    pthread_mutex_lock(&g_lock);
    BRONTEL_ASSERT_AS(currentFrame && frame == &currentFrame->frame, "frame == &currentFrame->frame");
    push_head(freeList, currentFrame);
    currentFrame = nullptr;
    pthread_mutex_unlock(&g_lock);
}

void BUF_putFrame(buf_frame_t* frame) {
    BRONTEL_ASSERT(frame);
    pthread_mutex_lock(&g_lock);
    BRONTEL_ASSERT_AS(currentFrame && frame == &currentFrame->frame, "frame == &currentFrame->frame");
    // The frame goes back to the queue head, so the next get returns it again.
    push_head(queue, currentFrame);
    currentFrame = nullptr;
    pthread_mutex_unlock(&g_lock);
}

// The argument is the address of the caller's frame pointer. The frame is put back only if one is
// held, and the pointer is cleared so a second run does nothing.
void BUF_putBackCleanup(void* arg) {
    buf_frame_t** held = static_cast<buf_frame_t**>(arg);
    if (*held) {
        BUF_putFrame(*held);
        *held = nullptr;
    }
}

void BUF_flushAll() {
    pthread_mutex_lock(&g_lock);
    // A single splice moves every queued frame to the free list; frames being filled, held as
    // current or held in a batch are untouched.
    splice_tail(freeList, queue);
    ++stats.flushes;
    pthread_mutex_unlock(&g_lock);
}

void BUF_flushIfNoHistory() {
    if (!cfg.history) BUF_flushAll();
}

// Cumulative counters and the current list sizes are read under one lock, so they agree with each
// other.
void BUF_getStats(buf_stats_t* out) {
    pthread_mutex_lock(&g_lock);
    *out = stats;
    out->queued = queue.count;
    out->inPool = freeList.count;
    out->pools = poolCount;
    pthread_mutex_unlock(&g_lock);
}

// Collects unconditionally, unlike the GC thread, which first checks its queue threshold.
void BUF_collectNow() {
    pthread_mutex_lock(&g_lock);
    collect_and_destroy();
    pthread_mutex_unlock(&g_lock);
}

// A null argument restores calloc. The change affects only later allocations, and the memory it
// returns is released with free().
void BUF_setAllocator(void* (*alloc)(size_t n, size_t size)) { g_alloc = alloc ? alloc : calloc; }

const comp_desc_t BUF_comp = {"BUF", nullptr, construct, BUF_destruct, BUF_gcThread, nullptr, nullptr,
                              reset_stats, nullptr, &cfg.gc, &cfgDesc, nullptr};
