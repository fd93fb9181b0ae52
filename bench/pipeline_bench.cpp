// The receiver pipeline end to end on one core: a generated stream of about
// one million frames from 1000 aircraft (Beast binary, then AVR text) is
// replayed from a file through the reader loop (driver, stamping, ring
// push), the master thread's batches and the decoder, as fast as possible,
// with no "bs" client and with one client reading the BaseStation text.
//
// Reader and master take turns on this one thread: whenever the ring holds a
// batch, the driver hands over to the master before reading on, so the ring
// never overflows. Overwritten messages are still counted: a run that lost
// any does not count.
//
// Counters: messages (taken and decoded by the master), msgs_per_s,
// cpu_s_per_million, ring_overwritten, aircraft, peak_rss_kb (and the
// resident memory before the replay, rss_at_start_kb). Under
// callgrind (--instr-atstart=no) only the replay is collected; divide the
// instructions by the messages (bench/pipeline_callgrind does).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define KESTRAD_COLLECT(on) \
    do {                    \
        if (on)             \
            CALLGRIND_START_INSTRUMENTATION; \
        else                \
            CALLGRIND_STOP_INSTRUMENTATION;  \
    } while (0)
#else
#define KESTRAD_COLLECT(on) (void)(on)
#endif

#include "pipeline/aircraft_map.h"
#include "pipeline/basestation_clients.h"
#include "pipeline/beast_driver.h"
#include "pipeline/comm_b.h"
#include "pipeline/decoder.h"
#include "pipeline/df_stats.h"
#include "pipeline/master.h"
#include "pipeline/master_hooks.h"
#include "pipeline/output_server.h"
#include "pipeline/reader.h"
#include "pipeline/reader_drivers.h"
#include "pipeline/settings.h"
#include "service/entry.h"
#include "trafficgen/trafficgen.h"

