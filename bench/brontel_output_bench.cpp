// How long the host's receive loop spends in output_message, and how many
// frames per second reach a loopback collector.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "core/buf.h"
#include "core/net.h"
#include "radarcape/lib/brontel.h"
#include "radarcape/lib/filter.h"
#include "util/cfg.h"
#include "util/log.h"
#include "util/serial.h"

namespace {

const unsigned char kDf17[21] = {0, 1, 2, 3, 4, 5, 0x80, 0x8d, 0x4b, 0xa2, 0x2c, 0x58, 0x99, 0, 0x10, 0, 0, 1, 2, 3, 4};
const unsigned char kDf11[14] = {0, 1, 2, 3, 4, 5, 0x80, 0x5d, 0x4b, 0xa2, 0x2c, 0x58, 0x99, 0};
unsigned char kAll1a[21];

std::ostringstream g_log;

// The library, initialised once, enabled without a reachable collector, so
// that the relay waits for a connection and consumes nothing.
void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    memset(kAll1a, 0x1a, sizeof kAll1a);
    LOG_setStreams(g_log, g_log);
    static char dir[] = "/tmp/brontel-bench-XXXXXX";
    if (!mkdtemp(dir)) abort();
    static std::string fmt = std::string(dir) + "/%s";
    std::string file = std::string(dir) + "/lo";
    FILE* f = fopen(file.c_str(), "we");
    fputs("00:1a:2b:3c:4d:5e\n", f);
    fclose(f);
    SERIAL_setSource("lo", fmt.c_str());
    NET_setAddresses(nullptr, 0);
    static net_addr_t none[1];
    NET_setAddresses(none, 0);
    if (Brontel::init() != 1 || Brontel::enable() != 1) abort();
    unlink(file.c_str());
    rmdir(dir);
}

void BM_OutputRejected(benchmark::State& state) {
    setup_once();
    synced.store(true);
    for (auto _ : state) Brontel::output_message(kDf11, MESSAGE_TYPE_MODE_S_SHORT);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutputRejected);

void accepted(benchmark::State& state, const unsigned char* frame) {
    setup_once();
    synced.store(true);
    for (auto _ : state) Brontel::output_message(frame, MESSAGE_TYPE_MODE_S_LONG);
    state.SetItemsProcessed(state.iterations());
}

void BM_OutputAcceptedNoConsumer(benchmark::State& state) { accepted(state, kDf17); }
BENCHMARK(BM_OutputAcceptedNoConsumer);

// The longest frame: every byte 0x1a, passed only with the DF filter off.
void BM_OutputAcceptedAll1a(benchmark::State& state) {
    FILTER_setExtSquitterOnly(false);
    accepted(state, kAll1a);
    FILTER_setExtSquitterOnly(true);
}
BENCHMARK(BM_OutputAcceptedAll1a);

// A consumer that takes every frame at once, as a relay with a fast
// collector does: the producer now wakes a waiting thread.
void BM_OutputAcceptedWithWaitingConsumer(benchmark::State& state) {
    setup_once();
    synced.store(true);
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        while (!stop.load(std::memory_order_relaxed))
            if (buf_frame_t* f = BUF_getFrameTimeout(20)) BUF_releaseFrame(f);
    });
    for (auto _ : state) Brontel::output_message(kDf17, MESSAGE_TYPE_MODE_S_LONG);
    stop = true;
    consumer.join();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OutputAcceptedWithWaitingConsumer);

// End to end: frames paced so the queue never overflows, until a loopback
// collector has read every byte.
void BM_EndToEndLoopback(benchmark::State& state) {
    setup_once();
    synced.store(true);
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || listen(lfd, 1) != 0) abort();
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    std::atomic<uint64_t> received{0};
    std::thread server([&] {
        int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        char buf[65536];
        for (ssize_t n; (n = recv(c, buf, sizeof buf, 0)) > 0;) received += static_cast<uint64_t>(n);
        close(c);
    });
    static net_addr_t addr;
    addr = net_addr_t{};
    addr.family = AF_INET;
    addr.socktype = SOCK_STREAM;
    addr.protocol = IPPROTO_TCP;
    addr.len = sizeof(sockaddr_in);
    memcpy(&addr.sa, &sa, sizeof sa);
    Brontel::disable();
    NET_setAddresses(&addr, 1);
    CFG_setPort("NETWORK", "Port", ntohs(sa.sin_port));
    Brontel::enable();
    synced.store(true);  // enable takes it from the last GPS status
    // Login (device id, serial number, no position), then the first
    // keep-alive: by then the queue flush of the login is over.
    while (received.load() < 26) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t frames = static_cast<uint64_t>(state.range(0));
    const uint64_t login = received.load();
    for (auto _ : state) {
        uint64_t start = received.load();
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < frames; ++i) {
            if (i % 32 == 0) {
                buf_stats_t s;
                // Queue plus a relay batch stay below the 200 frames.
                for (BUF_getStats(&s); s.queued >= 100; BUF_getStats(&s)) std::this_thread::yield();
            }
            Brontel::output_message(kDf17, MESSAGE_TYPE_MODE_S_LONG);
        }
        while (received.load() < start + frames * 23) std::this_thread::yield();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(static_cast<int64_t>((received.load() - login) / 23));
    Brontel::disable();
    server.join();
    close(lfd);
    static net_addr_t none[1];
    NET_setAddresses(none, 0);
    Brontel::enable();
    synced.store(true);
}
BENCHMARK(BM_EndToEndLoopback)->Arg(100000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
