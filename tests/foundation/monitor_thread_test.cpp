/*
 * Drives one MonitorImpl from six writer threads and a reader of the whole table at once, with
 * automatic writes racing the explicit ones, then checks the final status file. Each writer sets
 * its own key and bumps the shared "messages" counter. The reader walks values() only between
 * lock() and unlock().
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/monitor.h"
#include "support/test_support.h"

using libcommon_impl::MonitorImpl;

TEST(MonitorThreads, ConcurrentSetAddAndWrite) {
    testing_support::TempDir dir;
    MonitorImpl m(dir.path() + "/");
    m.set_interval(1);  // automatic writes race with the explicit ones
    ASSERT_TRUE(m.open(dir.file("status.txt")));
    const int kThreads = 6, kRounds = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&m, t] {
            std::string own = "value_" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                m.set(own, i);
                m.add("messages", 1);
                if (i % 100 == 0) m.write();
            }
        });
    }
    // A reader of the whole table, like the web UI.
    ts.emplace_back([&m] {
        for (int i = 0; i < 200; ++i) {
            // The walk over values() is bracketed by lock() and unlock(), the pattern a reader of
            // the whole table uses while writers keep changing it.
            m.lock();
            size_t n = 0;
            for (const auto& kv : m.values()) n += kv.first.size() + kv.second.size();
            m.unlock();
            (void)n;
        }
    });
    for (auto& t : ts) t.join();
    ASSERT_TRUE(m.write());
    // Expected text: messages counts every add, 6 × 2000 = 12000, and each value_t holds its last
    // round, 1999; the file lists the keys in exactly this order.
    std::string expect = "messages=" + std::to_string(kThreads * kRounds) + "\n";
    for (int t = 0; t < kThreads; ++t) expect += "value_" + std::to_string(t) + "=" + std::to_string(kRounds - 1) + "\n";
    EXPECT_EQ(dir.read("status.txt"), expect);
    m.close();
}
