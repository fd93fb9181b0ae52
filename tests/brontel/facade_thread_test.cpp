#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/net.h"
#include "collector_fixture.h"
#include "fakes/fake_collector.h"
#include "log_capture.h"
#include "radarcape/lib/brontel.h"
#include "radarcape/lib/facade.h"
#include "radarcape/lib/filter.h"
#include "radarcape/lib/gps.h"
#include "support/test_support.h"
#include "util/cfg.h"
#include "util/comp.h"
#include "util/serial.h"

namespace {

class FacadeThreads : public CollectorFixture {
protected:
    void TearDown() override {
        CollectorFixture::TearDown();
        NET_setSendHook(nullptr);
        NET_setCloseHook(nullptr);
        NET_setLookup(nullptr);
    }
    static int started() {
        int n = 0;
        for (comp_info_t* ci = COMP_first(); ci; ci = ci->next)
            n += ci->state == COMPONENT_STATE_STARTED;
        return n;
    }
};

TEST_F(FacadeThreads, EnableDisableCycles) {
    const unsigned char df17[21] = {0, 0, 0, 0, 0, 0, 0x40, 0x8d};
    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(Brontel::enable(), 1);
        EXPECT_TRUE(BRONTEL_enabled());
        EXPECT_EQ(started(), 4);  // FILTER, NET, TB, RELAY; BUF's collector is off
        // A second enable starts nothing new.
        EXPECT_EQ(Brontel::enable(), 1);
        EXPECT_EQ(started(), 4);
        Brontel::output_message(df17, MESSAGE_TYPE_MODE_S_LONG);
        Brontel::disable();
        EXPECT_FALSE(BRONTEL_enabled());
        EXPECT_EQ(started(), 0);
        Brontel::output_message(df17, MESSAGE_TYPE_MODE_S_LONG);
    }
    filter_stats_t stats;
    FILTER_getStats(&stats);
    EXPECT_EQ(stats.perType[2], 10u);  // only the frames given while enabled
}

TEST_F(FacadeThreads, EnableTakesSyncFromLastGpsStatus) {
    Brontel::setGpsTimeStatus(GPS_TIME_NO_FIX);
    synced.store(false);
    ASSERT_EQ(Brontel::enable(), 1);
    EXPECT_TRUE(synced.load());
    Brontel::disable();
    Brontel::setGpsTimeStatus(GPS_TIME_NONE);
    ASSERT_EQ(Brontel::enable(), 1);
    EXPECT_FALSE(synced.load());
    Brontel::disable();
}

// What a host's GPS thread sees while the host disables the library.
struct SendDuringDisable {
    std::atomic<bool> armed{false};
    std::atomic<pthread_t> gpsThread{};
    std::atomic<bool> inSend{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> closedDuringSend{false};
};
SendDuringDisable* g_race = nullptr;

// Inside the GPS thread's send, with the send lock held: gives disable a
// fair chance to close the descriptor under it.
void gps_send_in_progress() {
    if (!g_race || !pthread_equal(g_race->gpsThread.load(), pthread_self()) || !g_race->armed.exchange(false))
        return;
    g_race->inSend = true;
    testing_support::wait_until([] { return g_race->closed.load(); }, std::chrono::milliseconds(500));
    g_race->closedDuringSend = g_race->closed.load();
}
void sockets_closed() {
    if (g_race) g_race->closed = true;
}

TEST_F(FacadeThreads, GpsSendWhileDisablingKeepsItsDescriptor) {
    // The position goes out from the host's thread once a fix and a
    // position are known; disable must not close the descriptor under
    // that send (the host could reopen the number in between).
    SendDuringDisable race;
    g_race = &race;
    NET_setSendHook(gps_send_in_progress);
    NET_setCloseHook(sockets_closed);
    ASSERT_EQ(Brontel::enable(), 1);
    // Logged in without a position: the position is owed.
    ASSERT_TRUE(collector_.wait_for([](const std::vector<fakes::CollectorMessage>& m) {
        for (const auto& x : m)
            if (x.type == 'A') return true;
        return false;
    }));
    ASSERT_TRUE(testing_support::wait_until([] { return GPS_state().pending; }));
    Brontel::setGpsTimeStatus(GPS_TIME_FIX);
    race.closed = false;  // the start closed what an earlier stop left
    race.armed = true;    // for the GPS thread's send alone
    std::thread gps([&] {
        race.gpsThread = pthread_self();
        Brontel::setGpsPosition(47.5, 8.25, 420.0);
    });
    ASSERT_TRUE(testing_support::wait_until([&] { return race.inSend.load(); }));
    std::thread host([] { Brontel::disable(); });
    gps.join();
    host.join();
    EXPECT_TRUE(race.closed);
    EXPECT_FALSE(race.closedDuringSend) << "the descriptor was closed during the send";
    g_race = nullptr;
}

// A resolver that does not answer until the test lets it.
struct SlowResolver {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int entered = 0;
    int finished = 0;
};
SlowResolver* g_resolver = nullptr;

int slow_lookup(const char* host, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    SlowResolver& r = *g_resolver;
    {
        std::unique_lock<std::mutex> l(r.m);
        ++r.entered;
        r.cv.notify_all();
        // Far longer than any test waits, but never for ever.
        r.cv.wait_for(l, std::chrono::seconds(60), [&] { return r.open; });
    }
    int rc = getaddrinfo(host, service, hints, res);
    std::lock_guard<std::mutex> l(r.m);
    ++r.finished;
    r.cv.notify_all();
    return rc;
}

TEST_F(FacadeThreads, DisableDoesNotWaitForAnUnansweredLookup) {
    SlowResolver resolver;
    g_resolver = &resolver;
    NET_setLookup(slow_lookup);
    const std::string before = testing_support::open_fds();
    ASSERT_EQ(Brontel::enable(), 1);
    {
        std::unique_lock<std::mutex> l(resolver.m);
        ASSERT_TRUE(resolver.cv.wait_for(l, std::chrono::seconds(10), [&] { return resolver.entered == 1; }));
    }
    Brontel::disable();  // with the lookup still unanswered
    {
        std::lock_guard<std::mutex> l(resolver.m);
        EXPECT_FALSE(resolver.open) << "disable waited for the resolver";
        EXPECT_EQ(resolver.finished, 0);
        resolver.open = true;
        resolver.cv.notify_all();
    }
    // The abandoned lookup ends on its own and frees what it found.
    {
        std::unique_lock<std::mutex> l(resolver.m);
        ASSERT_TRUE(resolver.cv.wait_for(l, std::chrono::seconds(10), [&] { return resolver.finished == 1; }));
    }
    EXPECT_TRUE(testing_support::wait_until([&] { return testing_support::open_fds() == before; }))
        << "before:\n" << before << "after:\n" << testing_support::open_fds();
    NET_setLookup(nullptr);
    g_resolver = nullptr;
}

}  // namespace
