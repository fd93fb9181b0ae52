// Local outputs: formatting one BaseStation record, and broadcasting one
// record to 1 and 16 clients that read everything.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
    // One stdout-less, client-less call is the cheapest path: nothing sent.
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        char buf[65536];
        while (!stop && read(sv[1], buf, sizeof buf) > 0) {
        }
    });
    g_bs_clients[0] = sv[0];
    g_bs_client_count = 1;
    aircraft_t ac;
    ac.address = 0x4ca1b2;
    ac.last_seen.tv_sec = 1700000000;
    ac.known = acbit::kAltitude | acbit::kPosition;
    ac.bs_known = static_cast<uint32_t>(ac.known);
    ac.altitude = 38000;
    ac.lat = 52.257202;
    ac.lon = -3.919373;
    for (auto _ : state) {
        ac.updated = acbit::kPosition;
        output_basestation_text(&ac, 17);
    }
    g_bs_client_count = 0;
    stop = true;
    shutdown(sv[0], SHUT_RDWR);
    drain.join();
    close(sv[0]);
    close(sv[1]);
}
BENCHMARK(BM_BaseStationText);

static void BM_Broadcast(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<int> peers;
    std::atomic<bool> stop{false};
    std::vector<std::thread> drains;
    int fds[kOutputServerMaxClients];
    std::atomic<int> count{0};
    output_server_t rec{"bench", 0, fds, &count};
    std::vector<int> extra;  // more than 6: use several records
    for (int i = 0; i < n; ++i) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        peers.push_back(sv[1]);
        extra.push_back(sv[0]);
        drains.emplace_back([&stop, fd = sv[1]] {
            char buf[65536];
            while (!stop && read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    const char line[] = "MSG,3,333,17,4CA1B2,117,2023/11/14,22:13:20.123,2023/11/14,22:13:20.123,,38000,,,"
                        "52.25720,-3.91937,,,0,0,0,0\r\n";
    for (auto _ : state) {
        for (int base = 0; base < n; base += kOutputServerMaxClients) {
            int k = std::min(kOutputServerMaxClients, n - base);
            for (int i = 0; i < k; ++i) fds[i] = extra[size_t(base + i)];
            count = k;
            output_server_broadcast(line, sizeof line - 1, &rec);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
    stop = true;
    for (int fd : extra) shutdown(fd, SHUT_RDWR);
    for (auto& t : drains) t.join();
    for (int fd : extra) close(fd);
    for (int fd : peers) close(fd);
}
BENCHMARK(BM_Broadcast)->Arg(1)->Arg(16);
