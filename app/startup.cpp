#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "app/receiver_selection.h"
#include "app/satellite.h"
#include "app/settings.h"
#include "app/signup_wizard.h"
#include "app/supervision.h"
#include "foundation/build_info.h"
#include "foundation/config.h"
#include "foundation/monitor.h"
#include "foundation/output_filter.h"
#include "foundation/resolver.h"
#include "foundation/util.h"
#include "pipeline/entry.h"
#include "service/entry.h"

namespace {

struct worker_t {
    pthread_t handle{};
    bool started = false;
};

struct workers_t {
    worker_t master, reader, basestation, bs_server, mlat_or_gps, feed, raw_server;
};

char g_stdout_buf[1024];
char g_stderr_buf[1024];

bool is_yes(const char* v) { return v && std::strcmp(v, "yes") == 0; }

void start(worker_t& w, void* (*fn)(void*), void* arg) {
    if (pthread_create(&w.handle, nullptr, fn, arg) == 0) w.started = true;
}

// Points the record at its client list and starts its server thread.
// The record's client list was pointed before any worker started.
void start_output_server(worker_t& w, output_server_t& rec, const char* started_line) {
    start(w, th_socket_server, &rec);
    std::fputs(started_line, stdout);
}

void join(worker_t& w) {
    if (w.started) pthread_join(w.handle, nullptr);
    w.started = false;
}

void sleep_seconds(long s) { main_hooks().sleep_s(s < 0 ? 0 : static_cast<unsigned>(s)); }

void print_usage(const char* prog) {
    std::printf("\nQORV Feeder/Decoder usage:\n");
    std::printf("%s --qorvkey=0123456789ABCDEF| Start feeding process manually\n", prog);
    std::printf("%s --signup                  | Sign up and configure\n", prog);
    std::printf("%s --reconfigure             | Change configuration\n", prog);
    std::printf("%s --version                 | Show binary version number\n", prog);
}

void start_log_capture() {
    if (lc_isset("raw-stdout") || lc_has_cmdline_arg("signup") || lc_has_cmdline_arg("reconfigure")) return;
    if (*lc_arg("qorvkey", "") == '\0' && !is_yes(lc_arg("offline", "no"))) return;
    std::string base = lc_arg("log-base", "");
    if (base.empty()) {
        std::string dir = lc_arg("log-path", lc_arg("logpath", ""));
        if (!dir.empty()) {
            char last = dir.back();
            if (last != '/' && last != '\\') dir += '/';
            base = dir + "kestrad";
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::fflush(stdin);
    long mode = std::strtol(lc_arg("log-rotate", lc_arg("logmode", "0")), nullptr, 10);
    OutputFilter::instance()->start(false, !lc_isset("quiet"), base.empty() ? nullptr : base.c_str(),
                                    static_cast<int>(mode));
}

void choose_dns_mode() {
    if (std::strcmp(lc_arg("dns-mode", ""), "ping") == 0 || std::strcmp(get_build_arch(), "static_arm") == 0) {
        set_dns_ping_mode(1);
        std::printf("[main][i]DNS mode: PING\n");
        return;
    }
    probe_dns_mode(resolve_host, resolve_by_ping);
}

// Sleeps up to n seconds in one-second steps, ending early once the running
// flag clears: a SIGTERM during start-up must not wait out the clock wait.
void pause_while_running(unsigned n) {
    for (unsigned i = 0; i < n && g_settings.running; ++i) main_hooks().sleep_s(1);
}

// Threads the shutdown order does not wait for get this long to see the
// running flag; one that is still busy after it keeps the process from
// running its exit handlers.
constexpr int kLingerJoinSeconds = 5;

bool join_within(worker_t& w, int seconds) {
    if (!w.started) return true;
    if (!util::join_within(w.handle, seconds)) return false;
    w.started = false;
    return true;
}

// Set when a worker outlived its bounded join: the process then ends without
// running exit handlers and static destructors, which that thread may still
// be using.
bool g_worker_lingers = false;

}  // namespace

bool parse_test_clock_wait(const char* text, unsigned* seconds) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || v > kClockWaitPauseSeconds) return false;
    *seconds = static_cast<unsigned>(v);
    return true;
}

namespace {

// The pause after each pass: the system's, unless the test hook asks for
// less. A station must never wait differently without a word.
unsigned clock_wait_pause() {
    unsigned pause = kClockWaitPauseSeconds;
    const char* text = std::getenv(kTestClockWaitVariable);
    if (text == nullptr) return pause;
    if (parse_test_clock_wait(text, &pause))
        std::printf("[w]%s shortens the start-up clock wait to %u s a pass\n", kTestClockWaitVariable, pause);
    else
        std::printf("[w]%s ignored: %s\n", kTestClockWaitVariable, text);
    return pause;
}

}  // namespace

