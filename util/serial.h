// The station's serial number, derived from the MAC address of "eth0".
#pragma once

#include <cstdint>

enum {
    SERIAL_NO_MAC = 2,  // no MAC address could be read; nothing remembered
    SERIAL_KNOWN = 3,
};

// SERIAL_KNOWN (number stored to `out` when given) or SERIAL_NO_MAC.
int SERIAL_get(uint32_t* out);

// Serial number from the six MAC bytes: bytes 2..5 big-endian, top bit clear.
uint32_t SERIAL_fromMac(const unsigned char mac[6]);

// Test seams: the interface asked for and the sysfs path format ("%s" takes
// the interface name); null restores the system's default. The cache reset
// makes the next SERIAL_get look again.
void SERIAL_setSource(const char* ifname, const char* sysfs_format);
void SERIAL_forget();

struct comp_desc_t;
// Carries only the "DEVICE" option section; nothing registers it.
extern const comp_desc_t SERIAL_comp;
