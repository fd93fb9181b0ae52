// Which frames go to the collector: by default only DF17/DF18 extended
// squitters, and only while the host reports GPS-synchronised time.
#pragma once

#include <atomic>
#include <cstdint>

struct comp_desc_t;

extern std::atomic<uint32_t> df_mask;
extern std::atomic<bool> synced;

constexpr uint32_t FILTER_EXT_SQUITTER_MASK = 0x60000u;  // DF17 and DF18

int FILTER_init();
// True when the frame passes. `type` is the host's character code.
bool FILTER_accept(unsigned char type, unsigned char firstMessageByte);
void FILTER_setSyncFilter(bool flag);
void FILTER_setExtSquitterOnly(bool flag);

struct filter_stats_t {
    uint64_t perType[3];  // "1", "2", "3"
    uint64_t perDf[32];
    uint64_t filtered;
    uint64_t filteredModeS;
    uint64_t unsynced;
};
void FILTER_getStats(filter_stats_t* out);

extern const comp_desc_t FILTER_comp;