void startup_clock_wait() {
    // The messages keep naming the system's pause: they are the station's
    // own, whatever a test shortens.
    const unsigned pause = clock_wait_pause();
    for (int pass = 0; pass < 8 && g_settings.running; ++pass) {
        if (time_is_valid()) return;
        if (pass <= 4 && g_sel.mlat && !g_sel.mlat_without_gps && !gps_time_received()) {
            std::printf("[main][i]Waiting for GPS time\n");
            pause_while_running(pause);
            continue;
        }
        if (main_hooks().time_sync()) return;
        std::printf("[main][w]Failed to synchronize time, waiting 5 seconds\n");
        pause_while_running(pause);
    }
}

late_starts_t late_starts() {
    late_starts_t l;
    // A stop during the clock wait starts nothing more: the shutdown that
    // follows would only have to stop it again.
    if (!g_settings.running) return l;
    l.feed = g_sel.online && g_sel.feed_mode == "feed" && lc_arg("qorvkey", nullptr) != nullptr;
    l.raw_server = g_sel.out_raw != 0;
    return l;
}

void finish_process(char** argv) {
    if (g_restart) {
        std::printf("[main][i]Terminated successfully, restarting\n");
        std::fflush(stdout);
        std::fflush(stderr);
        // exec runs no exit handler: hand the last lines to the log now.
        OutputFilter::instance()->drain();
        execv(argv[0], argv);
        // argv[0] may have been found through PATH or the binary replaced:
        // the running image is still reachable here.
        int first = errno;
        execv("/proc/self/exe", argv);
        std::printf("[main][e]Restart failed: %s\n", std::strerror(first));
        std::fflush(stdout);
        std::exit(1);
    }
    std::printf("[main][i]Terminated successfully\n");
    std::fflush(stdout);
    if (g_worker_lingers) {
        std::fflush(stderr);
        OutputFilter::instance()->drain();
        std::_Exit(0);
    }
    std::exit(0);
}

namespace {

void shutdown_workers(workers_t& w) {
    request_shutdown();
    std::printf("[main][i]Terminating worker threads\n");
    bool basestation = w.basestation.started;
    if (basestation) {
        basestation_shutdown_clients();
        join(w.basestation);
    }
    stats_stop();
    join(w.reader);
    join(w.master);
    if (basestation) basestation_close_clients();
    if (w.feed.started) {
        feed_client_stop();
        // A download or a login may still wait on the network.
        if (!join_within(w.feed, kLingerJoinSeconds)) g_worker_lingers = true;
    }
    if (g_sel.httpd_started) http_server().stop();
    join(w.raw_server);
    // Joined as well, so that none of them runs against the files and
    // process-wide objects the exit takes down. The "bs" server leaves
    // within its 2-s accept wait.
    join(w.bs_server);
    if (!join_within(w.mlat_or_gps, kLingerJoinSeconds)) g_worker_lingers = true;
    // Asked again: the feed thread, joined only above, may have started the
    // statistics thread after the first request. An upload still in its
    // HTTP exchange may outlast the bound.
    stats_stop();
    if (!stats_join(kLingerJoinSeconds)) g_worker_lingers = true;
    handle_pending_signal_work();

    if (g_sel.text_output && g_sel.text_output != stdout) std::fclose(g_sel.text_output);
    g_sel.text_output = nullptr;
    if (g_sel.json_file) std::fclose(g_sel.json_file);
    g_sel.json_file = nullptr;
    if (g_sel.stats_file) std::fclose(g_sel.stats_file);
    g_sel.stats_file = nullptr;
    Monitor::instance()->close();
}

}  // namespace

const char* const kDnsProbeHost = "dnstest.qorv.net";

int probe_dns_mode(in_addr_t (*library)(const char*), in_addr_t (*ping)(const char*)) {
    const in_addr_t expected = inet_addr("8.8.8.8");
    set_dns_ping_mode(0);
    in_addr_t by_library = library(kDnsProbeHost);
    in_addr_t by_ping = ping(kDnsProbeHost);
    if (by_library == expected) {
        std::printf("[main][i]DNS mode: LIBC\n");
        return 0;
    }
    if (by_ping == expected) {
        set_dns_ping_mode(1);
        std::printf("[main][i]DNS mode: PING\n");
        return 1;
    }
    std::printf("[main][i]DNS mode: LIBC/PING\n");
    return 0;
}

int platform_init() { return 0; }
int platform_is_big_endian() { return 0; }

void print_banner() {
    std::puts(" _  __          _                 _ ");
    std::puts("| |/ /___  ___ | |_ _ __ __ _  __| |");
    std::puts("| ' // _ \\/ __|| __| '__/ _` |/ _` |");
    std::puts("| . \\  __/\\__ \\| |_| | | (_| | (_| |");
    std::puts("|_|\\_\\___||___/ \\__|_|  \\__,_|\\__,_|");
    std::puts("");
    std::puts("   QORV Feeder/Decoder");
    std::puts("");
}

bool self_test_distance_ok(int d) { return static_cast<unsigned>(d - 5290) <= 10u; }

int math_self_test() {
    int d = static_cast<int>(util::distance_nm(50.06139f, 34.052223f, -138.18f));
    if (!self_test_distance_ok(d)) {
        std::printf("[main][e]Distance between LAX and KRK=%d - FAIL!\n", d);
        return 0;
    }
    return 1;
}

