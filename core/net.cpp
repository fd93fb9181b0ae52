// The collector connection, shared by a sending and a receiving side.
//
// Either side may notice a loss first. The one that does shuts the socket
// down (waking the other side) and empties only its own slot; the manager
// reconnects and puts the new socket into the slot of the side that gave up.
// The other side, on its next failure, closes the old socket it still holds
// and takes the new one. A descriptor is therefore closed only by a side
// that no longer uses it, so its number is never reused under a thread that
// still holds it. Each new socket carries a generation number: the sender
// uses it to notice that it must log in again, the receiver to drop a
// half-read control packet of the previous connection.
#include "core/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "util/cfg.h"
#include "util/comp.h"
#include "util/log.h"
#include "util/process.h"

#ifndef BRONTEL_DEFAULT_HOST
#define BRONTEL_DEFAULT_HOST "collector.brontel.invalid"
#endif

namespace {

const char kMod[] = "NET";

// A collector that accepts and closes makes these once per reconnection.
LOG_site_t g_lost_line, g_connected_line;
constexpr size_t kHostSize = 1025;

char g_host[kHostSize];
uint32_t g_port;

int checkCfg(cfg_section_t* sect);
cfg_option_t options[] = {
    {"Host", CFG_VALUE_TYPE_STRING, g_host, nullptr, kHostSize, {BRONTEL_DEFAULT_HOST, 0, false, 0}, false},
    {"Port", CFG_VALUE_TYPE_PORT, &g_port, nullptr, 0, {nullptr, 10004, false, 0}, false},
};
cfg_section_t cfgDesc = {"NETWORK", checkCfg, sizeof options / sizeof options[0], options};

pthread_mutex_t netLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t netCond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t sendLock = PTHREAD_MUTEX_INITIALIZER;

// All under netLock.
int connState = CONN_STATE_DISCONNECTED;
int transState = TRANSIT_NONE;
int rxSock = -1, txSock = -1;
unsigned rxGen = 0, txGen = 0;
unsigned generation = 0;
time_t connectTime = 0;
net_stats_t stats;
bool mainLocked = false;  // whether mainloop holds netLock

// The connection the relay last logged in on; host-thread sends go out
// only on it.
std::atomic<unsigned> loggedInGen{0};

// Seams with the system's defaults.
std::atomic<unsigned> g_retryMs{10000};
std::atomic<unsigned> g_sendTimeoutMs{30000};
const net_addr_t* g_fixedAddrs = nullptr;
size_t g_fixedCount = 0;
std::atomic<net_lookup_fn> g_lookup{getaddrinfo};
void (*g_closeHook)() = nullptr;
void (*g_sendHook)() = nullptr;

void unlock(void* m) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)); }
void free_ptr(void* p) { free(*static_cast<void**>(p)); }
void close_fd(void* p) {
    int fd = *static_cast<int*>(p);
    if (fd >= 0) close(fd);
}

// Blocking waits of the connection thread run with cancellation off in
// short slices and take a pending stop between them, so a stop never
// unwinds from inside a system call.
constexpr int kSliceMs = 100;

void sleep_ms(unsigned ms) {
    while (ms) {
        unsigned step = ms < static_cast<unsigned>(kSliceMs) ? ms : kSliceMs;
        struct timespec ts = {0, static_cast<long>(step) * 1000000L};
        int old;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        pthread_setcancelstate(old, &old);
        pthread_testcancel();
        ms -= step;
    }
}

// A blocking connect in the same slices: 0 connected, -1 with errno set.
int connect_sliced(int fd, const struct sockaddr* sa, socklen_t len) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, sa, len);
    if (rc != 0 && errno == EINPROGRESS) {
        for (;;) {
            struct pollfd p = {fd, POLLOUT, 0};
            int old;
            pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
            int n = poll(&p, 1, kSliceMs);
            int e = errno;
            pthread_setcancelstate(old, &old);
            pthread_testcancel();
            if (n < 0 && e == EINTR) continue;
            if (n < 0) {
                errno = e;
                rc = -1;
                break;
            }
            if (n == 0) continue;
            int err = 0;
            socklen_t elen = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
            errno = err;
            rc = err ? -1 : 0;
            break;
        }
    }
    int e = errno;
    fcntl(fd, F_SETFL, flags);
    errno = e;
    return rc;
}

