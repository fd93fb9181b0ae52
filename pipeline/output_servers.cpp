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

#include "foundation/config.h"
#include "foundation/csync.h"
#include "foundation/socket.h"
#include "foundation/util.h"
#include "pipeline/basestation_clients.h"
#include "pipeline/settings.h"

int g_raw_clients[kOutputServerMaxClients];
std::atomic<int> g_raw_client_count{0};
int g_bs_clients[kOutputServerMaxClients];
std::atomic<int> g_bs_client_count{0};

namespace {

// One lock for both generic client lists, taken only to add or drop.
csync g_list_lock("");
output_server_timing_t g_timing;
std::atomic<int> g_basestation_port{0};

bool running() { return g_settings.running.load(std::memory_order_relaxed) != 0; }

void pause_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Waits up to `ms` for the listening socket to become readable: 1 readable,
// 0 time-out, -1 error.
int wait_readable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
}

void set_send_timeout(int fd) {
    struct timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

const char* bind_interface() { return lc_arg("bind-interface", "0.0.0.0"); }

// inet_addr would make a name or a malformed address the broadcast address,
// where nobody can connect: such a listener refuses to start, and says why.
bool listen_address(const char* name, const char* text, in_addr_t* out) {
    if (parse_listen_address(text, out)) return true;
    std::printf("[%s][e]bind-interface \"%s\" is not an IPv4 address such as 0.0.0.0, not listening\n", name, text);
    return false;
}

}  // namespace

bool client_send(int fd, const void* bytes, size_t length) {
    for (;;) {
        // MSG_NOSIGNAL: a vanished peer fails the send instead of raising SIGPIPE.
        const ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(length);
    }
}

output_server_timing_t& output_server_timing() { return g_timing; }
int basestation_bound_port() { return g_basestation_port.load(); }
void* identity_pointer(void* p) { return p; }

int output_server_add_client(output_server_t* rec, int fd) {
    csync_guard g(g_list_lock);
    int n = rec->client_count->load(std::memory_order_relaxed);
    if (n >= kOutputServerMaxClients) return -1;
    rec->clients[n] = fd;
    rec->client_count->store(n + 1, std::memory_order_release);
    return n + 1;
}

int output_server_remove_client(output_server_t* rec, int index) {
    csync_guard g(g_list_lock);
    int n = rec->client_count->load(std::memory_order_relaxed);
    if (index < 0 || index >= n) return 0;
    std::printf("[%s][i]Client disconnected, %d left\n", rec->name, n - 1);
    rec->clients[index] = rec->clients[n - 1];
    rec->client_count->store(n - 1, std::memory_order_release);
    return 0;
}

int output_server_broadcast(const void* bytes, size_t length, output_server_t* rec) {
    int i = 0;
    while (i < rec->client_count->load(std::memory_order_acquire)) {
        if (client_send(rec->clients[i], bytes, length)) {
            ++i;
            continue;
        }
        g_list_lock.lock();
        int n = rec->client_count->load(std::memory_order_relaxed);
        std::printf("[%s][i]Client disconnected, %d left\n", rec->name, n - 1);
        ::close(rec->clients[i]);
        rec->clients[i] = rec->clients[n - 1];
        rec->client_count->store(n - 1, std::memory_order_release);
        g_list_lock.unlock();
        // Slot i now holds the moved client: serve it in this same call.
    }
    return 0;
}

void raw_output_sink(const uint8_t* bytes, int length) {
    output_server_t* rec = &g_settings.raw_server;
    if (rec->client_count && rec->client_count->load(std::memory_order_acquire) > 0)
        output_server_broadcast(bytes, static_cast<size_t>(length), rec);
}

void* th_socket_server(void* arg) {
    output_server_t* rec = static_cast<output_server_t*>(arg);
    util::set_thread_name("th_socket_server");
    std::printf("[%s][i]Initializing server\n", rec->name);
    const char* iface = bind_interface();
    in_addr_t address;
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
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int e = errno;
        ::close(lfd);
        std::printf("[%s][e]Could not bind socket to *:%d, errno=%d\n", rec->name, rec->port, e);
        return nullptr;
    }
    listen(lfd, 1);
    socklen_t len = sizeof sa;
    if (getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) rec->bound_port = ntohs(sa.sin_port);

    while (running()) {
        if (wait_readable(lfd, 2000) <= 0) continue;
        sockaddr_in peer;
        socklen_t plen = sizeof peer;
        int c = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (c < 0) {
            std::printf("[%s][w]Accept failed errno=%d\n", rec->name, errno);
            continue;
        }
        set_send_timeout(c);
        if (output_server_add_client(rec, c) < 0) {
            ::close(c);
            std::printf("[%s][w]Too many connections!\n", rec->name);
        } else {
            char addr[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
            std::printf("[%s][i]New client connected %s:%d\n", rec->name, addr, ntohs(peer.sin_port));
        }
        pause_ms(g_timing.accept_pause_ms);
    }
    std::printf("[%s][i]Server terminated!\n", rec->name);
    rec->bound_port = 0;
    ::close(lfd);
    return nullptr;
}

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
                bool failed = false;
                while (!failed && running()) {
                    std::puts("[basestation][i]Waiting for a connection");
                    int r;
                    while ((r = wait_readable(lfd, 5000)) == 0 && running()) {
                    }
                    if (r <= 0) {
                        failed = r < 0;
                        break;
                    }
                    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0) continue;
                    set_send_timeout(c);
                    if (g_basestation_clients.add(c) < 0) ::close(c);
                }
            }
            g_basestation_port = 0;
            ::close(lfd);
        }
        if (!running()) break;
        pause_ms(g_timing.rebind_pause_ms);
    }
    std::puts("[basestation][i]Terminating on request");
    return nullptr;
}
