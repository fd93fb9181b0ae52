// Local outputs: formatting one BaseStation record, and broadcasting one
// record to 1 and 16 clients that read everything.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "pipeline/aircraft.h"
#include "pipeline/output_servers.h"
#include "pipeline/settings.h"
#include "pipeline/text_format.h"
#include "pipeline/text_output.h"

static void BM_FormatRecord(benchmark::State& state) {
    text_line l;
    for (auto _ : state) {
        l.clear();
        l.str("MSG,3,333,").u32(17).ch(',').hex(0x4ca1b2, 6, true).ch(',').u32(117);
        l.str(",2023/11/14,22:13:20.123,2023/11/14,22:13:20.123,,").i32(38000).str(",,,");
        l.fixed(52.257202, 5).ch(',').fixed(-3.919373, 5).str(",,,0,0,0,0\r\n");
        benchmark::DoNotOptimize(l.data());
    }
}
BENCHMARK(BM_FormatRecord);

static void BM_BaseStationText(benchmark::State& state) {
    // The client reads on this thread, every 64 records: a sender never
    // waits, so a reader on a thread of its own could fall behind, be
    // dropped, and leave nothing to measure.
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    g_bs_clients.add(sv[0]);
    aircraft_t ac;
    ac.address = 0x4ca1b2;
    ac.last_seen.tv_sec = 1700000000;
    ac.known = acbit::kAltitude | acbit::kPosition;
    ac.bs_known = static_cast<uint32_t>(ac.known);
    ac.altitude = 38000;
    ac.lat = 52.257202;
    ac.lon = -3.919373;
    char buf[65536];
    unsigned n = 0;
    for (auto _ : state) {
        ac.updated = acbit::kPosition;
        output_basestation_text(&ac, 17);
        if (++n % 64 == 0) {
            while (recv(sv[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
        }
    }
    if (g_bs_clients.count() != 1) state.SkipWithError("the client was dropped");
    g_bs_clients.close_all();  // sv[0]
    close(sv[1]);
}
BENCHMARK(BM_BaseStationText);

static void BM_Broadcast(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<int> peers;
    std::atomic<bool> stop{false};
    std::vector<std::thread> drains;
    // More than 6 clients: several lists of at most 6.
    std::vector<std::unique_ptr<cClientList>> lists;
    std::vector<output_server_t> records;
    for (int i = 0; i < n; ++i) {
        if (i % kOutputServerMaxClients == 0) {
            lists.emplace_back(new cClientList("bench", kOutputServerMaxClients, cClientList::report::output_server));
            records.push_back(output_server_t{"bench", 0, lists.back().get()});
        }
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        peers.push_back(sv[1]);
        lists.back()->add(sv[0]);
        drains.emplace_back([&stop, fd = sv[1]] {
            char buf[65536];
            while (!stop && read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    const char line[] = "MSG,3,333,17,4CA1B2,117,2023/11/14,22:13:20.123,2023/11/14,22:13:20.123,,38000,,,"
                        "52.25720,-3.91937,,,0,0,0,0\r\n";
    // Readers on threads of their own may fall behind for a while: room for
    // that, and a benchmark that says so when one was dropped anyway.
    const size_t saved_max = client_list_timing().buffer_max;
    client_list_timing().buffer_max = 16u << 20;
    for (auto _ : state) {
        for (auto& rec : records) output_server_broadcast(line, sizeof line - 1, &rec);
    }
    client_list_timing().buffer_max = saved_max;
    int listed = 0;
    for (auto& l : lists) listed += l->count();
    if (listed != n) state.SkipWithError("a reader fell behind and was dropped");
    state.SetItemsProcessed(state.iterations() * n);
    stop = true;
    for (auto& l : lists) l->shutdown_all();
    for (auto& t : drains) t.join();
    for (auto& l : lists) l->close_all();
    for (int fd : peers) close(fd);
}
BENCHMARK(BM_Broadcast)->Arg(1)->Arg(16);
