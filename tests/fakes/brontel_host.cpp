// A stand-in for the receiver's host program: loads libbrontel.so with
// dlopen, the way the real host does, and drives its exported operations.
// Usage: brontel_fake_host <path to libbrontel.so> [init]
// Prints one "name=result" line per call so the test can follow it.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

namespace {

enum MessageType_T { MODE_AC = '1', MODE_S_SHORT = '2', MODE_S_LONG = '3' };
enum GpsTimeStatus_t { GPS_NONE = 0, GPS_NO_FIX = 1, GPS_FIX = 2 };

template <typename F>
F must(void* lib, const char* name) {
    void* p = dlsym(lib, name);
    if (!p) {
        std::printf("missing=%s\n", name);
        std::fflush(stdout);
        std::_Exit(3);
    }
    return reinterpret_cast<F>(p);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::printf("dlopen=%s\n", dlerror());
        return 2;
    }
    auto init = must<int (*)()>(lib, "_ZN7Brontel4initEv");
    auto configure = must<int (*)()>(lib, "_ZN7Brontel9configureEv");
    auto enable = must<int (*)()>(lib, "_ZN7Brontel6enableEv");
    auto disable = must<void (*)()>(lib, "_ZN7Brontel7disableEv");
    auto gpsTime = must<void (*)(GpsTimeStatus_t)>(lib, "_ZN7Brontel16setGpsTimeStatusE15GpsTimeStatus_t");
    auto gpsPos = must<void (*)(double, double, double)>(lib, "_ZN7Brontel14setGpsPositionEddd");
    auto output = must<void (*)(const unsigned char*, MessageType_T)>(
        lib, "_ZN7Brontel14output_messageEPKh13MessageType_T");
    auto streams = must<void (*)(std::ostream&, std::ostream&)>(lib, "_ZN7Brontel13setLogStreamsERSoS0_");
    std::printf("symbols=ok\n");
    std::fflush(stdout);
    if (argc < 3 || std::strcmp(argv[2], "init") != 0) return 0;

    std::ostringstream out, err;
    streams(out, err);
    std::printf("init=%d\n", init());
    std::printf("configure=%d\n", configure());
    gpsTime(GPS_FIX);
    gpsPos(47.5, 8.25, 420.0);
    const unsigned char df17[21] = {0, 1, 2, 3, 4, 5, 0x80, 0x8d, 0x4b, 0x1a, 0x2c};
    output(df17, MODE_S_LONG);
    std::printf("enable=%d\n", enable());
    output(df17, MODE_S_LONG);
    disable();
    std::printf("disabled\n");
    // The library's lines went to the host's streams, not to the console.
    std::printf("log=%s", out.str().c_str());
    std::printf("errlog=%s", err.str().c_str());
    std::fflush(stdout);
    return 0;
}
