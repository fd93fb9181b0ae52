// What the satellite link's files share inside the module.
#pragma once

#include <atomic>

// The open line, or -1; written by the main thread before any user starts.
extern std::atomic<int> g_satellite_fd;

// Forgets the ground side's kept reference.
void satellite_downlink_reset();
