/*
 * Times two checks on fixed 14-byte frames: the parity check of a long frame, and the acceptance
 * of a surveillance reply.
 */
#include <benchmark/benchmark.h>

#include <cstdint>

#include "pipeline/modes_crc.h"
#include "pipeline/modes_message.h"

static void BM_LongParityCheck(benchmark::State& state) {
    uint8_t f[14] = {0x8D, 0x48, 0x40, 0xD6, 0x20, 0x2C, 0xC3, 0x71, 0xC3, 0x2C, 0xE0, 0x57, 0x60, 0x98};
    for (auto _ : state) {
        // Marks the frame as possibly changed, so the parity is recomputed each pass instead of
        // being hoisted out of the loop.
        benchmark::DoNotOptimize(f);
        benchmark::DoNotOptimize(modes_long_parity_ok(f));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LongParityCheck);

static void BM_AcceptSurveillanceReply(benchmark::State& state) {
    const uint8_t src[14] = {0xA0, 0x00, 0x03, 0x92, 0x83, 0x5B, 0x1F, 0x1F, 0x20, 0x64, 0x85, 0x48, 0x00, 0xD9};
    modes_message_t m;
    for (auto _ : state) {
        uint8_t f[14];
        // The acceptance call gets a writable buffer, so a fresh copy each pass gives every call
        // the same input.
        for (int i = 0; i < 14; ++i) f[i] = src[i];
        benchmark::DoNotOptimize(modes_accept_frame(f, 14, true, &m));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptSurveillanceReply);