// An address lookup runs on a helper thread. The resolver must not be
// cancelled inside (it would leak its descriptors), and without an answer
// from DNS it takes many seconds, which a stop must not wait for. So the
// caller waits for the helper at a cancellation point; a cancelled caller
// abandons the lookup, and the helper, once done, frees what it found.
struct lookup_t {
    char host[kHostSize];
    struct addrinfo hints;
    struct addrinfo* res;
    int rc;
    bool done;
    bool abandoned;
};
pthread_mutex_t lookupLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t lookupCond = PTHREAD_COND_INITIALIZER;

void* lookup_thread(void* arg) {
    auto* l = static_cast<lookup_t*>(arg);
    struct addrinfo* res = nullptr;
    int rc = g_lookup.load()(l->host, nullptr, &l->hints, &res);
    pthread_mutex_lock(&lookupLock);
    bool abandoned = l->abandoned;
    if (!abandoned) {
        l->res = res;
        l->rc = rc;
        l->done = true;
        pthread_cond_broadcast(&lookupCond);
    }
    pthread_mutex_unlock(&lookupLock);
    if (abandoned) {
        if (rc == 0 && res) freeaddrinfo(res);
        delete l;
    }
    return nullptr;
}

// Cancellation clean-up of a waiting caller, which holds lookupLock.
void abandon_lookup(void* arg) {
    auto* l = static_cast<lookup_t*>(arg);
    if (l->done) {
        if (l->rc == 0 && l->res) freeaddrinfo(l->res);
        pthread_mutex_unlock(&lookupLock);
        delete l;
        return;
    }
    l->abandoned = true;  // the helper frees it
    pthread_mutex_unlock(&lookupLock);
}

int lookup(const char* host, const struct addrinfo& hints, struct addrinfo** res) {
    auto* l = new (std::nothrow) lookup_t();
    if (!l) return EAI_MEMORY;
    snprintf(l->host, sizeof l->host, "%s", host);
    l->hints = hints;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int created = pthread_create(&t, &attr, lookup_thread, l);
    pthread_attr_destroy(&attr);
    if (created != 0) {
        // No helper: look up here, where a stop has to wait for it.
        delete l;
        int oldState;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
        int rc = g_lookup.load()(host, nullptr, &hints, res);
        pthread_setcancelstate(oldState, &oldState);
        return rc;
    }
    pthread_mutex_lock(&lookupLock);
    pthread_cleanup_push(abandon_lookup, l);
    while (!l->done) pthread_cond_wait(&lookupCond, &lookupLock);
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&lookupLock);
    int rc = l->rc;
    *res = l->res;
    delete l;
    return rc;
}

void add_online() {
    time_t now = time(nullptr);
    if (now > connectTime) stats.secondsOnline += static_cast<uint64_t>(now - connectTime);
}

// Mainloop's clean-up at stop. The other component threads are being
// stopped at the same time and may still sit in a send or receive on these
// descriptors, so they are only shut down here (which wakes them); the
// descriptors are closed by NET_closeSockets once every thread is joined.
void mainloop_cleanup(void*) {
    if (!mainLocked) pthread_mutex_lock(&netLock);
    if (connState == CONN_STATE_CONNECTED) add_online();
    if (rxSock >= 0) shutdown(rxSock, SHUT_RDWR);
    if (txSock >= 0 && txSock != rxSock) shutdown(txSock, SHUT_RDWR);
    connState = CONN_STATE_STOPPING;
    pthread_cond_broadcast(&netCond);
    mainLocked = false;
    pthread_mutex_unlock(&netLock);
}

}  // namespace

int NET_setSendTimeoutOn(int fd) {
    unsigned ms = g_sendTimeoutMs.load();
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0) return 1;
    // The connection is still used; only a collector that stops reading
    // can then hold the relay's send for as long as TCP keeps trying.
    LOG_errno(LOG_WARN, kMod, "Could not set the send time-out");
    return 0;
}

