/*
 * Runs the local TCP listeners: th_socket_server serves one generic record, and th_basestation
 * serves the BaseStation clients. Each loop round goes through wait_and_serve, which polls the
 * listening socket together with the client descriptors from the client list. It then lets the
 * list handle hang-ups, pending bytes and stalls before a connection is accepted. Every loop stops
 * when the settings' running flag is cleared, and each bound port reads 0 again before its socket
 * closes. Producers send through output_server_broadcast or raw_output_sink and never wait on this
 * thread.
 */
#include "pipeline/output_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/config.h"
#include "foundation/csync.h"
#include "foundation/socket.h"
#include "foundation/util.h"
#include "pipeline/basestation_clients.h"
#include "pipeline/settings.h"

// Each list holds at most kOutputServerMaxClients (6) clients; add returns a negative value when
// it is full.
cClientList g_raw_clients("raw", kOutputServerMaxClients, cClientList::report::output_server);
cClientList g_bs_clients("bs", kOutputServerMaxClients, cClientList::report::output_server);

namespace {

output_server_timing_t g_timing;
// Atomic because basestation_bound_port reads it from other threads.
std::atomic<int> g_basestation_port{0};

bool running() { return g_settings.running.load(std::memory_order_relaxed) != 0; }

// After a signal, nanosleep resumes with the time left, so the full pause elapses; any other error
// ends the pause early.
void pause_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Uses the monotonic clock, so wall-clock changes never stretch or cut the accept pause.
int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits up to `timeout_ms` for a connection on `lfd` (only when `accepting`)
// and for what the clients do, and serves the clients: hang-ups, bytes that
// waited for room, stalls. 1 when a connection waits, 0 otherwise, -1 when
// poll failed.
int wait_and_serve(int lfd, bool accepting, cClientList& clients, int timeout_ms, std::vector<struct pollfd>& fds,
                   std::vector<uint32_t>& ids) {
    // fds[0] is always the listener; the entries from 1 on match `ids` one to one, in the order
    // clients.watch adds them.
    fds.clear();
    ids.clear();
    fds.push_back({accepting ? lfd : -1, POLLIN, 0});  // poll skips a negative descriptor
    clients.watch(fds, ids);
    // A negative stall value means none is due. Example: poll_ms 2000 with a stall due in 300 ms
    // waits only 300 ms.
    const int stall = clients.next_stall_ms();
    if (stall >= 0 && stall < timeout_ms) timeout_ms = stall;
    const int r = poll(fds.data(), fds.size(), timeout_ms);
    // An interrupted poll counts as a quiet round, so the caller simply checks the running flag
    // again.
    if (r < 0) return errno == EINTR ? 0 : -1;
    // The clients are served even when poll timed out, so stall deadlines are handled without any
    // traffic.
    clients.service(fds.data() + 1, ids.data(), ids.size());
    return accepting && (fds[0].revents & POLLIN) ? 1 : 0;
}

const char* bind_interface() { return lc_arg("bind-interface", "0.0.0.0"); }

// inet_addr would make a name or a malformed address the broadcast address,
// where nobody can connect, as on a multicast address: such a listener
// refuses to start, and says why.
bool listen_address(const char* name, const char* text, in_addr_t* out) {
    if (parse_listen_address(text, out)) return true;
    std::printf("[%s][e]bind-interface \"%s\" is not an IPv4 address such as 0.0.0.0, not listening\n", name, text);
    return false;
}

}  // namespace

output_server_timing_t& output_server_timing() { return g_timing; }
int basestation_bound_port() { return g_basestation_port.load(); }
void* identity_pointer(void* p) { return p; }

int output_server_add_client(output_server_t* rec, int fd) { return rec->clients->add(fd); }

// Always returns 0, whatever the broadcast did.
int output_server_broadcast(const void* bytes, size_t length, output_server_t* rec) {
    rec->clients->broadcast(bytes, length);
    return 0;
}

void raw_output_sink(const uint8_t* bytes, int length) {
    output_server_t* rec = &g_settings.raw_server;
    // Skips the broadcast when the record has no list or the list is empty.
    if (rec->clients && rec->clients->count() > 0) rec->clients->broadcast(bytes, static_cast<size_t>(length));
}

