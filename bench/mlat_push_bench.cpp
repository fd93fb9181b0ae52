// Messages per second through the MLAT hook with 3000 aircraft in the
// interest map: none requested (one map look-up per message), or all of
// them (each frame appended, the packet sent when full or every 2 s to a
// datagram socket on loopback).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "pipeline/aircraft.h"
#include "pipeline/master_hooks.h"
#include "pipeline/modes_message.h"
#include "service/mlat.h"
#include "service/program_clock.h"
#include "service/service_link.h"

namespace {

constexpr uint32_t kAircraft = 3000;

// The program clock follows the simulated one, so requests last 45 of its
// seconds.
int64_t g_now = 1700000000;
void pinned_time(struct timeval* out) {
    out->tv_sec = static_cast<time_t>(g_now);
    out->tv_usec = 0;
}
int64_t pinned_mono() { return g_now * 1000000000; }

// Request lists of 350, as the server sends them.
void request_all() {
    svc::service_msg_t list;
    for (uint32_t from = 0; from < kAircraft; from += 350) {
        const uint32_t n = kAircraft - from < 350 ? kAircraft - from : 350;
        svc::msg_init(list, 0x40, 0, static_cast<uint16_t>(4 * n));
        for (uint32_t i = 0; i < n; ++i)
            for (int b = 0; b < 4; ++b) list.payload()[4 * i + b] = static_cast<uint8_t>((0x400000 + from + i) >> (8 * b));
        mlat_handle_request_list(&list);
    }
}

int open_sink(uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
    ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

void BM_MlatPush(benchmark::State& state) {
    const bool requested = state.range(0) != 0;
    mlat_data_reset();
    uint16_t port = 0;
    const int sink = open_sink(&port);
    mlat_link().open_udp("127.0.0.1", port);
    mlat_set_active(true);

    std::vector<aircraft_t> fleet(kAircraft);
    std::vector<modes_message_t> frames(kAircraft);
    set_clock_hooks({pinned_time, pinned_mono});
    int64_t& now = g_now;
    for (uint32_t i = 0; i < kAircraft; ++i) {
        aircraft_t& a = fleet[i];
        a.address = 0x400000 + i;
        a.known = acbit::kAltitude | acbit::kPosition;
        a.es_position = 1;
        a.position_time.tv_sec = static_cast<time_t>(now);
        a.nic = 8;
        modes_message_t& m = frames[i];
        m.data[0] = 0x8D;
        m.data[1] = static_cast<uint8_t>(a.address >> 16);
        m.data[2] = static_cast<uint8_t>(a.address >> 8);
        m.data[3] = static_cast<uint8_t>(a.address);
        m.ts_sod = 40000;
        mlat_push_message(&a, &m, now);  // enters it in the interest map
    }
    if (requested) request_all();

    uint32_t next = 0;
    uint64_t total = 0;
    uint8_t drain[2048];
    for (auto _ : state) {
        aircraft_t& a = fleet[next];
        modes_message_t& m = frames[next];
        m.ts_nsec = static_cast<uint32_t>(total % 1000000000);
        mlat_push_message(&a, &m, now);
        if (++next == kAircraft) {
            next = 0;
            ++now;  // the fleet is heard once a second
            state.PauseTiming();
            while (::recv(sink, drain, sizeof drain, MSG_DONTWAIT) > 0) {
            }
            if (requested && now % 30 == 0) request_all();  // as the exchange renews them
            state.ResumeTiming();
        }
        ++total;
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    mlat_deactivate(true);
    mlat_data_reset();
    set_clock_hooks(default_clock_hooks());
    ::close(sink);
}

}  // namespace

BENCHMARK(BM_MlatPush)->Arg(0)->Arg(1)->ArgName("requested");
