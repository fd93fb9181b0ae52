// read_config over arbitrary bytes: any file content must parse without
// crashing, and every stored key must be non-empty and free of the blanks
// the reader trims.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "foundation/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::string path = [] {
        char tmpl[] = "/tmp/kestrad-fuzz-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        return std::string(tmpl);
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    // Invalid lines are reported on stderr; keep the fuzzer's output readable.
    static bool quiet = std::freopen("/dev/null", "w", stderr) != nullptr;
    (void)quiet;
    std::map<std::string, std::string> m;
    read_config(m, path.c_str());
    for (const auto& kv : m) {
        if (kv.first.empty()) std::abort();
        char first = kv.first.front(), last = kv.first.back();
        if (first == ' ' || first == '\t' || last == ' ' || last == '\t' || last == '\r') std::abort();
    }
    return 0;
}
