// The feed hook per qualifying message, with 100, 1000 and 3000 aircraft
// fed in turn: filters, master-map lookup, encode, the copy into the write
// list and the swap check. A list is taken and emptied, as the feed session
// does, whenever one was handed over. Each aircraft is updated once per
// simulated second (the monotonic clock is pinned and advanced a second per
// round over the fleet), so a list goes over every five rounds.
//
// Counters: updates_per_s (hook calls per second of CPU time), lists (lists
// handed over during the run).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_aircraft.h"
#include "pipeline/aircraft.h"
#include "service/feed.h"
#include "service/program_clock.h"

namespace {

int64_t g_mono_ns = 1000000000000;
int64_t bench_mono() { return g_mono_ns; }

void BM_FeedUpdateAircraft(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    set_clock_hooks({default_clock_hooks().system_time, bench_mono});
    feed_lists_reset();
    feed_list_sent(0);
    feed_set_master_map(feed_master_map());
    feed_set_link_up(true);
    std::vector<aircraft_t> fleet(n);
    for (size_t i = 0; i < n; ++i) fleet[i] = bench_aircraft(i);
    size_t i = 0;
    int64_t lists = 0;
    int64_t updates = 0;
    for (auto _ : state) {
        aircraft_t& a = fleet[i];
        a.updated = acbit::kPosition | acbit::kAltitude;
        a.lat += 0.0001;
        a.position_time = a.last_seen;
        feed_update_aircraft(&a);
        ++updates;
        if (++i == n) {
            i = 0;
            for (auto& b : fleet) b.last_seen.tv_sec += 1;
            g_mono_ns += 1000000000;
            if (feed_ac_map* list = feed_ready_list()) {
                const uint32_t sent = static_cast<uint32_t>(list->size());
                feed_list_clear(list);
                feed_list_sent(sent);
                ++lists;
            }
        }
    }
    state.counters["updates_per_s"] = benchmark::Counter(static_cast<double>(updates), benchmark::Counter::kIsRate);
    state.counters["lists"] = static_cast<double>(lists);
    feed_set_link_up(false);
    feed_set_master_map(nullptr);
    feed_lists_reset();
    set_clock_hooks(default_clock_hooks());
}

}  // namespace

BENCHMARK(BM_FeedUpdateAircraft)->Arg(100)->Arg(1000)->Arg(3000);
