// Frames per second through cSBS1Beast::read_message, from a Beast stream
// and from an AVR stream held in memory (a memory file opened as a file
// source), both generated from a simulated fleet.
#include <sys/mman.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pipeline/beast_driver.h"
#include "trafficgen/trafficgen.h"

namespace {

std::string stream(bool avr) {
    trafficgen::Simulator sim(trafficgen::make_fleet(200, 7, 52.3, 4.8, 150), 11);
    std::vector<trafficgen::Frame> frames;
    std::string s;
    while (s.size() < (1u << 20)) {
        frames.clear();
        sim.step(0.5, frames);
        for (const auto& f : frames) s += avr ? trafficgen::avr_mlat_encode(f) : trafficgen::beast_encode(f);
    }
    return s;
}

void BM_ReadMessage(benchmark::State& state, bool avr) {
    const std::string bytes = stream(avr);
    const int fd = memfd_create("beast-bench", MFD_CLOEXEC);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        state.SkipWithError("memory file");
        return;
    }
    const std::string url = "file:///proc/self/fd/" + std::to_string(fd);
    cSBS1Beast d("");
    d.set_options("g");
    modes_message_t m;
    int64_t messages = 0;
    for (auto _ : state) {
        if (!d.is_connected()) {
            state.PauseTiming();
            d.open(url.c_str());
            if (avr) d.format = cSBS1Beast::FMT_AVR;
            d.start();
            state.ResumeTiming();
        }
        messages += d.read_message(&m) == 0;
    }
    d.close();
    close(fd);
    state.SetItemsProcessed(messages);
    state.SetLabel("items = messages");
}

}  // namespace

BENCHMARK_CAPTURE(BM_ReadMessage, beast, false);
BENCHMARK_CAPTURE(BM_ReadMessage, avr, true);
