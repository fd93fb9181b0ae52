// Start-up, supervision and shutdown of the kestrad process.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

// Clocks, sleeps and time synchronisation as the main thread sees them.
// Tests replace them; the defaults are the system's.
struct main_hooks_t {
    int64_t (*monotonic_ns)();
    int64_t (*wall_ns)();
    void (*sleep_s)(unsigned seconds);  // may return early on a signal
    int (*time_sync)();                 // non-zero on success
};
main_hooks_t& main_hooks();
void reset_main_hooks();

enum class clock_step_kind { none, backward, forward };

struct clock_step_t {
    clock_step_kind kind = clock_step_kind::none;
    int64_t diff_ms = 0;         // |W - S|
    bool limit_reached = false;  // diff_ms >= limit: restart unless ignored
};

// One supervision pass's verdict from the wall-clock advance W and the
// monotonic advance S (milliseconds) and the maximum clock step.
clock_step_t classify_clock_step(int64_t wall_ms, int64_t mono_ms, int64_t limit_ms);
// The log line for a step; empty for none.
std::string clock_step_message(const clock_step_t& step);

// Start-up wait for a trusted clock: at most eight passes, each ended early
// when the running flag clears.
void startup_clock_wait();

// Test hook, not a configuration key: the environment variable
// KESTRAD_TEST_CLOCK_WAIT="SECONDS" shortens the pause after each pass of the
// start-up clock wait (5 s), so that tests of the whole program online need
// not wait 40 s for their feed to start.
constexpr const char* kTestClockWaitVariable = "KESTRAD_TEST_CLOCK_WAIT";
constexpr unsigned kClockWaitPauseSeconds = 5;
// False (and *seconds untouched) unless the text is a decimal number of
// seconds from 0 to the system's pause.
bool parse_test_clock_wait(const char* text, unsigned* seconds);

// What start-up starts after the clock wait: the feed client (online, feed
// mode "feed", a sharing key) and the "raw" output server (its output on);
// neither once the running flag is clear.
struct late_starts_t {
    bool feed = false;
    bool raw_server = false;
};
late_starts_t late_starts();

// The supervision loop of the main thread; returns when the running flag is
// cleared (or a clock step over the limit asks for a restart).
void supervision_loop();

// Publishes the periodic status values and rewrites the status file.
void publish_status();

int main_body(int argc, char** argv);
void signal_handler(int sig);
void install_signal_handlers();
// Work the signal handler leaves to the main thread (status values, the
// counter file); called every supervision pass and at shutdown.
void handle_pending_signal_work();
void write_df_stats();
// The 32 counts as "%x,%x,...", count 0 first.
std::string format_df_stats(const uint32_t counts[32]);

// The host name probed when the build does not fix the resolution mode; it
// is known to resolve to 8.8.8.8.
extern const char* const kDnsProbeHost;
// Resolves the probe name once through `library` (the resolver library in
// LIBC mode) and once through `ping`; sets the
// resolution mode from the answers, prints it and returns the flag.
int probe_dns_mode(in_addr_t (*library)(const char*), in_addr_t (*ping)(const char*));

int platform_init();
int platform_is_big_endian();
// 1 when the floating-point self-test passes, else prints the failure and 0.
int math_self_test();
// The self-test's bounds on the truncated distance (5290 to 5300 nm).
bool self_test_distance_ok(int distance_nm);
// Ends the process after shutdown: exit(0), or re-executes the program
// (argv[0], then the running image) when a restart was asked for.
[[noreturn]] void finish_process(char** argv);
void print_banner();
