// The receiver pipeline as the program runs it: kestrad, started as its own
// process (offline, web UI on, "bs" output on), reads a generated stream of
// 1000 aircraft from this benchmark over loopback TCP, as a Beast receiver
// or an AVR text receiver, unpaced (as fast as the socket takes it) or paced
// at a multiple of real time, with no "bs" client or with one client that
// reads the BaseStation text.
//
// Per case:
//   offered, counted, lost   messages sent, messages kestrad counted by
//                            downlink format (SIGUSR1, "/monitor.txt"),
//                            and the difference
//   cpu_s_per_million        kestrad's CPU time (all threads, user and
//                            system) from the first streamed byte until it
//                            is idle again, per million offered messages
//   msgs_per_cpu_s           counted messages per second of that CPU time
//   idle_rss_kb, peak_rss_kb kestrad's resident memory after start-up and
//                            its peak (VmHWM) once the stream is processed
//   offered_per_s            the rate at which the stream went out
//   instructions_per_msg     with --callgrind=DIR only (below)
//
// Own options (before the benchmark library's):
//   --messages=N      messages of a paced case (default 100000)
//   --unpaced=N       messages of an unpaced case (default 1000000)
//   --paces=LIST      comma-separated: "unpaced" and real-time multiples
//                     (default "unpaced,20")
//   --kestrad=PATH    the program to run (default: the one built beside)
//   --under=CMD       runs it under CMD, e.g. "qemu-arm" for an armhf
//                     build: its CPU figures then relate cases to each
//                     other only, and its memory is the emulator's
//   --callgrind=DIR   runs kestrad under callgrind, zeroes its counts just
//                     before the stream and dumps them once kestrad is idle
//                     after it: the instructions of every thread of the
//                     program for the whole stream, per counted message.
//                     Profiles stay in DIR for callgrind_annotate.
//
// The CPU figures come from the kernel's per-process clock of the child and
// are as good as the machine is quiet; callgrind's counts do not depend on
// the load. One-shot cases: each runs once.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <dirent.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/test_support.h"
#include "trafficgen/trafficgen.h"

using testing_support::Child;
using testing_support::TempDir;

