// The feed session under test against a stand-in feed server. The session's
// one-second wait is replaced: it first lets the server answer everything
// the station sent (so the next poll finds the replies), then runs the
// test's step for this pass (with the upload lock held: hand a list over,
// clear the running flag) and moves both pinned clocks a second on.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_feed_server.h"
#include "service/feed_client_fixture.h"
#include "service/feed_session.h"
#include "service/feed_upload_fixture.h"
#include "service/service_link.h"
#include "support/test_support.h"

namespace feed_session_test {

using feed_client_test::ClientPins;

struct event_t {
    int event;
    float value;       // events 12 and 14
    std::string text;  // event 11
};

// With the upload lock held, at the given pass (1 for the first wait):
// true wakes the session as a signal would.
using step_fn = std::function<bool(int pass)>;

struct Rig {
    static inline FakeFeedServer* server = nullptr;
    static inline step_fn step;
    static inline int passes = 0;
    static inline std::vector<time_t> ping_times;  // feed clock when the server had each ping
    static inline std::vector<event_t> events;
    static inline std::atomic<int> waits{0};  // read by other threads
};

inline time_t feed_now() { return ClientPins::now.load(); }

inline bool rig_wait(csync&, const cServiceLink& link) {
    if (Rig::server != nullptr && link.fd() >= 0)
        testing_support::wait_until([&] { return Rig::server->handled_bytes() >= link.bytes_sent(); },
                                    std::chrono::milliseconds(2000));
    if (Rig::server != nullptr)
        while (Rig::ping_times.size() < Rig::server->pings()) Rig::ping_times.push_back(feed_now());
    const int pass = ++Rig::passes;
    const bool woken = Rig::step ? Rig::step(pass) : false;
    ClientPins::now += 1;
    feed_test::advance_seconds(1);
    Rig::waits.fetch_add(1);
    return woken;
}

inline int rig_event(int event, const void* data, void*) {
    event_t e{event, 0.0f, std::string()};
    if (event == feed_event::kLoss || event == feed_event::kStale) e.value = *static_cast<const float*>(data);
    if (event == feed_event::kRefused) e.text = static_cast<const char*>(data);
    Rig::events.push_back(e);
    return 0;
}

// Hands `list` over as the swap does (the upload lock is held).
inline bool hand_over(const feed_ac_map& list) {
    g_feed_state.lists[g_feed_state.write_index.load() ^ 1] = list;
    g_feed_state.ready.store(1, std::memory_order_release);
    return true;
}
inline bool stop_now() {
    g_feed_settings.running = 0;
    return true;
}

// n fresh records at the feed clock, from `first` on.
inline feed_ac_map fresh(size_t n, uint32_t first = 0x400000) {
    return feed_upload_test::list_of(feed_upload_test::fleet(n, feed_now(), first));
}

class FeedSession : public feed_client_test::FeedClientFixture {
protected:
    void SetUp() override {
        FeedClientFixture::SetUp();
        Rig::server = nullptr;
        Rig::step = step_fn();
        Rig::passes = 0;
        Rig::ping_times.clear();
        Rig::events.clear();
        Rig::waits = 0;
        feed_hooks().wait_upload = rig_wait;
        feed_set_failed_syncs(0);
        g_feed_state.filtering = 0;
        g_feed_state.extended = 0;
        reset_service_link_limits();
    }
    void TearDown() override {
        Rig::server = nullptr;
        Rig::step = step_fn();
        feed_set_failed_syncs(0);
        server_.reset();
        reset_service_link_limits();
        FeedClientFixture::TearDown();
    }

    FakeFeedServer& serve(const fake_feed_script_t& script) {
        Rig::server = nullptr;
        server_.reset(new FakeFeedServer(script));
        EXPECT_TRUE(server_->ok());
        Rig::server = server_.get();
        return *server_;
    }

    // One session against the server; what it printed lands in out_.
    int run(int mode, const char* alias = "station", const char* key = "abc") {
        int r = 0;
        const uint16_t port = server_ ? server_->port() : 0;
        out_ = feed_client_test::printed(
            [&] { r = feed_session("127.0.0.1", port, alias, key, mode, rig_event, nullptr, "[feed]"); });
        return r;
    }

public:
    // Also read by the rows' checks.
    std::vector<int> event_numbers() const {
        std::vector<int> v;
        for (const auto& e : Rig::events) v.push_back(e.event);
        return v;
    }
    std::vector<float> values_of(int event) const {
        std::vector<float> v;
        for (const auto& e : Rig::events)
            if (e.event == event) v.push_back(e.value);
        return v;
    }
    size_t count(const std::string& needle) const {
        size_t n = 0;
        for (size_t at = out_.find(needle); at != std::string::npos; at = out_.find(needle, at + 1)) ++n;
        return n;
    }
    bool printed_line(const std::string& line) const { return out_.find(line) != std::string::npos; }

    std::string out_;

protected:
    std::unique_ptr<FakeFeedServer> server_;
};

}  // namespace feed_session_test
