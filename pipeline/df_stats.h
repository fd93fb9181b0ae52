// Messages taken from the ring per downlink format, counted by the master
// thread; the program shell reports (and zeroes) them on SIGUSR1.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint32_t> g_df_counts[32];
extern std::atomic<uint32_t> g_df_since;  // program clock of the last reset

// Counts saturate: the reports and the statistics file hold 32 bits per
// format, and a count that wrapped would report a busy format as quiet.
// Only the master thread adds (the report only zeroes), so no other add
// can come between the test and the add.
inline void df_count(unsigned df) {
    std::atomic<uint32_t>& c = g_df_counts[df & 31];
    if (c.load(std::memory_order_relaxed) != UINT32_MAX) c.fetch_add(1, std::memory_order_relaxed);
}
