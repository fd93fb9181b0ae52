// The special clients under test: the system and monotonic clocks pinned,
// every 100-ms wait step of a client advancing both (and running the
// test's own check, which may stop the feed), and a client run on a thread
// of its own that a test stops with feed_stop.
//
// A step takes no real time and gives up no processor. A run of simulated
// minutes is thousands of steps, and on a loaded machine a step that
// yielded could wait a whole turn of the scheduler each time: the run would
// take as long as the load made it. Without, only the client's real work
// (its connects and fetches) takes real time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app/special_feed.h"
#include "flarm_fixture.h"
#include "foundation/config.h"
#include "service/feed_client.h"
#include "service/program_clock.h"
#include "support/test_support.h"

namespace special_test {

constexpr int64_t kStart = 1700000000;

struct Clock {
    static inline std::atomic<int64_t> now_us{kStart * 1000000};
    static inline std::atomic<int> steps{0};
    // Runs on the client's thread after each step; set before the client
    // starts.
    static inline std::function<void()> on_step;

    static int64_t seconds() { return now_us.load() / 1000000; }
    static void system_time(struct timeval* out) {
        const int64_t us = now_us.load();
        out->tv_sec = static_cast<time_t>(us / 1000000);
        out->tv_usec = static_cast<suseconds_t>(us % 1000000);
    }
    static int64_t mono() { return feed_test::Pins::mono_ns.load(); }
    static void step(unsigned ms) {
        now_us += static_cast<int64_t>(ms) * 1000;
        feed_test::Pins::mono_ns += static_cast<int64_t>(ms) * 1000000;
        ++steps;
        if (on_step) on_step();
    }
};

// A client function run on its own thread.
class ClientThread {
public:
    explicit ClientThread(std::function<int()> run)
        : thread_([this, run] {
              result_ = run();
              done_ = true;
          }) {}
    ~ClientThread() {
        if (thread_.joinable()) {
            feed_stop();
            thread_.join();
        }
    }
    // Stops the feed and waits for the client: true when it returned 0 in
    // time.
    bool stop() {
        feed_stop();
        return join();
    }
    // The bound only catches a client that hangs: the simulated time costs
    // nothing, the client's connects and fetches are few and local.
    bool join() {
        const bool ended = testing_support::wait_until([this] { return done_.load(); }, std::chrono::milliseconds(60000));
        if (!ended) return false;
        thread_.join();
        return result_ == 0;
    }
    bool done() const { return done_.load(); }
    int result() const { return result_; }

private:
    std::atomic<bool> done_{false};
    int result_ = -99;
    std::thread thread_;
};

// Runs `client` on its own thread until it returns by itself (a script
// stops the feed), both standard streams captured: what it printed on
// standard output.
inline std::string run_to_end(const std::function<int()>& client) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    bool ended;
    {
        ClientThread c(client);
        ended = c.join();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended) << "the client did not return 0 in time";
    return out;
}

class SpecialFixture : public flarm_test::FlarmFixture {
protected:
    void SetUp() override {
        FlarmFixture::SetUp();
        Clock::now_us = kStart * 1000000;
        Clock::steps = 0;
        Clock::on_step = nullptr;
        set_clock_hooks({Clock::system_time, Clock::mono});
        feed_hooks().sleep_ms = Clock::step;
        libcommon_impl::ArgsData::instance()->reset();
    }
    void TearDown() override {
        Clock::on_step = nullptr;
        reset_feed_hooks();
        feed_set_clock(feed_clock_default);
        libcommon_impl::ArgsData::instance()->reset();
        FlarmFixture::TearDown();
    }
    static void setting(const char* key, const std::string& value) {
        libcommon_impl::ArgsData::instance()->config[key] = value;
    }
    // A copy of the master record, taken under the feed lock.
    static bool master_record(uint32_t address, feed_ac_record* out) {
        csync_guard g(special_feed_lock());
        auto it = feed_master_map()->find(feed_key(address));
        if (it == feed_master_map()->end()) return false;
        *out = it->second;
        return true;
    }
};

}  // namespace special_test

#include <mutex>
#include <vector>

#include "fakes/fake_http_server.h"

namespace special_test {

// Replies for a stand-in web server, one per request in order; past the
// end, and at a step marked so, the feed is stopped. Each request is noted
// with the pinned time it arrived at (the client waits for the reply, so
// the time stands still meanwhile) and its request line.
class Script {
public:
    struct Step {
        FakeHttpServer::reply_t reply;
        bool stop = false;
        std::function<void()> before;  // runs before the reply goes out
    };
    explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) {}

    FakeHttpServer::responder_t responder() {
        return [this](const std::string& request) {
            Step s;
            {
                std::lock_guard<std::mutex> g(mutex_);
                times_.push_back(Clock::seconds() - kStart);
                lines_.push_back(request.substr(0, request.find("\r\n")));
                const size_t i = lines_.size() - 1;
                if (i < steps_.size()) {
                    s = steps_[i];
                } else {
                    s.reply = {"HTTP/1.1 404 Not Found\r\n\r\n", true};
                    s.stop = true;
                }
            }
            if (s.before) s.before();
            if (s.stop) feed_stop();
            return s.reply;
        };
    }
    std::vector<int64_t> times() const {
        std::lock_guard<std::mutex> g(mutex_);
        return times_;
    }
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }

private:
    std::vector<Step> steps_;
    mutable std::mutex mutex_;
    std::vector<int64_t> times_;
    std::vector<std::string> lines_;
};

inline Script::Step ok(const std::string& body, bool stop = false) {
    return Script::Step{{FakeHttpServer::ok(body), true}, stop, nullptr};
}
inline Script::Step not_found(bool stop = false) {
    return Script::Step{{"HTTP/1.1 404 Not Found\r\n\r\n", true}, stop, nullptr};
}

}  // namespace special_test
