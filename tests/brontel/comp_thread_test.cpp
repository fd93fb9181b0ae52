/*
 * Runs components whose work is a thread. The NET, TB, BUF and RELAY fakes each park in
 * idle_thread until cancelled, and g_running counts the live ones through a cleanup handler. SetUp
 * registers only TB and RELAY, and resolving adds NET and BUF as their dependencies. One test
 * repeats start and stop; the other makes TB's thread creation fail through COMP_setThreadCreate
 * and checks the roll-back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "log_capture.h"
#include "support/test_support.h"
#include "util/cfg.h"
#include "util/comp.h"

namespace {

std::atomic<int> g_running{0};

// Runs as a cleanup handler when a thread is cancelled, so the count drops only once the thread
// has unwound.
void leave(void*) { --g_running; }

// A component thread that blocks in a cancellation point until stopped.
void* idle_thread(void*) {
    ++g_running;
    pthread_cleanup_push(leave, nullptr);
    // pause() is a cancellation point, so cancellation ends the loop; the pop is never reached but
    // must pair with the push.
    for (;;) pause();
    pthread_cleanup_pop(0);
    return nullptr;
}
// Separate functions give TB and RELAY their own addresses, which fail_tb uses to pick out TB.
void* idle_thread2(void* a) { return idle_thread(a); }
void* idle_thread3(void* a) { return idle_thread(a); }

bool g_gcOff = false;
const comp_desc_t kNet = {"NET", nullptr, nullptr, nullptr, idle_thread, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const comp_desc_t* const kDepsNet[] = {&kNet, nullptr};
const comp_desc_t kTb = {"TB", nullptr, nullptr, nullptr, idle_thread2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kDepsNet};
// g_gcOff is false, so BUF starts no thread.
const comp_desc_t kBuf = {"BUF", nullptr, nullptr, nullptr, idle_thread, nullptr, nullptr, nullptr, nullptr, &g_gcOff, nullptr, nullptr};
const comp_desc_t* const kDepsRelay[] = {&kNet, &kBuf, nullptr};
const comp_desc_t kRelay = {"RELAY", nullptr, nullptr, nullptr, idle_thread3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, kDepsRelay};

// Same signature as pthread_create; it fails with EAGAIN for TB's thread only.
int fail_tb(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
    if (fn == idle_thread2) return EAGAIN;
    return pthread_create(t, a, fn, arg);
}

class CompThreads : public ::testing::Test {
protected:
    void SetUp() override {
        COMP_setQuiet(true);
        COMP_register(&kTb);
        COMP_register(&kRelay);
        COMP_resolve();
        ASSERT_EQ(COMP_initAll(), 1);
    }
    void TearDown() override {
        COMP_stopAll(COMP_last());
        // Restores the default thread creation.
        COMP_setThreadCreate(nullptr);
        destruct();
        COMP_unregisterAll();
        CFG_unregisterAll();
        COMP_setQuiet(false);
    }
};

TEST_F(CompThreads, StartStopCycles) {
    LogCapture cap;
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(COMP_startAll(), 1);
        // BUF's thread is not enabled: three threads run.
        ASSERT_TRUE(testing_support::wait_until([] { return g_running.load() == 3; }));
        for (comp_info_t* ci = COMP_first(); ci; ci = ci->next)
            EXPECT_EQ(ci->state, std::string(ci->desc->name) == "BUF" ? COMPONENT_STATE_INITIALIZED
                                                                       : COMPONENT_STATE_STARTED);
        COMP_stopAll(COMP_last());
        // Checked right after the stop, so COMP_stopAll returns only after every cancelled thread
        // has run its cleanup.
        EXPECT_EQ(g_running.load(), 0);
        for (comp_info_t* ci = COMP_first(); ci; ci = ci->next)
            EXPECT_EQ(ci->state, COMPONENT_STATE_INITIALIZED);
    }
    EXPECT_EQ(cap.all(), "");
}

// NET starts before TB as its dependency. TB's failure stops NET's thread again, RELAY never
// starts, and both warnings go to standard output.
TEST_F(CompThreads, ThreadCreationFailureStopsEarlierThreads) {
    LogCapture cap;
    COMP_setThreadCreate(fail_tb);
    EXPECT_EQ(COMP_startAll(), 0);
    EXPECT_EQ(g_running.load(), 0);
    for (comp_info_t* ci = COMP_first(); ci; ci = ci->next) {
        SCOPED_TRACE(ci->desc->name);
        EXPECT_EQ(ci->state, COMPONENT_STATE_INITIALIZED);
    }
    EXPECT_EQ(cap.out(), "[WARN] [COMP] Could not create thread for component TB: " +
                             std::string(strerror(EAGAIN)) + " (" + std::to_string(EAGAIN) +
                             ")\n[WARN] [COMP] Failed to start TB\n");
}

}  // namespace
