// One upload list of 3000 fresh aircraft through the list upload: the age
// and filter checks, the time window, the copies into batches with their
// time offsets and the framing of each batch. The link is the data sink's
// buffer, so no socket cost is counted; a new link per list keeps the
// buffer from growing. Normal batches (40 records) and extended ones (20
// with their extension blocks).
//
// Counters: records_per_s (records uploaded per second of CPU time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_aircraft.h"
#include "pipeline/aircraft.h"
#include "service/feed.h"
#include "service/feed_session.h"
#include "service/feed_upload.h"
#include "service/service_link.h"

namespace {

constexpr time_t kNow = 1700000000;
time_t bench_clock() { return kNow; }

feed_ac_map fleet(size_t n) {
    feed_ac_map m;
    for (size_t i = 0; i < n; ++i) {
        aircraft_t a = bench_aircraft(i);
        a.updated = a.known;
        // Spread over 10 s, so the time window closes batches too.
        a.last_seen = {static_cast<time_t>(kNow - static_cast<time_t>(i % 10)), static_cast<long>(i % 1000) * 1000};
        a.position_time = a.last_seen;
        feed_ac_record r;
        feed_encode_aircraft(&a, &r);
        m[feed_key(r.identity())] = r;
    }
    return m;
}

void BM_FeedUploadList(benchmark::State& state) {
    const feed_ac_map list = fleet(3000);
    feed_set_clock(bench_clock);
    g_feed_state.extended = static_cast<uint8_t>(state.range(0));
    g_feed_state.filtering = 0;
    g_feed_state.stats_started = 0;
    feed_filter_state_t filter;
    // The report line of each list goes nowhere.
    std::fflush(stdout);
    const int console = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    int64_t records = 0;
    for (auto _ : state) {
        cServiceLink link;
        link.set_http_mode("k", 256 * 1024);
        const feed_upload_counts_t c = feed_upload_list(link, filter, list, kFeedModeTcp, "[feed]");
        records += c.queued;
        benchmark::DoNotOptimize(link.http_buffer().data());
    }
    std::fflush(stdout);
    ::dup2(console, 1);
    ::close(console);
    ::close(null);
    state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
    g_feed_state.extended = 0;
    feed_set_clock(nullptr);
}

}  // namespace

BENCHMARK(BM_FeedUploadList)->ArgName("extended")->Arg(0)->Arg(1);