namespace {

constexpr size_t kAircraft = 1000;
constexpr double kStepSeconds = 0.1;

struct options_t {
    size_t paced_messages = 100000;
    size_t unpaced_messages = 1000000;
    std::vector<double> paces = {0, 20};  // 0: unpaced
    std::string callgrind_dir;
    std::string kestrad = KESTRAD_BIN;
    std::string under;
};
options_t g_opt;

// A generated stream: the bytes, and where each simulated 0.1-s step ends
// (so a paced sender knows what to send when).
struct stream_t {
    std::string bytes;
    std::vector<size_t> step_end;
    size_t messages = 0;
    std::string priming;  // one frame more, sent before the measurement
};

const stream_t& stream(bool avr, size_t messages) {
    static std::map<std::pair<bool, size_t>, std::unique_ptr<stream_t>> cache;
    auto& slot = cache[{avr, messages}];
    if (slot) return *slot;
    slot.reset(new stream_t);
    stream_t& s = *slot;
    trafficgen::Simulator sim(trafficgen::make_fleet(kAircraft, 3, 52.0, 5.0, 200), 5);
    std::vector<trafficgen::Frame> frames;
    auto encode = [avr](const trafficgen::Frame& f) { return avr ? trafficgen::avr_encode(f) : trafficgen::beast_encode(f); };
    while (s.messages < messages) {
        frames.clear();
        sim.step(kStepSeconds, frames);
        for (const auto& f : frames) {
            if (s.priming.empty()) {
                s.priming = encode(f);
                continue;
            }
            if (s.messages == messages) break;
            s.bytes += encode(f);
            ++s.messages;
        }
        s.step_end.push_back(s.bytes.size());
    }
    return s;
}

bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

int accept_within(int listener, int ms) {
    struct pollfd p = {listener, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// CPU time of another process, all its threads, in seconds.
double process_cpu_seconds(pid_t pid) {
    clockid_t id;
    struct timespec ts;
    if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A "kB" field of /proc/<pid>/status, 0 when unreadable.
long status_kb(pid_t pid, const char* field) {
    std::string text = testing_support::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find(std::string(field) + ":");
    return at == std::string::npos ? 0 : std::strtol(text.c_str() + at + std::strlen(field) + 1, nullptr, 10);
}

// True when no thread of the process is running or runnable.
bool all_threads_asleep(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool asleep = true;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string stat = testing_support::read_file(dir + "/" + e->d_name + "/stat");
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) continue;
        if (stat[close_paren + 2] == 'R') asleep = false;
    }
    ::closedir(d);
    return asleep;
}

// Waits until kestrad has nothing left to do: every thread asleep and its
// CPU clock still, over a few consecutive looks.
void wait_idle(pid_t pid) {
    int quiet = 0;
    double last = process_cpu_seconds(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (quiet < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double now = process_cpu_seconds(pid);
        quiet = all_threads_asleep(pid) && now - last < 0.0002 ? quiet + 1 : 0;
        last = now;
    }
}

// One status value from the web UI's "/monitor.txt", empty when absent.
std::string monitor_value(uint16_t web, const std::string& key) {
    std::string body = testing_support::http_body(testing_support::http_get(web, "/monitor.txt"));
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string v = line.substr(key.size() + 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

// The messages kestrad counts by downlink format. Each SIGUSR1 publishes
// the counts since the one before (with the time of that one) and starts
// them again; a first reading before the stream makes the later ones
// recognisable by their changed start time.
class df_counts {
public:
    df_counts(Child& k, uint16_t web) : k_(k), web_(web) {}

    // The first reading: the counts start from zero.
    bool start() {
        k_.signal(SIGUSR1);
        return testing_support::wait_until(
            [&] {
                k_.output();
                return !monitor_value(web_, "df-stats").empty();
            },
            std::chrono::milliseconds(60000));
    }

    // Sums readings until one adds nothing, or all expected are there.
    uint64_t counted(uint64_t expected) {
        uint64_t total = 0;
        std::string since = monitor_value(web_, "df-stats-since");
        for (int reading = 0; reading < 10; ++reading) {
            k_.signal(SIGUSR1);
            std::string now;
            if (!testing_support::wait_until(
                    [&] {
                        k_.output();
                        now = monitor_value(web_, "df-stats-since");
                        return now != since;
                    },
                    std::chrono::milliseconds(60000)))
                break;
            since = now;
            uint64_t added = 0;
            std::string counts = monitor_value(web_, "df-stats");
            for (const char* p = counts.c_str(); *p;) {
                char* end = nullptr;
                added += std::strtoull(p, &end, 16);
                if (end == p) break;
                p = *end == ',' ? end + 1 : end;
            }
            total += added;
            if (added == 0 || total >= expected) break;
        }
        return total;
    }

private:
    Child& k_;
    uint16_t web_;
};

// A client of the "bs" output that reads everything, on its own thread.
class bs_client {
public:
    explicit bs_client(uint16_t port) {
        testing_support::wait_until([&] { return (fd_ = testing_support::http_connect(port)) >= 0; },
                                    std::chrono::milliseconds(60000));
        if (fd_ >= 0) thread_ = std::thread([this] {
                char buf[65536];
                ssize_t n;
                while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) bytes_ += uint64_t(n);
            });
    }
    ~bs_client() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    uint64_t bytes() const { return bytes_; }

private:
    int fd_ = -1;
    std::atomic<uint64_t> bytes_{0};
    std::thread thread_;
};

int run_tool(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const auto& a : argv) cmd += "'" + a + "' ";
    cmd += ">/dev/null 2>&1";
    return std::system(cmd.c_str());
}

// The instruction total of a callgrind profile ("totals:" or "summary:").
uint64_t callgrind_total(const std::string& path) {
    std::istringstream in(testing_support::read_file(path));
    std::string line;
    uint64_t total = 0;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "totals:") == 0) return std::strtoull(line.c_str() + 7, nullptr, 10);
        if (line.compare(0, 8, "summary:") == 0) total = std::strtoull(line.c_str() + 8, nullptr, 10);
    }
    return total;
}

