// A statistics file is untrusted: whatever its bytes and the options, the
// report must stay within its tables, end, and in JSON always write one
// well-formed object.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/bytes.h"
#include "foundation/json_reader.h"
#include "service/stats.h"
#include "tests/support/json_check.h"

namespace {

const std::string& scratch_path() {
    static const std::string path = [] {
        char name[] = "/tmp/stats_report_fuzz-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        return std::string(name);
    }();
    return path;
}

time_t fixed_now() { return 1702116000; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Leading bytes: options (2), JSON, station latitude and longitude codes
    // (2 each), address filter choice, start offset; the rest is the file.
    if (size < 9 || size > 1 << 20) return 0;
    const unsigned options = get_le16(data) & 0xFFF;
    const uint8_t json = data[2] & 1;
    const float lat = static_cast<int16_t>(get_le16(data + 3)) * (180.0f / 65536);
    const float lon = static_cast<int16_t>(get_le16(data + 5)) * (360.0f / 65536);
    const size_t body = 9;
    // Filter 0 or the address of the first aircraft, if any.
    uint32_t filter = 0;
    if ((data[7] & 1) && size >= body + 20) filter = get_le32(data + body + 16);
    const uint32_t start = data[8] % 64;

    FILE* f = std::fopen(scratch_path().c_str(), "wbe");
    if (f == nullptr) return 0;
    std::fwrite(data + body, 1, size - body, f);
    std::fclose(f);

    stats_hooks().now = fixed_now;
    char* out = nullptr;
    size_t out_size = 0;
    FILE* o = open_memstream(&out, &out_size);
    FILE* e = std::fopen("/dev/null", "we");
    const int r = stats_report_to(o, e, scratch_path().c_str(), start, options, lat, lon, json, nullptr, filter);
    std::fclose(o);
    std::fclose(e);
    const std::string text(out, out_size);
    std::free(out);

    if (r > static_cast<int>(size - body)) __builtin_trap();
    if (json) {
        if (start <= size - body && !testing_support::JsonCheck::valid(text)) __builtin_trap();
        cjson doc;
        if (start <= size - body && doc.parse(text.c_str()) != 1) __builtin_trap();
    }
    return 0;
}
