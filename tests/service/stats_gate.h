// The statistics thread under a test's control: its clock pinned and its
// sleeps held at a gate. A sleep takes its seconds from a budget the test
// grants and otherwise waits until granted more, or until the gate opens
// for good at the stop (then it returns without advancing the clock).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <vector>

#include "service/stats.h"

namespace stats_test {

class StatsGate {
public:
    static constexpr time_t kStart = 1700000000;

    StatsGate() { current() = this; }
    ~StatsGate() { current() = nullptr; }
    StatsGate(const StatsGate&) = delete;
    StatsGate& operator=(const StatsGate&) = delete;

    // Uploads to 127.0.0.1:port, each reply part awaited at most 10 s (a
    // loaded machine may pause a healthy stand-in for more than a second,
    // and a failed try would then wait at the gate for good; a test about a
    // reply held open sets its own); the thread on this gate's clock and
    // sleeps.
    void use(uint16_t port) {
        stats_hooks_t& h = stats_hooks();
        h.connect_host = "127.0.0.1";
        h.port = port;
        h.reply_timeout_s = 10;
        h.now = now_hook;
        h.sleep_s = sleep_hook;
    }
    void grant(unsigned seconds) {
        std::lock_guard<std::mutex> l(m_);
        budget_ += seconds;
        cv_.notify_all();
    }
    // Every sleep returns at once, advancing the clock.
    void unlimited() {
        std::lock_guard<std::mutex> l(m_);
        unlimited_ = true;
        cv_.notify_all();
    }
    // A sleep waits at the gate.
    bool held() {
        std::lock_guard<std::mutex> l(m_);
        return waiting_ > 0;
    }
    std::vector<unsigned> sleeps() {
        std::lock_guard<std::mutex> l(m_);
        return sleeps_;
    }
    void clear_sleeps() {
        std::lock_guard<std::mutex> l(m_);
        sleeps_.clear();
    }
    time_t now() const { return now_; }
    // Stops the thread and opens the gate; the thread must end.
    void stop_thread() {
        stats_stop();
        {
            std::lock_guard<std::mutex> l(m_);
            open_ = true;
            cv_.notify_all();
        }
        EXPECT_TRUE(stats_join(30));
    }

private:
    static StatsGate*& current() {
        static StatsGate* g = nullptr;
        return g;
    }
    static time_t now_hook() { return current()->now_; }
    static void sleep_hook(unsigned s) {
        StatsGate& g = *current();
        std::unique_lock<std::mutex> l(g.m_);
        g.sleeps_.push_back(s);
        ++g.waiting_;
        g.cv_.notify_all();
        g.cv_.wait(l, [&] { return g.open_ || g.unlimited_ || g.budget_ >= s; });
        --g.waiting_;
        if (g.open_) return;
        if (!g.unlimited_) g.budget_ -= s;
        g.now_ += s;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<time_t> now_{kStart};
    unsigned budget_ = 0;
    bool open_ = false;
    bool unlimited_ = false;
    int waiting_ = 0;
    std::vector<unsigned> sleeps_;
};

}  // namespace stats_test