std::string case_name(bool avr, bool client, double pace) {
    char p[32];
    if (pace <= 0)
        std::snprintf(p, sizeof p, "unpaced");
    else
        std::snprintf(p, sizeof p, "x%g", pace);
    return std::string(avr ? "avr" : "beast") + "." + (client ? "bs_client" : "no_client") + "." + p;
}

void BM_Kestrad(benchmark::State& state, bool avr, bool with_client, double pace) {
    const size_t n = pace > 0 ? g_opt.paced_messages : g_opt.unpaced_messages;
    const stream_t& s = stream(avr, n);
    const bool callgrind = !g_opt.callgrind_dir.empty();
    const std::string profile = g_opt.callgrind_dir + "/pipeline." + case_name(avr, with_client, pace) + ".callgrind";

    for (auto _ : state) {
        TempDir dir;
        dir.write("kestrad.ini", "offline=\"yes\"\n");
        uint16_t source_port = 0;
        const int listener = testing_support::listen_loopback(&source_port);
        const testing_support::ProgramPorts ports;
        const uint16_t web = ports.web.port(), bs = ports.bs.port();
        if (listener < 0 || !ports.ok()) {
            if (listener >= 0) ::close(listener);
            state.SkipWithError("no loopback ports");
            return;
        }
        ::setenv("KESTRAD_TEST_PORTS", ports.value().c_str(), 1);
        std::vector<std::string> argv;
        if (callgrind)
            argv = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + profile};
        else if (!g_opt.under.empty())
            argv = {g_opt.under};
        argv.insert(argv.end(),
                    {g_opt.kestrad, "--offline=yes", "--config-file=" + dir.file("kestrad.ini"),
                     "--monitor-file=" + dir.file("status.txt"), std::string("--receiver=") + (avr ? "avr-tcp" : "beast-tcp"),
                     "--host=127.0.0.1:" + std::to_string(source_port), "--bs=yes", "--httpd=yes",
                     "--bind-interface=127.0.0.1"});
        Child k(argv, !callgrind);
        ::unsetenv("KESTRAD_TEST_PORTS");

        const int source = accept_within(listener, 120000);
        ::close(listener);
        if (source < 0 || !k.wait_output("[reader][i]Configured, processing messages", std::chrono::milliseconds(120000))) {
            state.SkipWithError(("kestrad did not read its receiver:\n" + k.output()).c_str());
            if (source >= 0) ::close(source);
            return;
        }
        std::unique_ptr<bs_client> client;
        if (with_client) {
            client.reset(new bs_client(bs));
            if (!client->connected() ||
                !k.wait_output("[bs][i]New client connected", std::chrono::milliseconds(60000))) {
                state.SkipWithError("the bs client could not connect");
                ::close(source);
                return;
            }
        }
        // The first message after start-up installs the UTC offset and is
        // not counted: that is the priming frame's job.
        send_all(source, s.priming.data(), s.priming.size());
        if (!k.wait_output("[reader][w]Setting new UTC offset", std::chrono::milliseconds(60000))) {
            state.SkipWithError("kestrad did not take the priming frame");
            ::close(source);
            return;
        }
        df_counts counts(k, web);
        if (!counts.start()) {
            state.SkipWithError("kestrad published no message counts");
            ::close(source);
            return;
        }
        wait_idle(k.pid());
        const long idle_rss = status_kb(k.pid(), "VmRSS");
        if (callgrind) run_tool({"callgrind_control", "-z", std::to_string(k.pid())});

        const double cpu0 = process_cpu_seconds(k.pid());
        const auto t0 = std::chrono::steady_clock::now();
        size_t sent = 0;
        for (size_t i = 0; i < s.step_end.size(); ++i) {
            if (pace > 0) {
                const auto due = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(double(i) * kStepSeconds / pace));
                std::this_thread::sleep_until(due);  // pacing, not synchronisation
                k.output();
            }
            if (!send_all(source, s.bytes.data() + sent, s.step_end[i] - sent)) break;
            sent = s.step_end[i];
        }
        const double send_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ::shutdown(source, SHUT_WR);
        k.wait_output("[reader][i]Connection terminated", std::chrono::milliseconds(600000));
        wait_idle(k.pid());
        const double cpu = process_cpu_seconds(k.pid()) - cpu0;
        const long peak_rss = status_kb(k.pid(), "VmHWM");
        uint64_t instructions = 0;
        if (callgrind) {
            run_tool({"callgrind_control", "-d", "stream", std::to_string(k.pid())});
            testing_support::wait_until([&] { return callgrind_total(profile + ".1") != 0; },
                                        std::chrono::milliseconds(60000));
            instructions = callgrind_total(profile + ".1");
        }
        ::close(source);

        const uint64_t counted = counts.counted(s.messages);
        k.signal(SIGTERM);
        k.wait_exit(std::chrono::milliseconds(120000));
        client.reset();

        using C = benchmark::Counter;
        state.counters["offered"] = C(double(s.messages));
        state.counters["counted"] = C(double(counted));
        state.counters["lost"] = C(double(s.messages) - double(counted));
        state.counters["offered_per_s"] = C(send_seconds > 0 ? double(sent == s.bytes.size() ? s.messages : 0) / send_seconds : 0);
        if (callgrind) {
            state.counters["instructions_per_msg"] = C(counted ? double(instructions) / double(counted) : 0);
        } else {
            state.counters["cpu_s_per_million"] = C(cpu * 1e6 / double(s.messages));
            state.counters["msgs_per_cpu_s"] = C(cpu > 0 ? double(counted) / cpu : 0);
            state.counters["idle_rss_kb"] = C(double(idle_rss));
            state.counters["peak_rss_kb"] = C(double(peak_rss));
        }
        state.SetIterationTime(send_seconds);
    }
}

