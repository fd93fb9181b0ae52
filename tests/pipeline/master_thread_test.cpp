#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "master_fixture.h"
#include "pipeline/df_stats.h"
#include "pipeline/master_services.h"
#include "support/test_support.h"

using namespace master_test;

namespace {

// The master on a thread of its own, stopped by `running`, without MLAT or
// a feed link.
master_config_t threaded_config(std::atomic<uint8_t>& running) {
    auto cfg = recording_config();
    cfg.ring_wait = 1;
    cfg.mlat = false;
    cfg.feed_link_up = [] { return false; };
    cfg.running = &running;
    return cfg;
}

}  // namespace

// The master on its own thread against a producer and an MLAT-style
// reader: records are written under the map lock, so the walks of other
// threads see whole records (ThreadSanitizer checks the rest).
TEST(MasterThread, ConsumesRingAndStopsWithTheRunningFlag) {
    std::atomic<uint8_t> running{1};
    auto cfg = threaded_config(running);
    cfg.confirm_threshold = 0;
    Harness h(cfg);
    const int peer = h.add_client();
    std::atomic<bool> stop_walker{false};
    std::thread drainer([&] {
        while (!stop_walker.load()) {
            Harness::drain(peer);
            std::this_thread::yield();
        }
    });
    std::thread t([&] { h.master.run(); });
    std::thread walker([&] {
        while (!stop_walker.load()) {
            csync_guard g(h.lock);
            for (h.map.rewind(); aircraft_t* a = h.map.current(); h.map.next(false)) {
                volatile int alt = a->altitude;
                (void)alt;
                a->time_reference = 1;
            }
            std::this_thread::yield();
        }
    });
    for (uint32_t i = 0; i < 2000; ++i) h.ring.push(df4(0x100000 + (i % 50), 1000 + static_cast<int>(i % 50) * 100));
    const bool done = testing_support::wait_until([&] {
        csync_guard g(h.lock);
        return h.map.size() == 50 && h.ring.size() == 0;
    });
    stop_walker = true;
    walker.join();
    running = 0;
    t.join();
    drainer.join();
    ASSERT_TRUE(done);
    csync_guard g(h.lock);
    EXPECT_EQ(h.map.find(0x100007, false)->altitude, 1700);
}

namespace {

csync* g_map_lock = nullptr;
std::atomic<int> g_removals_with_lock_free{0};
std::atomic<int> g_removals_with_lock_held{0};
std::vector<std::thread> g_probes;  // joined once the master has returned

// Another thread tries the map lock, as the MLAT thread's walk would: true
// when it gets it while the caller waits.
bool map_lock_free_elsewhere() {
    auto got = std::make_shared<std::atomic<bool>>(false);
    g_probes.emplace_back([got] {
        csync_guard g(*g_map_lock);
        *got = true;
    });
    return testing_support::wait_until([&] { return got->load(); }, std::chrono::milliseconds(2000));
}

void join_probes() {
    for (auto& t : g_probes) t.join();
    g_probes.clear();
}

}  // namespace

// An expired aircraft's removal record goes to the "bs" clients after the
// cleanup walk: a client stuck in its send must not hold the aircraft map
// (and every thread that walks it) for its send time-out.
TEST(MasterThread, RemovalRecordsAreSentWithoutTheMapLock) {
    auto cfg = recording_config();
    cfg.basestation_text = [](aircraft_t* a, int df) {
        if (df != 255 || a->address == 0) return;
        (map_lock_free_elsewhere() ? g_removals_with_lock_free : g_removals_with_lock_held).fetch_add(1);
    };
    Harness h(cfg);
    g_map_lock = &h.lock;
    const int64_t now = rec().clock;
    for (uint32_t addr : {0x4840d6u, 0x3c0001u}) {
        aircraft_t* a = h.map.get_or_create(addr);
        a->last_seen.tv_sec = now - 100;
        a->bs_known = 1;
    }
    h.master.cleanup(now);
    join_probes();
    EXPECT_EQ(g_removals_with_lock_held.load(), 0);
    EXPECT_EQ(g_removals_with_lock_free.load(), 2) << "one removal record per expired aircraft";
    EXPECT_EQ(h.map.size(), 0u);
}

