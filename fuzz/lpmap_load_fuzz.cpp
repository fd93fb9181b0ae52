// The last-position map file may be damaged or planted: loading any bytes
// must keep only finite, in-range entries.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pipeline/decoder.h"

namespace {
int64_t fixed_clock() { return 1700000000; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The name is built once per process and carries the process id, so fuzzer processes running
    // side by side never write the same file.
    static const std::string path = "/tmp/lpmap_fuzz." + std::to_string(::getpid());
    FILE* f = std::fopen(path.c_str(), "wbe");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    // The decoder's clock is the fixed function above, so each input is judged at the same time on
    // any machine.
    cDecoder d(nullptr, fixed_clock);
    d.lpmap_load(path);
    // Each kept entry must account for at least 20 bytes of the file: 100 bytes may yield at most
    // 5 entries.
    if (d.lpmap_size() > size / 20) std::abort();
    for (uint32_t addr = 0; addr < 4; ++addr) {
        aircraft_t a;
        a.address = addr;
        if (const lpmap_entry_t* e = d.lpmap_find(a))
            if (!std::isfinite(e->lat) || std::fabs(e->lat) > 90 || !std::isfinite(e->lon) || std::fabs(e->lon) > 180)
                std::abort();
    }
    ::unlink(path.c_str());
    return 0;
}
