// Messages per second through the master thread's batch loop (ring take,
// counting, confirmation, map, decoder, outputs) with 0, 1 and 16
// BaseStation clients.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "pipeline/master.h"
#include "pipeline/modes_message.h"

namespace {

// Pinned clocks keep every batch at the same wall and steady time.
int64_t fixed_clock() { return 1700000000; }
int64_t fixed_steady() { return 1000; }
// Returns false, so the master sees its feed link as not up and the satellite output as not open.
bool link_down() { return false; }
bool closed() { return false; }

std::vector<modes_message_t> traffic() {
    // A mix of squitters and replies from 200 aircraft.
    static const char* kFrames[] = {
        "8D4840D6202CC371C32CE0576098", "8D40621D58C382D690C8AC2863A7", "8D40621D58C386435CC412692AD6",
        "8D485020994409940838175B284F", "A0001838CA3E51F0A8000047BC64", "5D4840D6202CC3",
    };
    std::vector<modes_message_t> v;
    for (int i = 0; i < 1024; ++i) {
        modes_message_t m;
        const char* h = kFrames[i % 6];
        int n = 0;
        for (int j = 0; h[j] && h[j + 1]; j += 2) m.data[n++] = static_cast<uint8_t>(std::stoi(std::string(h + j, 2), nullptr, 16));
        // Spread the squitters over many addresses.
        if (m.modes_is_extended_squitter()) m.data[3] = static_cast<uint8_t>(i % 200);
        m.rx_sec = 1700000000;
        // Each message is 1000 ns after the previous one, so timestamps within a pass never
        // repeat.
        m.ts_nsec = static_cast<uint32_t>(i) * 1000;
        v.push_back(m);
    }
    return v;
}

void BM_MasterBatch(benchmark::State& state) {
    master_config_t c;
    c.output_mode = 128;
    c.ring_wait = 0;
    c.mpx = true;
    c.clock_now = fixed_clock;
    c.steady = fixed_steady;
    c.feed_link_up = link_down;
    c.satellite_open = closed;
    // Static, so the same ring object serves the 0-, 1- and 16-client runs.
    static message_ring_t ring(true, "ring");
    cAircraftMap map;
    csync lock;
    confirmation_map_t confirm;
    cDecoder decoder(BDSGuesserFactory().create(), fixed_clock);
    cBaseStationClients clients;
    std::vector<int> peers;
    for (int i = 0; i < state.range(0); ++i) {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        // A 4 MiB send buffer leaves room for the records a timed batch writes to each client
        // before the untimed drain.
        int big = 1 << 22;
        ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        clients.add(sv[0]);
        peers.push_back(sv[1]);
    }
    cMaster master(c, ring, map, lock, confirm, decoder, clients);
    const auto msgs = traffic();
    std::vector<char> sink(1 << 16);
    int64_t total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Only run_batch is timed. The ring is filled with kBatch messages while the timer is
        // paused, starting where the running total left off in the 1024-message traffic.
        for (int i = 0; i < cMaster::kBatch; ++i) ring.push(msgs[static_cast<size_t>(total + i) % msgs.size()]);
        state.ResumeTiming();
        total += master.run_batch();
        state.PauseTiming();
        for (int p : peers)
            while (::recv(p, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
            }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(total);
    clients.close_all();
    for (int p : peers) ::close(p);
}
BENCHMARK(BM_MasterBatch)->Arg(0)->Arg(1)->Arg(16);

}  // namespace
