#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "service/feed_fixture.h"
#include "support/test_support.h"

using namespace feed_test;
using namespace feed_layout;

namespace {

// The feed session's side of the hand-over, as the session runs it: wait on
// the upload condition a second at a time, take the handed-over list
// without the lock, empty it, note the send, clear the ready flag.
struct SessionPlayer {
    // Per aircraft, every sequence number received, in list order.
    std::map<uint32_t, std::vector<uint16_t>> received;
    int lists = 0;

    // The real session also finds a list ready without waiting on the lock
    // (its link poll comes first, and a new session looks for a stale list
    // before its first wait); then only the flag orders it after the master.
    bool waits = true;

    void run() {
        for (;;) {
            if (waits) {
                g_feed_state.upload_lock.lock();
                if (feed_is_running() && feed_ready_list() == nullptr) g_feed_state.upload_lock.wait(1);
                g_feed_state.upload_lock.unlock();
            } else {
                while (feed_is_running() && feed_ready_list() == nullptr) std::this_thread::yield();
            }
            feed_ac_map* list = feed_ready_list();
            if (list != nullptr) {
                for (const auto& kv : *list) {
                    const feed_ac_record& r = kv.second;
                    EXPECT_EQ(kv.first, feed_key(r.identity()));
                    received[r.identity()].push_back(r.u16(kGroundSpeed));
                }
                const uint32_t n = static_cast<uint32_t>(list->size());
                feed_list_clear(list);
                feed_list_sent(n);
                ++lists;
            } else if (!feed_is_running()) {
                return;
            }
        }
    }
};

}  // namespace

class FeedHandOver : public FeedFixture {};

// The master thread's hook puts and swaps while another thread plays the
// session: each list reaches the session once, every update of an aircraft
// reaches it at most once and in order, and each aircraft's last update
// arrives.
class FeedHandOverBothWays : public FeedHandOver, public testing::WithParamInterface<bool> {};

TEST_P(FeedHandOverBothWays, NothingLostNothingTwice) {
    constexpr uint32_t kAircraft = 40;
    constexpr uint16_t kUpdates = 6000;
    SessionPlayer session;
    session.waits = GetParam();
    std::thread session_thread([&] { session.run(); });

    std::map<uint32_t, uint16_t> last_sent;
    const auto taken = [] { return testing_support::wait_until([] { return feed_ready_list() == nullptr; }); };
    bool caught_up = true;
    for (uint16_t i = 1; i <= kUpdates && caught_up; ++i) {
        const uint32_t addr = 0x100000 + i % kAircraft;
        aircraft_t a = airborne(addr, 30000, 1700000000 + i / 100);
        a.known |= acbit::kGroundVelocity;
        a.ground_speed = i;  // the update's sequence number
        feed_update_aircraft(&a);
        last_sent[addr] = i;
        if (i % 20 == 0) advance_seconds(1);
        // Now and then the master lets the session catch up, so that many
        // lists change hands; in between the two race.
        if (i % 1000 == 0) caught_up = taken();
    }
    // The last list: once the session has taken the one it holds, one more
    // interval passes and the write list goes over.
    bool last_taken = false;
    if (caught_up && taken()) {
        advance_seconds(5);
        EXPECT_EQ(feed_list_swap(nullptr, nullptr), 1);
        last_taken = taken();
    }
    feed_stop();
    session_thread.join();
    ASSERT_TRUE(last_taken);

    EXPECT_GE(session.lists, 6);
    ASSERT_EQ(session.received.size(), kAircraft);
    for (const auto& kv : session.received) {
        SCOPED_TRACE(kv.first);
        const std::vector<uint16_t>& seq = kv.second;
        for (size_t i = 1; i < seq.size(); ++i) ASSERT_LT(seq[i - 1], seq[i]);
        EXPECT_EQ(seq.back(), last_sent[kv.first]);
    }
}

INSTANTIATE_TEST_SUITE_P(Session, FeedHandOverBothWays, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Waiting" : "FindingItReady"; });

// feed_stop wakes a session waiting on the condition.
TEST_F(FeedHandOver, StopWakesTheSession) {
    SessionPlayer session;
    std::thread session_thread([&] { session.run(); });
    feed_stop();
    session_thread.join();
    EXPECT_EQ(session.lists, 0);
}
