/*
 * Builds a text report of receiver, buffer and network counters and prints it to standard output
 * at a fixed interval. stat_init records the start time and its ctime text, and the thread
 * measures elapsed time from that point, so init must run first. Each cycle, stat_thread fills a
 * stat_input_t from FILTER_getStats, BUF_getStats and NET_getStats and hands it to STAT_format,
 * which only formats the text. The descriptor binds init, the thread, the Enabled flag and the
 * "STATISTICS" section, where Enabled defaults to true and Interval to 600 seconds.
 */
#include "util/stat.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <iostream>

#include "util/cfg.h"
#include "util/comp.h"

namespace {

bool g_enabled;
uint32_t g_interval;
time_t g_start;
// ctime_r needs at least 26 bytes. Its text ends in a newline, which is why the "started on" line
// adds none.
char g_startText[32];

cfg_option_t options[] = {
    {"Enabled", CFG_VALUE_TYPE_BOOL, &g_enabled, nullptr, 0, {nullptr, 0, true, 0}, false},
    {"Interval", CFG_VALUE_TYPE_INT, &g_interval, nullptr, 0, {nullptr, 600, false, 0}, false},
};
cfg_section_t cfgDesc = {"STATISTICS", nullptr, 2, options};

void add(std::string& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Each piece is capped at 255 characters, and anything longer is cut off without notice.
void add(std::string& s, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    s += buf;
}

// Both helpers return 0 for a zero divisor, so a report taken at zero elapsed seconds shows no
// rates. For example, share(25, 200) gives 12.5.
double rate(uint64_t n, uint64_t secs) { return secs ? static_cast<double>(n) / secs : 0.0; }
double share(uint64_t n, uint64_t total) { return total ? 100.0 * n / total : 0.0; }

void line(std::string& s, uint64_t n, const char* what) {
    // Counts are right-aligned in 27 columns so they line up with the text-only lines.
    add(s, " - %27" PRIu64 " %s\n", n, what);
}

int stat_init() {
    g_start = time(nullptr);
    ctime_r(&g_start, g_startText);
    return 1;
}

void* stat_thread(void*) {
    for (;;) {
        // An Interval of 0 falls back to 1 second instead of spinning without pause.
        sleep(g_interval ? g_interval : 1);
        stat_input_t in{};
        in.startedText = g_startText;
        in.elapsed = static_cast<uint64_t>(time(nullptr) - g_start);
        FILTER_getStats(&in.filter);
        BUF_getStats(&in.buf);
        NET_getStats(&in.net);
        std::string report = STAT_format(in);
        int old;
        // Cancellation is held off while the report is written, so a cancel cannot stop the thread
        // partway through a write to std::cout.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        std::cout << report << std::flush;
        pthread_setcancelstate(old, &old);
    }
    return nullptr;
}

}  // namespace

std::string STAT_format(const stat_input_t& in) {
    std::string s = "Statistics\n";
    add(s, " - started on %s", in.startedText);
    uint64_t t = in.elapsed;
    // For example, t = 90061 prints as 1d, 01h:01m:01s.
    add(s, " - running since %3ud, %02uh:%02um:%02us\n", static_cast<unsigned>(t / 86400),
        static_cast<unsigned>(t / 3600 % 24), static_cast<unsigned>(t / 60 % 60),
        static_cast<unsigned>(t % 60));

    const filter_stats_t& f = in.filter;
    // The total covers only the three frame types. The DF lines below use the same total as their
    // denominator.
    uint64_t total = f.perType[0] + f.perType[1] + f.perType[2];
    s += " Receiver\n";
    add(s, " - %27" PRIu64 " frames received (%.2f/s)\n", total, rate(total, t));
    static const char* const kTypes[] = {"Mode-A/C", "Mode-S Short", "Mode-S Long"};
    for (int i = 0; i < 3; ++i)
        add(s, " - %27" PRIu64 " %s (%.2f%%, %.2f/s)\n", f.perType[i], kTypes[i],
            share(f.perType[i], total), rate(f.perType[i], t));
    // Only downlink formats with a non-zero count are listed, in ascending order.
    for (int df = 0; df < 32; ++df)
        if (f.perDf[df])
            add(s, " - %27" PRIu64 " DF%d (%.2f%%, %.2f/s)\n", f.perDf[df], df,
                share(f.perDf[df], total), rate(f.perDf[df], t));
    line(s, f.filtered, "filtered");
    line(s, f.filteredModeS, "Mode-S filtered");
    add(s, " - %27llu unsynchronized frames\n", static_cast<unsigned long long>(f.unsynced));

    const buf_stats_t& b = in.buf;
    s += " Buffer\n";
    line(s, b.queued, "queued messages (current)");
    line(s, b.queuedMax, "queued messages (max)");
    line(s, b.discardedRun, "discarded messages (current overflow)");
    line(s, b.discarded, "discarded messages (overall)");
    line(s, b.discardedWorstRun, "discarded messages (worst overflow)");
    line(s, b.inPool, "messages in pool");
    line(s, b.pools, "dynamic pools (current)");
    line(s, b.poolsCreated, "dynamic pools created");
    line(s, b.poolsMax, "dynamic pools (max)");
    line(s, b.flushes, "flushes");
    line(s, b.uncollected, "uncollected dynamic pools");
    line(s, b.gcRuns, "garbage collector runs");
    // A non-zero current discard run means an overflow is still going on.
    if (b.discardedRun) s += " -                             currently in overload\n";

    const net_stats_t& n = in.net;
    s += " Network\n";
    add(s, " -                             currently %s\n", n.online ? "online" : "offline");
    // The percentage is online seconds out of the elapsed seconds.
    add(s, " - %27" PRIu64 " seconds online (%.2f%%)\n", n.secondsOnline, share(n.secondsOnline, t));
    line(s, n.disconnections, "disconnections");
    line(s, n.attempts, "connection attempts");
    add(s, " - %27" PRIu64 " bytes sent (%.2f/s)\n", n.bytesSent, rate(n.bytesSent, t));
    add(s, " - %27" PRIu64 " bytes received (%.2f/s)\n", n.bytesReceived, rate(n.bytesReceived, t));
    return s;
}

// Positional descriptor: it sets the init hook, the thread entry, g_enabled as the enable flag,
// and the configuration section.
const comp_desc_t STAT_comp = {"STAT", nullptr, stat_init, nullptr, stat_thread, nullptr, nullptr,
                               nullptr, nullptr, &g_enabled, &cfgDesc, nullptr};