namespace {
std::atomic<int> g_hooks_with_lock_free{0};
std::atomic<int> g_hooks_with_lock_held{0};
void probe_from_hook() { (map_lock_free_elsewhere() ? g_hooks_with_lock_free : g_hooks_with_lock_held).fetch_add(1); }
}  // namespace

// A batch may decode under one taking of the map lock, but the hooks that
// send (text to a listener, MLAT) still run without it, and the lock is
// free again once the batch is done, whoever listens.
TEST(MasterThread, HooksThatSendRunWithoutTheMapLockAndBatchesLetItGo) {
    struct Row {
        const char* legend;
        bool listening;
        bool mlat;
        const char* probed;  // the hook that looks at the lock
    };
    const Row rows[] = {
        {"text to a listener", true, false, "text"},
        {"MLAT, nobody listening to text", false, true, "mlat"},
        {"nothing that sends", false, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.legend);
        auto cfg = recording_config();
        cfg.confirm_threshold = 0;
        cfg.mlat = row.mlat;
        cfg.feed_link_up = [] { return false; };
        cfg.text_listening = row.listening ? +[] { return true; } : +[] { return false; };
        if (std::string(row.probed) == "text")
            cfg.basestation_text = [](aircraft_t*, int) { probe_from_hook(); };
        if (std::string(row.probed) == "mlat")
            cfg.mlat_push = [](aircraft_t*, const modes_message_t*, int64_t) { probe_from_hook(); };
        g_hooks_with_lock_free = 0;
        g_hooks_with_lock_held = 0;
        Harness h(cfg);
        g_map_lock = &h.lock;
        for (uint32_t i = 0; i < 6; ++i) h.ring.push(df4(0x100000 + i % 3, 1000 + 100 * static_cast<int>(i)));
        EXPECT_EQ(h.master.run_batch(), 6);
        EXPECT_TRUE(map_lock_free_elsewhere()) << "after the batch";
        join_probes();
        EXPECT_EQ(g_hooks_with_lock_held.load(), 0);
        EXPECT_EQ(g_hooks_with_lock_free.load(), *row.probed ? 6 : 0);
        csync_guard g(h.lock);
        EXPECT_EQ(h.map.size(), 3u);
        EXPECT_EQ(h.map.find(0x100002, false)->altitude, 1500);
    }
}

// Five BaseStation clients that never read, beside one that does, while
// messages arrive at a receiver's pace: the master never waits on the five,
// so the ring never overflows and every message is counted; each of the
// five is dropped once it has made no progress for the stall time.
TEST(MasterThread, ClientsThatStopReadingCostNoMessage) {
    std::atomic<uint8_t> running{1};
    Harness h(threaded_config(running));
    for (int i = 0; i < 5; ++i) h.add_client(4096);
    const int reader = h.add_client();
    std::atomic<bool> stop_reader{false};
    std::atomic<size_t> read_bytes{0};
    std::thread drainer([&] {
        while (!stop_reader.load()) {
            read_bytes += Harness::drain(reader).size();
            std::this_thread::yield();
        }
    });
    testing::internal::CaptureStdout();
    const uint32_t before = g_df_counts[11].load();
    std::thread t([&] { h.master.run(); });
    // 1000 messages a second for 2.5 s: a master held for the stall time by
    // one client would let more than the ring holds pile up.
    constexpr int kMessages = 2500;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; i += 10) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(i));
        for (int k = i; k < i + 10; ++k) h.ring.push(df11(0x400000 + static_cast<uint32_t>(k % 300)));
    }
    const bool all_counted =
        testing_support::wait_until([&] { return g_df_counts[11].load() - before == uint32_t{kMessages}; },
                                    std::chrono::milliseconds(20000));
    const bool five_dropped =
        testing_support::wait_until([&] { return h.clients.count() == 1; }, std::chrono::milliseconds(20000));
    running = 0;
    t.join();
    stop_reader = true;
    drainer.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(h.ring.overwrites(), 0u);
    EXPECT_TRUE(all_counted) << g_df_counts[11].load() - before << " of " << kMessages;
    EXPECT_TRUE(five_dropped) << h.clients.count() << " clients left";
    size_t lines = 0;
    for (size_t at = 0; (at = out.find("[basestation][w]Client not keeping up", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 5u) << out;
    EXPECT_GT(read_bytes.load(), size_t{kMessages} * 10) << "the reading client got the stream";
}
