// Signals. The handler only does async-signal-safe work: it flips atomic
// flags, writes a fixed line with write(2) and, for a forced stop, _exit()s.
// Status values and the counter file are the main thread's work
// (handle_pending_signal_work), done within one supervision pass.
#include <signal.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "app/settings.h"
#include "app/supervision.h"
#include "foundation/monitor.h"
#include "foundation/output_filter.h"
#include "pipeline/df_stats.h"
#include "service/entry.h"

namespace {

std::atomic<int> g_signal_fd{STDOUT_FILENO};
std::atomic<bool> g_shutdown_pending{false};
std::atomic<bool> g_usr1_pending{false};

void write_fixed(const char* text) {
    ssize_t r = ::write(g_signal_fd.load(), text, std::strlen(text));
    (void)r;
}

void route(int sig, void (*fn)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

}  // namespace

void signal_handler(int sig) {
    switch (sig) {
    case SIGINT:
    case SIGTERM:
        if (g_settings.running) {
            write_fixed("[main][i]Terminating on user request\n");
            g_shutdown_pending = true;
            g_settings.running = 0;
            if (sig == SIGINT) route(SIGINT, SIG_DFL);
        } else {
            // The capture thread ends with the process: the line goes
            // straight to the console and the log file, not into its pipe.
            static const char kForced[] = "[main][i]Forcing process termination\n";
            if (!output_filter_write_direct(kForced, sizeof kForced - 1)) write_fixed(kForced);
            _exit(-11);
        }
        break;
    case SIGUSR1:
        g_usr1_pending = true;
        break;
    default:  // SIGUSR2, SIGABRT, SIGHUP: nothing
        break;
    }
}

void install_signal_handlers() {
    // The line must reach whatever now stands behind standard output (the
    // log pipe once log capture runs).
    g_signal_fd = fileno(stdout);
    route(SIGUSR1, signal_handler);
    route(SIGUSR2, signal_handler);
    route(SIGPIPE, SIG_IGN);
    route(SIGTERM, signal_handler);
    route(SIGABRT, signal_handler);
    route(SIGINT, signal_handler);
    route(SIGHUP, signal_handler);
}

std::string format_df_stats(const uint32_t counts[32]) {
    std::string out;
    char buf[16];
    for (int i = 0; i < 32; ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%" PRIx32 : ",%" PRIx32, counts[i]);
        out += buf;
    }
    return out;
}

void write_df_stats() {
    uint32_t counts[32];
    for (int i = 0; i < 32; ++i) counts[i] = g_df_counts[i].exchange(0);
    Monitor* m = Monitor::instance();
    m->set("df-stats", format_df_stats(counts));
    m->set("df-stats-since", std::to_string(g_df_since.load()));
    g_df_since = static_cast<uint32_t>(clock_now());
}

void handle_pending_signal_work() {
    if (g_shutdown_pending.exchange(false)) Monitor::instance()->set("shutdown", "yes");
    if (g_usr1_pending.exchange(false)) {
        if (g_sel.stats_file) {
            // 32 little-endian counts, format 0 first.
            unsigned char raw[128];
            for (int i = 0; i < 32; ++i) {
                uint32_t v = g_df_counts[i].load();
                for (int b = 0; b < 4; ++b) raw[i * 4 + b] = static_cast<unsigned char>(v >> (8 * b));
            }
            std::fseek(g_sel.stats_file, 0, SEEK_SET);
            std::fwrite(raw, 1, sizeof raw, g_sel.stats_file);
            std::fflush(g_sel.stats_file);
        }
        write_df_stats();
    }
}
