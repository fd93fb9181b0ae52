// cDecoder::process_message over a realistic mix of frames (identification,
// airborne positions, velocity, Comm-B and surveillance replies), and the
// Comm-B register guess on its own.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pipeline/decoder.h"
#include "pipeline/modes_message.h"

namespace {

// Returns the same second on every call, so the decoder's notion of time never moves during a run.
int64_t fixed_clock() { return 1700000000; }

modes_message_t frame(const char* h, int32_t t) {
    modes_message_t m;
    int n = 0;
    // Parses two hex digits per byte and stops before a lone trailing digit: a 28-digit string
    // gives 14 bytes, a 14-digit one gives 7.
    for (int j = 0; h[j] && h[j + 1]; j += 2) m.data[n++] = static_cast<uint8_t>(std::stoi(std::string(h + j, 2), nullptr, 16));
    m.rx_sec = t;
    return m;
}

const char* kMix[] = {
    "8D40621D58C382D690C8AC2863A7", "8D40621D58C386435CC412692AD6", "8D485020994409940838175B284F",
    "8D40621D58C382D690C8AC2863A7", "8D40621D58C386435CC412692AD6", "8D4840D6202CC371C32CE0576098",
    "A000123E98AA6330E13C253145BD", "A0000392835B1F1F2064854800D9", "200001B8000000",
    "5D4840D6000000",               "A800020DCC300030A40180E3F377", "28000808000000",
};

void BM_ProcessMessage(benchmark::State& state) {
    cDecoder d(BDSGuesserFactory().create(), fixed_clock);
    d.set_position(52.0f, 4.0f, 0);
    std::vector<modes_message_t> msgs;
    // Cycles the 12 frames 100 times, and the receive second advances once per 100 messages:
    // message 0 gets 1700000000 and message 1199 gets 1700000011.
    for (int i = 0; i < 1200; ++i) msgs.push_back(frame(kMix[i % 12], 1700000000 + i / 100));
    std::vector<aircraft_t> recs(16);
    for (size_t i = 0; i < recs.size(); ++i) recs[i].address = static_cast<uint32_t>(i + 1);
    size_t i = 0;
    for (auto _ : state) {
        const modes_message_t& m = msgs[i % msgs.size()];
        // Each full pass over the 12 frames goes to one record, with 16 records in turn:
        // iterations 0 to 11 use record 0 and 12 to 23 use record 1, and after 192 iterations the
        // cycle repeats.
        aircraft_t& a = recs[(i / 12) % recs.size()];
        benchmark::DoNotOptimize(d.process_message(m, a));
        ++i;
    }
    state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_ProcessMessage);

void BM_CommBGuess(benchmark::State& state) {
    auto g = BDSGuesserFactory().create();
    std::vector<modes_message_t> msgs;
    for (const char* h : {"A000123E98AA6330E13C253145BD", "A0000392835B1F1F2064854800D9", "A800020DCC300030A40180E3F377",
                          "A000123E202CC371CF8D6017072C"})
        msgs.push_back(frame(h, 0));
    size_t i = 0;
    for (auto _ : state) {
        // Rotates through the four Comm-B replies, so the guess runs on varied data instead of a
        // single repeated frame.
        benchmark::DoNotOptimize(g->guess(msgs[i++ % msgs.size()].data));
    }
    state.SetItemsProcessed(static_cast<int64_t>(i));
}
BENCHMARK(BM_CommBGuess);

}  // namespace
