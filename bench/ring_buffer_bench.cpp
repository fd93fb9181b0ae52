/*
 * Measures two ring types: a message ring passed from a producer thread to the benchmark thread,
 * and a byte ring filled and emptied by one thread in batches of 512.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "pipeline/message_ring.h"

// One producer pushing messages, the benchmark thread taking them, as the
// reader and master threads do.
static void BM_MessageRingTwoThreads(benchmark::State& state) {
    static message_ring_t ring(true, "bench");
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        modes_message_t m;
        while (!stop.load(std::memory_order_relaxed)) {
            ++m.rx_sec;
            ring.push(m);
        }
    });
    modes_message_t out;
    int64_t taken = 0;
    for (auto _ : state) taken += ring.get(&out, 1);
    stop = true;
    producer.join();
    // The ring is static and outlives this run, so messages the producer left behind are skipped
    // until none remain, and the next run starts from an empty ring.
    while (ring.skip()) {
    }
    state.SetItemsProcessed(taken);
}
BENCHMARK(BM_MessageRingTwoThreads)->UseRealTime();

static void BM_ByteRingPushGet(benchmark::State& state) {
    static cRingBuffer<uint8_t, 2048> ring;
    uint8_t b = 0;
    for (auto _ : state) {
        for (int i = 0; i < 512; ++i) ring.push(static_cast<uint8_t>(i));
        for (int i = 0; i < 512; ++i) ring.get(&b, 0);
        benchmark::DoNotOptimize(b);
    }
    state.SetBytesProcessed(state.iterations() * 512);
}
BENCHMARK(BM_ByteRingPushGet);
