// The statistics printer: a component that nothing registers. Its thread
// prints a report of the filter, buffer and network counters every
// `Interval` seconds.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "core/buf.h"
#include "core/net.h"
#include "radarcape/lib/filter.h"

struct comp_desc_t;

struct stat_input_t {
    const char* startedText;  // ctime_r text of the start
    uint64_t elapsed;         // seconds since the start
    filter_stats_t filter;
    buf_stats_t buf;
    net_stats_t net;
};

// The report as printed (pure, for the tests).
std::string STAT_format(const stat_input_t& in);

extern const comp_desc_t STAT_comp;