bool take_option(const char* arg, const char* name, std::string* value) {
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    *value = arg + n + 1;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Our own options first; the rest is the benchmark library's.
    std::vector<char*> rest;
    std::string v;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && take_option(argv[i], "--messages", &v)) {
            g_opt.paced_messages = std::strtoul(v.c_str(), nullptr, 10);
        } else if (i > 0 && take_option(argv[i], "--unpaced", &v)) {
            g_opt.unpaced_messages = std::strtoul(v.c_str(), nullptr, 10);
        } else if (i > 0 && take_option(argv[i], "--kestrad", &v)) {
            g_opt.kestrad = v;
        } else if (i > 0 && take_option(argv[i], "--under", &v)) {
            g_opt.under = v;
        } else if (i > 0 && take_option(argv[i], "--callgrind", &v)) {
            g_opt.callgrind_dir = v;
        } else if (i > 0 && take_option(argv[i], "--paces", &v)) {
            g_opt.paces.clear();
            std::istringstream in(v);
            std::string p;
            while (std::getline(in, p, ',')) g_opt.paces.push_back(p == "unpaced" ? 0 : std::strtod(p.c_str(), nullptr));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int rest_argc = static_cast<int>(rest.size());
    rest.push_back(nullptr);

    for (bool avr : {false, true})
        for (bool client : {false, true})
            for (double pace : g_opt.paces) {
                std::string name = case_name(avr, client, pace);
                for (char& c : name)
                    if (c == '.') c = '/';
                benchmark::RegisterBenchmark(("BM_Kestrad/" + name).c_str(), BM_Kestrad, avr, client, pace)
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
    benchmark::Initialize(&rest_argc, rest.data());
    if (benchmark::ReportUnrecognizedArguments(rest_argc, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
