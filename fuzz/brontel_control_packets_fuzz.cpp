// Control packets arrive as a byte stream cut at arbitrary points. The first
// input bytes choose the cut sizes; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>

#include "core/control_packets.h"
#include "radarcape/lib/filter.h"
#include "util/cfg.h"
#include "util/comp.h"
#include "util/log.h"

namespace {

bool setup() {
    static std::ostringstream sink;
    LOG_setStreams(sink, sink);
    COMP_register(&FILTER_comp);
    CFG_applyDefaults();
    FILTER_init();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setup();
    (void)ready;
    if (size < 4) return 0;
    const uint8_t* cuts = data;
    data += 4;
    size -= 4;
    unsigned char buf[TB_BUFFER_SIZE];
    size_t n = 0;
    size_t pos = 0;
    for (unsigned k = 0; pos < size; ++k) {
        size_t want = static_cast<size_t>(cuts[k % 4] % 64) + 1;
        size_t take = want;
        if (take > size - pos) take = size - pos;
        if (take > sizeof buf - n) take = sizeof buf - n;
        memcpy(buf + n, data + pos, take);
        pos += take;
        n = TB_process(buf, n + take);
        if (n >= sizeof buf) __builtin_trap();
    }
    return 0;
}