namespace {

constexpr size_t kAircraft = 1000;
constexpr size_t kFrames = 1000000;

// The stream is generated in a child process into a memory file, so that
// building it never shows in this process's peak resident memory.
int make_stream(bool avr) {
    const int fd = memfd_create(avr ? "pipeline-avr" : "pipeline-beast", MFD_CLOEXEC);
    if (fd < 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        trafficgen::Simulator sim(trafficgen::make_fleet(kAircraft, 3, 52.0, 5.0, 200), 5);
        std::vector<trafficgen::Frame> frames;
        std::string out;
        size_t written = 0;
        while (written < kFrames) {
            frames.clear();
            sim.step(0.1, frames);
            out.clear();
            for (const auto& f : frames) {
                if (written++ == kFrames) break;
                out += avr ? trafficgen::avr_encode(f) : trafficgen::beast_encode(f);
            }
            for (size_t off = 0; off < out.size();) {
                ssize_t n = write(fd, out.data() + off, out.size() - off);
                if (n <= 0) _exit(1);
                off += size_t(n);
            }
        }
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int64_t program_seconds() { return static_cast<int64_t>(clock_now()); }
bool link_down() { return false; }
bool closed() { return false; }

// What the turn-taking driver needs to hand over to the master.
struct replay_t {
    cMaster* master = nullptr;
    message_ring_t* ring = nullptr;
    std::atomic<uint8_t>* running = nullptr;
    bool avr = false;
};
replay_t g_replay;

// The real Beast/AVR driver, reading the stream file; before each read it
// lets the master take a full batch, and at the end of the file it lets the
// master empty the ring and ends the reader.
class turn_taking_driver : public receiver {
public:
    explicit turn_taking_driver(receiver* inner) : inner_(inner) {}
    ~turn_taking_driver() override { delete inner_; }
    receiver* inner() { return inner_; }

    int read_message(modes_message_t* out) override {
        replay_t& r = g_replay;
        // The fill count is read without the ring's lock: reader and master
        // share this one thread, and the lock would be the benchmark's own
        // cost, not the pipeline's.
        while (r.ring->count >= cMaster::kBatch) r.master->run_batch();
        int got = inner_->read_message(out);
        if (got < 0) {
            while (r.ring->count > 0) r.master->run_batch();
            *r.running = 0;
        }
        return got;
    }
    int start() override { return inner_->start(); }
    void close() override { inner_->close(); }
    bool is_connected() override { return inner_->is_connected(); }

private:
    receiver* inner_;
};

receiver* make_turn_taking_driver(int, const char* init) { return new turn_taking_driver(make_beast_driver(init)); }

int open_stream(receiver* driver, const reader_link_t& link) {
    auto* d = static_cast<turn_taking_driver*>(driver);
    int r = open_beast_link(d->inner(), link);
    if (r == 0 && g_replay.avr) static_cast<cSBS1Beast*>(d->inner())->format = cSBS1Beast::FMT_AVR;
    return r;
}

void no_sleep(unsigned) {}

double cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kb() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Resident memory now, from /proc/self/status (0 when unreadable).
long current_rss_kb() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

uint64_t df_total() {
    uint64_t n = 0;
    for (auto& c : g_df_counts) n += c.load();
    return n;
}

// A client of the "bs" text output that reads everything, on its own thread.
class bs_reader {
public:
    bs_reader() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        mine_ = sv[1];
        g_bs_clients.add(sv[0]);
        g_settings.bs_server.clients = &g_bs_clients;
        thread_ = std::thread([this] {
            char buf[65536];
            ssize_t n;
            while ((n = read(mine_, buf, sizeof buf)) > 0) bytes_ += uint64_t(n);
        });
    }
    ~bs_reader() {
        g_bs_clients.shutdown_all();
        if (thread_.joinable()) thread_.join();
        g_bs_clients.close_all();
        if (mine_ >= 0) close(mine_);
    }
    uint64_t bytes() const { return bytes_; }

private:
    int mine_ = -1;
    std::atomic<uint64_t> bytes_{0};
    std::thread thread_;
};

void BM_Pipeline(benchmark::State& state, bool avr, bool with_client) {
    const int fd = make_stream(avr);
    if (fd < 0) {
        state.SkipWithError("could not build the stream");
        return;
    }
    static message_ring_t ring(true, "ring");
    std::atomic<uint8_t> running{1};

    master_config_t mc;
    mc.output_mode = kOutputModeBaseStation;
    mc.ring_wait = 0;
    mc.running = &running;
    mc.clock_now = program_seconds;
    mc.steady = steady_seconds;
    mc.feed_link_up = link_down;
    mc.csv_fields = output_csv_fields;
    mc.basestation_text = output_basestation_text;
    mc.satellite_open = closed;

    reader_config_t rc;
    rc.kind = kReaderBeastAvr;
    rc.url = "file:///proc/self/fd/" + std::to_string(fd);
    rc.display_name = avr ? "AVR" : "Beast";
    rc.beast_cfg = "CEg";
    rc.running = &running;
    rc.ring = &ring;
    reader_hooks_t hooks = default_reader_hooks();
    hooks.make_driver = make_turn_taking_driver;
    hooks.open_link = open_stream;
    hooks.sleep_s = no_sleep;

    // What the process holds before any aircraft: the harness, libraries,
    // the rings.
    const long rss_at_start = current_rss_kb();
    uint64_t messages = 0, overwritten = 0;
    size_t aircraft = 0;
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        cAircraftMap map;
        csync map_lock;
        confirmation_map_t confirm;
        cDecoder decoder(BDSGuesserFactory().create(), program_seconds);
        cBaseStationClients clients;
        cMaster master(mc, ring, map, map_lock, confirm, decoder, clients);
        g_replay = replay_t{&master, &ring, &running, avr};
        running = 1;
        lseek(fd, 0, SEEK_SET);
        bs_reader* client = with_client ? new bs_reader : nullptr;
        master.start();
        const uint64_t taken_before = df_total();
        const uint64_t overwritten_before = ring.overwrites();
        const double cpu_before = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        state.ResumeTiming();

        KESTRAD_COLLECT(true);
        reader_run(rc, hooks);
        KESTRAD_COLLECT(false);

        state.PauseTiming();
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu += cpu_seconds() - cpu_before;
        messages += df_total() - taken_before;
        overwritten += ring.overwrites() - overwritten_before;
        aircraft = map.size();
        master.finish();
        delete client;
        state.ResumeTiming();
    }
    close(fd);
    using C = benchmark::Counter;
    state.counters["messages"] = C(double(messages));
    state.counters["msgs_per_s"] = C(wall > 0 ? double(messages) / wall : 0);
    state.counters["cpu_s_per_million"] = C(messages ? cpu * 1e6 / double(messages) : 0);
    state.counters["ring_overwritten"] = C(double(overwritten));
    state.counters["aircraft"] = C(double(aircraft));
    state.counters["peak_rss_kb"] = C(double(peak_rss_kb()));
    state.counters["rss_at_start_kb"] = C(double(rss_at_start));
    state.SetItemsProcessed(int64_t(messages));
    if (overwritten) state.SkipWithError("the ring overwrote messages: this run does not count");
}

}  // namespace

// One pass over the million frames is the measurement.
BENCHMARK_CAPTURE(BM_Pipeline, beast/no_client, false, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pipeline, beast/bs_client, false, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pipeline, avr/no_client, true, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pipeline, avr/bs_client, true, true)->Iterations(1)->Unit(benchmark::kMillisecond);