int main_body(int argc, char** argv) {
    print_banner();
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts(get_version());
        return 0;
    }
    if (!math_self_test()) {
        std::printf("[main][e]Fatal error, math test failed, please contact QORV support!\n");
        return -1;
    }

    auto* args = libcommon_impl::ArgsData::instance();
    args->argv = argv;
    args->argc = argc;
    std::string cfg = config_file_path();
    if (!cfg.empty()) read_config(args->config, cfg.c_str());

    if (!Monitor::instance()->open(lc_arg("monitor-file", "/dev/shm/decoder.txt")))
        std::printf("[main][e]Could not create monitor file!\n");
    g_sel.piaware = ::access("/usr/bin/piaware", F_OK) == 0 ? 1 : 0;

    start_log_capture();
    sleep_seconds(std::strtol(lc_arg("sleep", "0"), nullptr, 10));

    platform_init();
    if (platform_is_big_endian()) {
        std::printf("[main][w]Big endian platforms are not supported\n");
        return -1;
    }
    std::printf("[main][i]QORV Feeder/Decoder\n");
    std::printf("[main][i]Version: %s/%s\n", get_version(), get_build_flavour());
    std::printf("[main][i]Built on %s (%s/%s/%s)\n", get_build_timestamp(), get_build_revision(), get_build_os(),
                get_build_arch());
    std::printf("[main][i]Built by the kestrad developers\n");
    std::printf("[main][i]See https://www.qorv.net for the service\n");

    if (lc_isset("write-pid")) util::write_pid_file(lc_arg("write-pid", "/var/run/kestrad.pid"));
    choose_dns_mode();

    const char* prog = argc > 0 ? argv[0] : "";
    if (lc_has_cmdline_arg("signup")) {
        check_config_file(true, true, true);
        return signup_wizard(prog, 0);
    }
    if (lc_has_cmdline_arg("reconfigure")) {
        check_config_file(true, true, true);
        return signup_wizard(prog, 1);
    }
    if (lc_has_cmdline_arg("version")) {
        std::puts(get_version());
        return 0;
    }
    bool offline = is_yes(lc_arg("offline", "no"));
    if ((!lc_isset("qorvkey") && !offline) || lc_has_cmdline_arg("?") || lc_has_cmdline_arg("help")) {
        print_usage(prog);
        return 0;
    }

    check_config_file(true, false, false);
    feed_set_clock(clock_now);
    if (setup_receiver() != 0) return -1;
    if (std::strcmp(lc_arg("debug", "no"), "stdout") == 0) {
        g_sel.text_output = stdout;
        g_sel.text_to_stdout = 1;
        g_settings.output_mode = kOutputModeFields;
    }
    install_signal_handlers();
    std::setvbuf(stdout, g_stdout_buf, _IOLBF, sizeof g_stdout_buf);
    std::setvbuf(stderr, g_stderr_buf, _IOLBF, sizeof g_stderr_buf);
    Monitor::instance()->set("offline-mode", g_sel.online ? "no" : "yes");

    if (lc_has_cmdline_arg("satellite-uart")) {
        const char* dev = lc_arg("satellite-uart", "");
        bool ok = satellite_uart_open(dev) >= 0;
        std::printf("Satellite UART enabled, device %s opened %s\n", dev, ok ? "correctly" : "ERROR");
        if (ok) satellite_reader_start();
    }

    // The master and reader threads read these client lists as soon as they
    // run: point them before any worker starts, not just before each server.
    if (g_sel.out_bs) {
        g_settings.bs_server.clients = &g_bs_clients;
    }
    if (g_sel.out_raw) {
        g_settings.raw_server.clients = &g_raw_clients;
    }
    workers_t w;
    if (g_sel.reader_kind != 0) start(w.master, th_master_tcp, nullptr);
    if (g_sel.reader_flag) {
        start(w.reader, th_reader, nullptr);
        std::printf("[main][i]Reader thread started\n");
    }
    if (g_sel.out_mpx) {
        start(w.basestation, th_basestation, nullptr);
        std::printf("[main][i]Basestation started\n");
    }
    if (g_sel.out_bs)
        start_output_server(w.bs_server, g_settings.bs_server, "[main][i]Socket server started\n");
    if (g_sel.mlat) {
        start(w.mlat_or_gps, mlat_thread_main, nullptr);
        std::printf("[main][i]MLAT data feed started\n");
        sleep_seconds(1);
    } else if (g_sel.builtin_system) {
        start(w.mlat_or_gps, mlat_thread_gps_only, nullptr);
        std::printf("[main][i]GPS thread started\n");
        sleep_seconds(1);
    }
    gps_time_enable(lc_isset("gps-time"));

    if (!g_sel.offline) startup_clock_wait();

    const late_starts_t late = late_starts();
    if (late.feed) {
        Monitor::instance()->set("qorvkey", lc_arg("qorvkey", nullptr));
        start(w.feed, th_network_client_feed, nullptr);
        std::printf("[main][i]Feed Network client started\n");
    }
    if (late.raw_server)
        start_output_server(w.raw_server, g_settings.raw_server, "[main][i]RAW data server started\n");

    supervision_loop();
    shutdown_workers(w);
    finish_process(argv);
}
