// The program clock's state, shared by the clock (program_clock.cpp) and
// the synchronisation (time_sync.cpp). Offsets are kept as signed
// microseconds in one atomic each, so no reader sees half an update.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "service/program_clock.h"

namespace clock_state {

extern std::atomic<int64_t> offset_us;     // added to the system time
extern std::atomic<int64_t> last_step_us;  // new offset minus the previous one
extern std::atomic<uint8_t> gps_switch;    // `gps-time`
extern std::atomic<uint8_t> valid;         // the clock can be trusted
extern std::atomic<uint8_t> set_from_gps;  // the reader set the clock from GPS
extern std::atomic<int64_t> last_success_s;
// Main thread only.
extern int64_t drift_reference_ns;  // monotonic time of the second NTP or service success
extern uint32_t success_count;      // NTP or service successes
extern double drift;                // seconds per minute

int64_t to_us(const struct timeval& tv);
struct timeval from_us(int64_t us);

}  // namespace clock_state
