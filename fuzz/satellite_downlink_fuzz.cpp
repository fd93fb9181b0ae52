// Packets from the satellite link through the ground side's decoder, from a
// buffer of exactly their size: nothing may be read past the end, and every
// address handed back is a 24-bit address the table now holds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "app/satellite.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decoder prints every record; the fuzzer has no use for it.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFF) return 0;
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size ? size : 1]);
    for (size_t i = 0; i < size; ++i) packet[i] = data[i];
    satellite_downlink_table_t table;
    const auto addresses = satellite_downlink_decode(packet.get(), static_cast<uint16_t>(size), table, 1500000000);
    if (addresses.size() * 4 > size) __builtin_trap();  // a record is at least its 4-byte head
    for (uint32_t a : addresses)
        if (a > 0xFFFFFF || table.count(a) != 1) __builtin_trap();
    for (const auto& e : table)
        if (e.second.callsign[8] != '\0') __builtin_trap();
    return 0;
}
