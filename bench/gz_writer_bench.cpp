#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "foundation/gz_writer.h"

// The raw recording's load on the reader thread: receiver chunks of the
// given size into a gzip stream at the default level; the blocks that leave
// are only counted.
static int count_block(const void*, int length, void* user) {
    *static_cast<int64_t*>(user) += length;
    return length;
}

static void BM_GzWriterReceiverChunks(benchmark::State& state) {
    std::string chunk;
    for (unsigned i = 0; chunk.size() < static_cast<size_t>(state.range(0)); ++i)
        chunk += "\x1a\x33\x00\x1a\x1a\x4f\x2c\x11\x9a\x8d\x4c\xa2\xd5\xa3\xe1\xb0*8D4CA2D5" + std::to_string(i) + ";\n";
    chunk.resize(static_cast<size_t>(state.range(0)));
    int64_t out = 0;
    auto w = std::make_unique<cGzWriter>();
    w->open(count_block, &out, cGzWriter::kModeGzip, -1);
    for (auto _ : state) w->write(chunk.data(), static_cast<int>(chunk.size()));
    w->close();
    benchmark::DoNotOptimize(out);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GzWriterReceiverChunks)->Arg(64)->Arg(2048);