namespace {

// Holding the send lock: writes all of it or reports the loss. With
// `nowait` nothing blocks: a full socket before the first byte gives 0
// with the connection kept, a full socket in mid-message tears the stream
// and so counts as a loss.
int send_all(int fd, const unsigned char* p, size_t len, bool nowait, bool* keep) {
    size_t left = len;
    *keep = false;
    if (g_sendHook) g_sendHook();
    while (left) {
        ssize_t n = send(fd, p, left, MSG_NOSIGNAL | (nowait ? MSG_DONTWAIT : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && nowait && left == len && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *keep = true;
            return 0;
        }
        if (n <= 0) {
            emitDisconnect(NET_SIDE_SENDER);
            return 0;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    pthread_mutex_lock(&netLock);
    stats.bytesSent += len;
    pthread_mutex_unlock(&netLock);
    return 1;
}

void reset_stats() {
    pthread_mutex_lock(&netLock);
    stats = net_stats_t{};
    pthread_mutex_unlock(&netLock);
}

int checkCfg(cfg_section_t* sect) {
    BRONTEL_ASSERT(sect == &cfgDesc);
    int ok = 1;
    if (!g_host[0]) {
        LOG_write(LOG_ERROR, kMod, "NET.host is missing");
        ok = 0;
    }
    if (g_port == 0) {
        LOG_write(LOG_ERROR, kMod, "NET.port = 0");
        ok = 0;
    }
    return ok;
}

}  // namespace

void NET_closeSockets() {
    // The send lock first, as every sender takes it: a host thread's send
    // (NET_trySend) picks its descriptor under the NET mutex but sends after
    // releasing it, so closing under the NET mutex alone could pull the
    // descriptor from under that send, and the host could reopen the number
    // in between.
    pthread_mutex_lock(&sendLock);
    pthread_mutex_lock(&netLock);
    if (rxSock >= 0) close(rxSock);
    if (txSock >= 0 && txSock != rxSock) close(txSock);
    rxSock = txSock = -1;
    rxGen = txGen = 0;
    if (g_closeHook) g_closeHook();
    pthread_mutex_unlock(&netLock);
    pthread_mutex_unlock(&sendLock);
}

void* mainloop(void*) {
    NET_closeSockets();  // anything a stop without disable left behind
    pthread_mutex_lock(&netLock);
    mainLocked = true;
    connState = CONN_STATE_DISCONNECTED;
    transState = TRANSIT_NONE;
    loggedInGen.store(0);
    pthread_cleanup_push(mainloop_cleanup, nullptr);
    for (;;) {
        BRONTEL_ASSERT(connState == CONN_STATE_DISCONNECTED);
        int fd = -1;
        for (;;) {
            ++stats.attempts;
            char host[kHostSize];
            memcpy(host, g_host, sizeof host);
            unsigned port = g_port;
            // Connecting and waiting happen without the lock, so that a
            // host thread reporting a loss never waits on the network.
            mainLocked = false;
            pthread_mutex_unlock(&netLock);
            fd = NET_connectByName(kMod, host, port);
            if (fd < 0) sleep_ms(g_retryMs);
            pthread_mutex_lock(&netLock);
            mainLocked = true;
            if (fd >= 0) break;
            ++stats.disconnections;
        }
        NET_setSendTimeoutOn(fd);
        if (++generation == 0) ++generation;
        switch (transState) {
        case TRANSIT_NONE:
            rxSock = txSock = fd;
            rxGen = txGen = generation;
            break;
        case TRANSIT_RECEIVER:
            rxSock = fd;
            rxGen = generation;
            break;
        case TRANSIT_SENDER:
            txSock = fd;
            txGen = generation;
            break;
        }
        connState = CONN_STATE_CONNECTED;
        pthread_cond_broadcast(&netCond);
        connectTime = time(nullptr);
        while (connState == CONN_STATE_CONNECTED) pthread_cond_wait(&netCond, &netLock);
        ++stats.disconnections;
        // A lost connection is retried after the same pause as a failed
        // connect: a collector that accepts and closes at once must not
        // be met with thousands of connections a second.
        mainLocked = false;
        pthread_mutex_unlock(&netLock);
        sleep_ms(g_retryMs);
        pthread_mutex_lock(&netLock);
        mainLocked = true;
    }
    pthread_cleanup_pop(1);
    return nullptr;
}

void NET_waitConnected() {
    pthread_mutex_lock(&netLock);
    pthread_cleanup_push(unlock, &netLock);
    while (connState != CONN_STATE_CONNECTED) pthread_cond_wait(&netCond, &netLock);
    pthread_cleanup_pop(1);
}

int emitDisconnect(int side) {
    int result = 0;
    pthread_mutex_lock(&netLock);
    pthread_cleanup_push(unlock, &netLock);
    bool rx = side == NET_SIDE_RECEIVER;
    int& mine = rx ? rxSock : txSock;
    unsigned& mineGen = rx ? rxGen : txGen;
    int& other = rx ? txSock : rxSock;
    unsigned& otherGen = rx ? txGen : rxGen;
    int otherSide = rx ? TRANSIT_SENDER : TRANSIT_RECEIVER;
    if (connState == CONN_STATE_CONNECTED) {
        if (transState == TRANSIT_NONE) {
            LOG_repeated(&g_lost_line, LOG_INFO, kMod, "Connection lost");
            if (mine >= 0) shutdown(mine, SHUT_RDWR);  // the other side still uses it
            mine = -1;
            mineGen = 0;
            connState = CONN_STATE_DISCONNECTED;
            transState = side;
            add_online();
            pthread_cond_broadcast(&netCond);
        } else if (transState == side) {
            LOG_repeated(&g_lost_line, LOG_INFO, kMod, "Connection lost");
            if (mine >= 0) {
                shutdown(mine, SHUT_RDWR);
                close(mine);
            }
            mine = -1;
            mineGen = 0;
            connState = CONN_STATE_DISCONNECTED;
            add_online();
            pthread_cond_broadcast(&netCond);
        } else {
            if (mine >= 0) close(mine);
            mine = other;
            mineGen = otherGen;
            transState = TRANSIT_NONE;
            result = 1;
        }
    } else if (connState == CONN_STATE_DISCONNECTED && transState == otherSide) {
        if (mine >= 0) close(mine);
        mine = -1;
        mineGen = 0;
        transState = TRANSIT_NONE;
    }
    pthread_cleanup_pop(1);
    return result;
}

int NET_sendGen(unsigned gen, const void* bytes, size_t len) {
    int r = 0;
    pthread_mutex_lock(&sendLock);
    pthread_cleanup_push(unlock, &sendLock);
    pthread_mutex_lock(&netLock);
    int fd = connState == CONN_STATE_STOPPING ? -1 : txSock;
    unsigned g = txGen;
    pthread_mutex_unlock(&netLock);
    bool keep;
    if (fd >= 0 && (gen == 0 || g == gen))
        r = send_all(fd, static_cast<const unsigned char*>(bytes), len, false, &keep);
    pthread_cleanup_pop(1);
    return r;
}

int NET_send(const void* bytes, size_t len) { return NET_sendGen(0, bytes, len); }

int NET_trySend(const void* bytes, size_t len) {
    if (pthread_mutex_trylock(&sendLock) != 0) return 0;
    int r = 0;
    pthread_cleanup_push(unlock, &sendLock);
    pthread_mutex_lock(&netLock);
    int fd = txSock;
    bool ok = connState == CONN_STATE_CONNECTED && txGen != 0 && txGen == loggedInGen.load();
    pthread_mutex_unlock(&netLock);
    bool keep;
    if (ok && fd >= 0) r = send_all(fd, static_cast<const unsigned char*>(bytes), len, true, &keep);
    pthread_cleanup_pop(1);
    return r;
}

size_t NET_recv(void* buf, size_t size, unsigned* genOut) {
    for (;;) {
        pthread_mutex_lock(&netLock);
        int fd = connState == CONN_STATE_STOPPING ? -1 : rxSock;
        unsigned g = rxGen;
        pthread_mutex_unlock(&netLock);
        if (fd < 0) return 0;
        ssize_t n;
        do {
            n = recv(fd, buf, size, 0);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            pthread_mutex_lock(&netLock);
            stats.bytesReceived += static_cast<uint64_t>(n);
            pthread_mutex_unlock(&netLock);
            if (genOut) *genOut = g;
            return static_cast<size_t>(n);
        }
        if (!emitDisconnect(NET_SIDE_RECEIVER)) return 0;
    }
}

int NET_senderCanSend() {
    pthread_mutex_lock(&netLock);
    bool ok = connState == CONN_STATE_CONNECTED && transState != TRANSIT_RECEIVER;
    pthread_mutex_unlock(&netLock);
    if (ok) return 1;
    emitDisconnect(NET_SIDE_SENDER);
    return 0;
}

unsigned NET_senderGeneration() {
    pthread_mutex_lock(&netLock);
    unsigned g = txGen;
    pthread_mutex_unlock(&netLock);
    return g;
}

void NET_setLoggedIn(unsigned gen) { loggedInGen.store(gen); }

int NET_connectByName(const char* module, const char* host, unsigned port) {
    net_addr_t* addrs = nullptr;
    size_t count = 0;
    int fd = -1;
    pthread_cleanup_push(free_ptr, &addrs);
    if (g_fixedAddrs) {
        count = g_fixedCount;
        addrs = static_cast<net_addr_t*>(malloc((count ? count : 1) * sizeof(net_addr_t)));
        if (!addrs) LOG_errno(LOG_EMERG, module, "malloc failed");
        if (count) memcpy(addrs, g_fixedAddrs, count * sizeof(net_addr_t));
    } else {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = AI_ADDRCONFIG | AI_V4MAPPED;
        struct addrinfo* res = nullptr;
        int rc = lookup(host, hints, &res);
        if (rc == EAI_MEMORY) LOG_write(LOG_EMERG, module, "malloc failed");
        if (rc != 0) {
            LOG_printf(LOG_WARN, module, "Could not resolve host '%s': %s", host, gai_strerror(rc));
        } else {
            for (struct addrinfo* a = res; a; a = a->ai_next) ++count;
            addrs = static_cast<net_addr_t*>(calloc(count ? count : 1, sizeof(net_addr_t)));
            if (!addrs) {
                freeaddrinfo(res);
                LOG_errno(LOG_EMERG, module, "malloc failed");
            }
            size_t i = 0;
            for (struct addrinfo* a = res; a; a = a->ai_next, ++i) {
                addrs[i].family = a->ai_family;
                addrs[i].socktype = a->ai_socktype;
                addrs[i].protocol = a->ai_protocol;
                addrs[i].len = a->ai_addrlen <= sizeof addrs[i].sa ? a->ai_addrlen : 0;
                memcpy(&addrs[i].sa, a->ai_addr, addrs[i].len);
            }
            freeaddrinfo(res);
        }
    }
    for (size_t k = count; k >= 2; --k) {
        size_t j = UTIL_randomIndex(static_cast<unsigned>(k));
        net_addr_t t = addrs[k - 1];
        addrs[k - 1] = addrs[j];
        addrs[j] = t;
    }
    pthread_cleanup_push(close_fd, &fd);
    for (size_t i = 0; i < count && fd < 0; ++i) {
        net_addr_t& a = addrs[i];
        const void* inAddr;
        if (a.family == AF_INET) {
            auto* sin = reinterpret_cast<struct sockaddr_in*>(&a.sa);
            sin->sin_port = htons(static_cast<uint16_t>(port));
            inAddr = &sin->sin_addr;
        } else if (a.family == AF_INET6) {
            auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&a.sa);
            sin6->sin6_port = htons(static_cast<uint16_t>(port));
            inAddr = &sin6->sin6_addr;
        } else {
            LOG_printf(LOG_INFO, module, "Ignoring unknown address family %d for host '%s'", a.family,
                       host);
            continue;
        }
        char text[INET6_ADDRSTRLEN];
        if (!inet_ntop(a.family, inAddr, text, sizeof text)) snprintf(text, sizeof text, "??");
        LOG_printf(LOG_INFO, module, "Trying to connect to '%s': [%s]:%u", host, text, port);
        int s = socket(a.family, a.socktype | SOCK_CLOEXEC, a.protocol);
        if (s < 0) {
            LOG_errno(LOG_ERROR, module, "could not create socket");
            continue;
        }
        fd = s;
        if (connect_sliced(fd, reinterpret_cast<struct sockaddr*>(&a.sa), a.len) != 0) {
            LOG_errno(LOG_WARN, module, "Could not connect");
            close(fd);
            fd = -1;
            continue;
        }
        LOG_repeated(&g_connected_line, LOG_INFO, module, "connected to '%s'", host);
    }
    pthread_cleanup_pop(0);
    pthread_cleanup_pop(1);
    if (fd < 0) LOG_printf(LOG_WARN, module, "Tried all addresses of '%s': could not connect", host);
    return fd;
}

void NET_getStats(net_stats_t* out) {
    pthread_mutex_lock(&netLock);
    *out = stats;
    out->online = connState == CONN_STATE_CONNECTED;
    pthread_mutex_unlock(&netLock);
}

net_view_t NET_view() {
    pthread_mutex_lock(&netLock);
    net_view_t v = {connState, transState, rxSock, txSock, rxGen, txGen};
    pthread_mutex_unlock(&netLock);
    return v;
}

void NET_testSet(const net_view_t& v) {
    pthread_mutex_lock(&netLock);
    connState = v.connState;
    transState = v.transState;
    rxSock = v.rxSock;
    txSock = v.txSock;
    rxGen = v.rxGen;
    txGen = v.txGen;
    pthread_mutex_unlock(&netLock);
}

void NET_setAddresses(const net_addr_t* addrs, size_t count) {
    g_fixedAddrs = addrs;
    g_fixedCount = count;
}
void NET_setLookup(net_lookup_fn fn) { g_lookup = fn ? fn : getaddrinfo; }
void NET_setCloseHook(void (*hook)()) { g_closeHook = hook; }
void NET_setSendHook(void (*hook)()) { g_sendHook = hook; }
void NET_setRetryDelay(unsigned ms) { g_retryMs = ms; }
void NET_setSendTimeout(unsigned ms) { g_sendTimeoutMs = ms; }

const comp_desc_t NET_comp = {"NET", nullptr, nullptr, nullptr, mainloop, nullptr, nullptr,
                              reset_stats, nullptr, nullptr, &cfgDesc, nullptr};
