// A stand-in for the receiver's host program: loads libbrontel.so with
// dlopen, the way the real host does, and drives its exported operations.
// Usage: brontel_fake_host <path to libbrontel.so> [init]
// Prints one "name=result" line per call so the test can follow it.
//
// The machine stands in here too, so that a run is the same on any machine:
// the program defines the two calls through which the library meets the
// network, and being first in the symbol lookup order it answers them in
// place of the C library. The hardware-address request names a fixed MAC
// address whatever interfaces exist; a host-name lookup fails as on a
// machine without a name server, and is reported, so the library never asks
// the machine's resolver.
#include <dlfcn.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

const unsigned char kMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};

std::mutex g_lookupLock;
std::condition_variable g_lookupDone;
std::string g_lookup;  // the first name the library looked up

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

extern "C" int getaddrinfo(const char* node, const char*, const struct addrinfo*, struct addrinfo** res) {
    *res = nullptr;
    std::lock_guard<std::mutex> hold(g_lookupLock);
    if (g_lookup.empty()) g_lookup = node ? node : "(null)";
    g_lookupDone.notify_all();
    return EAI_AGAIN;
}

// Declared by <sys/ioctl.h> (on 32-bit targets under its 64-bit time name,
// which this definition then takes too).
int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (request == SIOCGIFHWADDR) {
        struct ifreq* ifr = static_cast<struct ifreq*>(arg);
        ifr->ifr_hwaddr.sa_family = ARPHRD_ETHER;
        std::memcpy(ifr->ifr_hwaddr.sa_data, kMac, sizeof kMac);
        return 0;
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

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
    {
        // The relay's first connection attempt, before it is stopped.
        std::unique_lock<std::mutex> hold(g_lookupLock);
        g_lookupDone.wait_for(hold, std::chrono::seconds(60), [] { return !g_lookup.empty(); });
        std::printf("lookup=%s\n", g_lookup.empty() ? "none" : g_lookup.c_str());
    }
    disable();
    std::printf("disabled\n");
    // The library's lines went to the host's streams, not to the console.
    std::printf("log=%s", out.str().c_str());
    std::printf("errlog=%s", err.str().c_str());
    std::fflush(stdout);
    return 0;
}
