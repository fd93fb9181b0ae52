/*
 * Decides which host frames reach the collector and counts every decision. FILTER_accept counts
 * the frame by type, drops it while time is unsynchronised if the sync filter is on, drops
 * anything that is not type '2' or '3', and then checks its downlink format against df_mask. The
 * cfg table fills the option bytes. FILTER_init copies them into the atomics, and each setter
 * updates both the option byte and its atomic copy. The counters are plain fields that reset_stats
 * zeroes through the component descriptor.
 */
#include "radarcape/lib/filter.h"

#include <cstring>

#include "util/cfg.h"
#include "util/comp.h"

// Bit n set lets downlink format n pass. All bits are set at start, so every format passes until
// FILTER_init or the setter narrows the mask.
std::atomic<uint32_t> df_mask{0xffffffffu};
// Starts false, so with the sync filter on, every frame is dropped until something stores true.
std::atomic<bool> synced{false};

namespace {

// Option storage. The control-packet thread changes two of them while the
// host thread filters, so the filter keeps atomic copies and writes the
// option bytes with atomic stores.
bool g_crc;
bool g_extOnly;
bool g_syncOpt;
std::atomic<bool> g_syncFilter{true};

// Written by the host thread alone (one frame at a time).
filter_stats_t g_stats;

cfg_option_t options[] = {
    {"CRC", CFG_VALUE_TYPE_BOOL, &g_crc, nullptr, 0, {nullptr, 0, true, 0}, false},
    {"ModeSExtSquitterOnly", CFG_VALUE_TYPE_BOOL, &g_extOnly, nullptr, 0, {nullptr, 0, true, 0}, false},
    {"SyncFilter", CFG_VALUE_TYPE_BOOL, &g_syncOpt, nullptr, 0, {nullptr, 0, true, 0}, false},
};
cfg_section_t cfgDesc = {"FILTER", nullptr, sizeof options / sizeof options[0], options};

// With extOnly, 0x60000 sets only bits 17 and 18, so only DF17 and DF18 pass.
uint32_t mask_for(bool extOnly) { return extOnly ? FILTER_EXT_SQUITTER_MASK : 0xffffffffu; }

void reset_stats() { memset(&g_stats, 0, sizeof g_stats); }

}  // namespace

int FILTER_init() {
    df_mask.store(mask_for(__atomic_load_n(&g_extOnly, __ATOMIC_RELAXED)));
    g_syncFilter.store(__atomic_load_n(&g_syncOpt, __ATOMIC_RELAXED));
    synced.store(false);
    return 1;
}

bool FILTER_accept(unsigned char type, unsigned char firstMessageByte) {
    // Types outside '1'..'3' are not counted per type but still go through the checks below.
    if (type >= '1' && type <= '3') ++g_stats.perType[type - '1'];
    if (!synced.load(std::memory_order_relaxed)) {
        ++g_stats.unsynced;
        if (g_syncFilter.load(std::memory_order_relaxed)) {
            ++g_stats.filtered;
            return false;
        }
    }
    // Type '1' frames that get past the sync check are always dropped here.
    if (type != '2' && type != '3') {
        ++g_stats.filtered;
        return false;
    }
    // The top five bits give 0..31, matching perDf's size. For example, 0x8D >> 3 = 17, which is
    // DF17.
    unsigned df = firstMessageByte >> 3;
    ++g_stats.perDf[df];
    if (df_mask.load(std::memory_order_relaxed) & (1u << df)) return true;
    ++g_stats.filtered;
    ++g_stats.filteredModeS;
    return false;
}

// The option byte is written too, so a later FILTER_init keeps this flag instead of reverting to
// the configured one.
void FILTER_setSyncFilter(bool flag) {
    __atomic_store_n(&g_syncOpt, flag, __ATOMIC_RELAXED);
    g_syncFilter.store(flag);
}

void FILTER_setExtSquitterOnly(bool flag) {
    __atomic_store_n(&g_extOnly, flag, __ATOMIC_RELAXED);
    df_mask.store(mask_for(flag));
}

void FILTER_getStats(filter_stats_t* out) { *out = g_stats; }

const comp_desc_t FILTER_comp = {"FILTER", nullptr, FILTER_init, nullptr, nullptr, nullptr,
                                 nullptr, reset_stats, nullptr, nullptr, &cfgDesc, nullptr};
