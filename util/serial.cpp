/*
 * Works out a serial number from the MAC address of one network interface and caches it in two
 * atomics for later callers. SERIAL_get first asks the kernel through an ioctl on a datagram
 * socket. If that fails, it parses the sysfs address file. It then folds the six bytes into 31
 * bits with SERIAL_fromMac and remembers the result. SERIAL_setSource picks the interface and the
 * sysfs path format, and SERIAL_forget clears the cache so the next SERIAL_get reads the MAC
 * again. SERIAL_comp carries a "DEVICE" section with one integer "serial" option.
 */
#include "util/serial.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "util/cfg.h"
#include "util/comp.h"
#include "util/log.h"

namespace {

const char kDefaultIf[] = "eth0";
const char kDefaultSysfs[] = "/sys/class/net/%s/address";

// Set only by tests while no library thread runs.
const char* g_ifname = kDefaultIf;
const char* g_sysfs = kDefaultSysfs;

// Looked up by the host thread (configure) and the relay thread (login).
std::atomic<bool> g_known{false};
std::atomic<uint32_t> g_serial{0};

// Cancellation is disabled for the whole socket round trip so a cancel inside ioctl or close
// cannot leave the descriptor open. The caller's previous state is put back before returning.
bool mac_by_ioctl(unsigned char mac[6]) {
    int old;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    bool ok = false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        // Names longer than the ifreq field are cut short, and the field stays terminated.
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", g_ifname);
        // Only an Ethernet hardware address is accepted. Any other address family leaves mac
        // untouched and returns false.
        if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0 && ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
            memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
            ok = true;
        }
        close(fd);
    }
    int ignored;
    pthread_setcancelstate(old, &ignored);
    return ok;
}

void close_file(void* f) { fclose(static_cast<FILE*>(f)); }

bool mac_by_sysfs(unsigned char mac[6]) {
    char path[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format takes the interface name for its one "%s", so the defaults give
    // "/sys/class/net/eth0/address".
    snprintf(path, sizeof path, g_sysfs, g_ifname);
#pragma GCC diagnostic pop
    FILE* f = fopen(path, "re");
    if (!f) return false;
    int n;
    // If the thread is cancelled inside fscanf, the handler closes the file. pop(1) runs it on the
    // normal path as well. The push and pop are paired macros and must stay in the same block.
    pthread_cleanup_push(close_file, f);
    n = fscanf(f, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3],
               &mac[4], &mac[5]);
    pthread_cleanup_pop(1);
    // A partial parse may already have written some bytes into mac, but it still counts as a
    // failure.
    return n == 6;
}

}  // namespace

// For example, bytes 2..5 of aa:bb:cc:dd:ee:ff give 0xccddeeff, and clearing the top bit leaves
// 0x4cddeeff.
uint32_t SERIAL_fromMac(const unsigned char mac[6]) {
    uint32_t v = (static_cast<uint32_t>(mac[2]) << 24) | (static_cast<uint32_t>(mac[3]) << 16) |
                 (static_cast<uint32_t>(mac[4]) << 8) | static_cast<uint32_t>(mac[5]);
    return v & 0x7fffffffu;
}

int SERIAL_get(uint32_t* out) {
    // g_serial is stored before g_known is set, so a reader that sees true also sees the stored
    // number. Two threads racing here both compute and store the same value.
    if (g_known.load()) {
        if (out) *out = g_serial.load();
        return SERIAL_KNOWN;
    }
    unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
    if (!mac_by_ioctl(mac)) {
        LOG_write(LOG_WARN, "SERIAL", "Could not get MAC by Socket API");
        if (!mac_by_sysfs(mac)) {
            LOG_write(LOG_WARN, "SERIAL", "Could not get MAC by Sysfs");
            return SERIAL_NO_MAC;
        }
    }
    uint32_t serial = SERIAL_fromMac(mac);
    LOG_printf(LOG_INFO, "SERIAL", "MAC address: %02x:%02x:%02x:%02x:%02x:%02x -> Serial number: %u",
               mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], serial);
    g_serial.store(serial);
    g_known.store(true);
    if (out) *out = serial;
    return SERIAL_KNOWN;
}

void SERIAL_setSource(const char* ifname, const char* sysfs_format) {
    g_ifname = ifname ? ifname : kDefaultIf;
    g_sysfs = sysfs_format ? sysfs_format : kDefaultSysfs;
}

// g_serial keeps its old value, but it is not read again until a new lookup stores a fresh one.
void SERIAL_forget() { g_known.store(false); }

namespace {
uint32_t g_cfgSerial;
bool g_cfgSerialSet;
cfg_option_t serialOptions[] = {
    {"serial", CFG_VALUE_TYPE_INT, &g_cfgSerial, &g_cfgSerialSet, 0, {nullptr, 0, false, 0}, true},
};
cfg_section_t serialSection = {"DEVICE", nullptr, 1, serialOptions};
}  // namespace

// Positional descriptor: only the name and the configuration section are filled in.
const comp_desc_t SERIAL_comp = {"SERIAL", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, &serialSection, nullptr};
