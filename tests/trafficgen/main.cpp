// kestrad-trafficgen: plays a simulated fleet the way a receiver would
// deliver it: Beast binary or AVR text, over TCP to every client that
// connects, or on standard output; at real-time pace, or as fast as possible
// for building large test streams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "trafficgen/trafficgen.h"

namespace {

void usage() {
    // Writes the usage text to standard error.
    std::fprintf(stderr,
                 "usage: kestrad-trafficgen [--aircraft=N] [--seed=N] [--center=LAT,LON] [--radius=NM]\n"
                 "                          [--format=beast|avr|avr-mlat] [--listen=PORT] [--duration=S]\n"
                 "                          [--fast --frames=N]\n"
                 "  --listen=PORT  serve the stream on 127.0.0.1:PORT (0: any free port, printed)\n"
                 "  otherwise      write the stream to standard output\n"
                 "  --fast         no pacing: write --frames frames and stop\n");
}

bool opt(const char* arg, const char* name, std::string& value) {
    size_t n = std::strlen(name);
    // Matches only "--name=value". "--aircraftx=3" and a bare "--aircraft" both fail, and `value`
    // is changed only on a match.
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
    value = arg + n + 1;
    return true;
}

// Loops over short writes and retries EINTR. It returns false on any other error, or when a write
// makes no progress.
bool write_all(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    size_t aircraft = 300, frames = 1000000;
    uint32_t seed = 1;
    double clat = 52.0, clon = 5.0, radius = 150, duration = 0;
    std::string format = "beast", value;
    int listen_port = -1;
    bool fast = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (opt(a, "--aircraft", value)) aircraft = std::strtoul(value.c_str(), nullptr, 10);
        else if (opt(a, "--seed", value)) seed = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        else if (opt(a, "--center", value)) std::sscanf(value.c_str(), "%lf,%lf", &clat, &clon);
        else if (opt(a, "--radius", value)) radius = std::strtod(value.c_str(), nullptr);
        else if (opt(a, "--format", value)) format = value;
        else if (opt(a, "--listen", value)) listen_port = std::atoi(value.c_str());
        else if (opt(a, "--duration", value)) duration = std::strtod(value.c_str(), nullptr);
        else if (opt(a, "--frames", value)) frames = std::strtoul(value.c_str(), nullptr, 10);
        else if (std::strcmp(a, "--fast") == 0) fast = true;
        else {
            // Any argument not recognised here prints the usage and exits with status 2.
            usage();
            return 2;
        }
    }
    if (format != "beast" && format != "avr" && format != "avr-mlat") {
        usage();
        return 2;
    }
    // With SIGPIPE ignored, a reader that goes away turns into a failed write, which write_all
    // reports as false, instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    auto encode = [&](const trafficgen::Frame& f) {
        if (format == "beast") return trafficgen::beast_encode(f);
        if (format == "avr") return trafficgen::avr_encode(f);
        return trafficgen::avr_mlat_encode(f);
    };
    trafficgen::Simulator sim(trafficgen::make_fleet(aircraft, seed, clat, clon, radius), seed);
    std::vector<trafficgen::Frame> batch;

    // Fast mode steps 0.1 s of simulated time per batch with no sleeping, until `frames` frames
    // are written.
    if (fast) {
        std::string out;
        size_t written = 0;
        while (written < frames) {
            batch.clear();
            sim.step(0.1, batch);
            out.clear();
            for (const auto& f : batch) {
                // For example, with frames=5 and batches of 3, the second batch encodes two
                // frames, then breaks when written reaches 5; the outer loop then ends with
                // exactly 5 frames written.
                if (written++ == frames) break;
                out += encode(f);
            }
            // A failed write exits with 1 here, while the paced loop treats a vanished reader as a
            // normal end.
            if (!write_all(1, out)) return 1;
        }
        return 0;
    }

    int lfd = -1;
    std::vector<int> clients;
    if (listen_port >= 0) {
        // The listener is non-blocking, so the accept loop below returns at once when no
        // connection is pending.
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        // SO_REUSEADDR lets a fresh run bind a port still in TIME_WAIT from an earlier run.
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(listen_port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 8) != 0) {
            std::perror("kestrad-trafficgen: listen");
            return 1;
        }
        socklen_t len = sizeof sa;
        getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
        // Prints the actual port, so a caller that passed --listen=0 learns it. The flush matters
        // because stdout on a pipe is fully buffered.
        std::printf("listening on 127.0.0.1:%u\n", unsigned(ntohs(sa.sin_port)));
        std::fflush(stdout);
    }

    auto start = std::chrono::steady_clock::now();
    const double tick = 0.1;
    for (long n = 1;; ++n) {
        // With --duration=1, ticks 1 to 10 run, and at n=11 the 1.1 s exceeds 1 and the loop
        // stops. Without a duration, the loop ends only by a return.
        if (duration > 0 && n * tick > duration) break;
        batch.clear();
        sim.step(tick, batch);
        std::string out;
        for (const auto& f : batch) out += encode(f);
        if (lfd < 0) {
            if (!write_all(1, out)) return 0;  // reader went away
        } else {
            for (;;) {
                // Takes every pending connection each tick, so a new client joins at the next
                // batch.
                int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                clients.push_back(c);
            }
            for (size_t i = 0; i < clients.size();) {
                // A client that cannot keep up is dropped, never waited for.
                ssize_t w = send(clients[i], out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                // Any short or failed send closes the client, so no client ever receives a stream
                // that resumes partway through a batch.
                if (w != ssize_t(out.size())) {
                    close(clients[i]);
                    // The erase shifts the next client into slot i, so i is not advanced.
                    clients.erase(clients.begin() + long(i));
                } else {
                    ++i;
                }
            }
        }
        // Sleeping until start + n × 100 ms keeps the pace fixed to the start, so the time spent
        // encoding and sending never adds up as drift.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(long(n * tick * 1000)));
    }
    // Reached only when --duration ends the loop.
    for (int c : clients) close(c);
    if (lfd >= 0) close(lfd);
    return 0;
}