void* th_socket_server(void* arg) {
    output_server_t* rec = static_cast<output_server_t*>(arg);
    util::set_thread_name("th_socket_server");
    std::printf("[%s][i]Initializing server\n", rec->name);
    const char* iface = bind_interface();
    in_addr_t address;
    // A bad address or a socket failure ends the thread without a retry, and bound_port stays 0.
    if (!listen_address(rec->name, iface, &address)) return nullptr;
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) return nullptr;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(rec->port);
    std::printf("[%s][i]Starting server on %s:%d\n", rec->name, iface, rec->port);
    int one = 1;
    // SO_REUSEADDR lets a restarted server bind while earlier connections on the port are still
    // closing.
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int e = errno;
        ::close(lfd);
        std::printf("[%s][e]Could not bind socket to *:%d, errno=%d\n", rec->name, rec->port, e);
        return nullptr;
    }
    listen(lfd, 1);
    socklen_t len = sizeof sa;
    // getsockname gives the port actually bound, which is the one the kernel picked when rec->port
    // is 0.
    if (getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) rec->bound_port = ntohs(sa.sin_port);

    // The pause after each new client only holds back the next accept; the
    // clients are served meanwhile.
    int64_t accept_at = 0;
    std::vector<struct pollfd> fds;
    std::vector<uint32_t> ids;
    while (running()) {
        // A positive wait means the pause after the last accept is still running. Example: with a
        // 1000 ms pause and 400 ms gone, wait is 600, so poll lasts 600 ms with the listener
        // masked.
        const int64_t wait = accept_at - monotonic_ms();
        const bool accepting = wait <= 0;
        const int poll_ms = g_timing.poll_ms;
        if (wait_and_serve(lfd, accepting, *rec->clients, accepting || wait > poll_ms ? poll_ms : static_cast<int>(wait),
                           fds, ids) <= 0)
            continue;
        sockaddr_in peer;
        socklen_t plen = sizeof peer;
        // A failed accept is logged and retried on the next round, with no pause.
        int c = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (c < 0) {
            std::printf("[%s][w]Accept failed errno=%d\n", rec->name, errno);
            continue;
        }
        // When the list is full, the new connection is closed at once; the accept pause still
        // follows.
        if (output_server_add_client(rec, c) < 0) {
            ::close(c);
            std::printf("[%s][w]Too many connections!\n", rec->name);
        } else {
            char addr[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
            std::printf("[%s][i]New client connected %s:%d\n", rec->name, addr, ntohs(peer.sin_port));
        }
        accept_at = monotonic_ms() + g_timing.accept_pause_ms;
    }
    std::printf("[%s][i]Server terminated!\n", rec->name);
    // Cleared before the socket is closed, so readers never see a port that is no longer listened
    // on.
    rec->bound_port = 0;
    ::close(lfd);
    return nullptr;
}

// Unlike the generic server, this listener starts over when the socket cannot be created, bind
// fails or poll fails. It waits rebind_pause_ms between attempts until the running flag is
// cleared.
void* th_basestation(void*) {
    util::set_thread_name("th_basestation");
    std::puts("[basestation][i]Thread started");
    // Checked once: no later attempt could make the text an address.
    in_addr_t address;
    if (!listen_address("basestation", bind_interface(), &address)) return nullptr;
    for (;;) {
        std::puts("[basestation][i]Creating server socket");
        int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (lfd < 0) {
            std::puts("[basestation][e]Could not create server socket");
        } else {
            sockaddr_in sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = address;
            sa.sin_port = htons(g_settings.basestation_port);
            std::printf("[basestation][i]Starting server on port %d\n", g_settings.basestation_port);
            int one = 1;
            setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                std::printf("[basestation][e]Could not start server on port %d\n", g_settings.basestation_port);
            } else {
                listen(lfd, 2);
                socklen_t len = sizeof sa;
                if (getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
                    g_basestation_port = ntohs(sa.sin_port);
                std::puts("[basestation][i]Waiting for a connection");
                std::vector<struct pollfd> fds;
                std::vector<uint32_t> ids;
                while (running()) {
                    // The listener is always watched here, so clients are accepted back to back
                    // with no pause.
                    const int r = wait_and_serve(lfd, true, g_basestation_clients, g_timing.basestation_poll_ms, fds, ids);
                    if (r < 0) break;
                    if (r == 0) continue;
                    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                    // A client that does not fit is closed without a log line; the waiting message
                    // is printed after every attempt.
                    if (c >= 0 && g_basestation_clients.add(c) < 0) ::close(c);
                    std::puts("[basestation][i]Waiting for a connection");
                }
            }
            g_basestation_port = 0;
            ::close(lfd);
        }
        // Checked before the pause, so shutdown is never held back by rebind_pause_ms.
        if (!running()) break;
        pause_ms(g_timing.rebind_pause_ms);
    }
    std::puts("[basestation][i]Terminating on request");
    return nullptr;
}
