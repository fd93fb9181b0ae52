/*
 * Checks how the resolver uses resolver_lock() across threads. A dotted address must resolve while
 * another thread holds the lock, and concurrent library lookups must never overlap. slow_lookup
 * tracks the threads inside it in g_inside and counts any second entrant in g_overlap.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/resolver.h"
#include "support/test_support.h"

namespace {
std::atomic<int> g_inside{0};
std::atomic<int> g_overlap{0};

std::vector<in_addr_t> slow_lookup(const char*) {
    // The busy loop widens the window, so unserialised callers would very likely overlap; volatile
    // keeps the loop from being optimised away.
    if (++g_inside > 1) ++g_overlap;
    for (volatile int i = 0; i < 20000; ++i) {
    }
    --g_inside;
    return {inet_addr("10.0.0.1")};
}
}  // namespace

TEST(ResolverThreads, DottedAddressNeedsNoLock) {
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        resolver_lock().lock();
        held = true;
        while (!release) std::this_thread::yield();
        resolver_lock().unlock();
    });
    // Without this wait, resolving could finish before the lock was taken, and the test would
    // prove nothing.
    ASSERT_TRUE(testing_support::wait_until([&] { return held.load(); }));
    std::atomic<bool> done{false};
    in_addr_t got = INADDR_NONE;
    std::thread resolver([&] {
        got = resolve_host("10.1.2.3");
        done = true;
    });
    // The wait is bounded, and release is set in any case, so the holder exits and both threads
    // can join even if resolve_host blocks.
    bool finished = testing_support::wait_until([&] { return done.load(); });
    release = true;
    resolver.join();
    holder.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(got, inet_addr("10.1.2.3"));
}

TEST(ResolverThreads, LibraryLookupsAreSerialised) {
    set_host_lookup(slow_lookup);
    set_dns_ping_mode(0);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([] {
            for (int i = 0; i < 50; ++i) EXPECT_EQ(resolve_host("name.example"), inet_addr("10.0.0.1"));
        });
    for (auto& t : ts) t.join();
    set_host_lookup(nullptr);
    // Any count above zero means two threads were inside the lookup at once.
    EXPECT_EQ(g_overlap.load(), 0);
}
