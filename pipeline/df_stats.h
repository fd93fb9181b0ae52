// Messages taken from the ring per downlink format, counted by the master
// thread; the program shell reports (and zeroes) them on SIGUSR1.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint32_t> g_df_counts[32];
extern std::atomic<uint32_t> g_df_since;  // program clock of the last reset

inline void df_count(unsigned df) { g_df_counts[df & 31].fetch_add(1, std::memory_order_relaxed); }
