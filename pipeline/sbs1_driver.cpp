// Opening, reading and closing of the SBS-1 drivers; the packet parser is
// in sbs1_parser.cpp.
#include "pipeline/sbs1_driver.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/monitor.h"
#include "pipeline/reader_drivers.h"
#include "pipeline/receiver_connect.h"
#include "pipeline/sbs1_serial.h"
#include "pipeline/settings.h"

// --- cSBS1: the serial line -------------------------------------------------

cSBS1::cSBS1() = default;

cSBS1::~cSBS1() {
    if (handle >= 0) serial_close(handle);
    handle = -1;
}

int cSBS1::open(const char* device) {
    close();
    if (!device) device = "";
    if (std::strlen(device) > kPathMax) {
        // A cut path would open some other device.
        std::printf("[reader][e]Device path longer than %d characters, not opened\n", kPathMax);
        return -1;
    }
    char path[kPathMax + 1];
    std::snprintf(path, sizeof path, "%s", device);
    if (serial_open(path, &handle) != 0) {
        handle = -1;
        return -1;
    }
    serial_purge(handle);
    serial_set_format(handle);
    if (serial_set_speed(handle, sbs3 == 1 ? kSbs3Baud : kSbs1Baud) != 0) {
        close();
        return -1;
    }
    return 0;
}

int cSBS1::start() {
    link_up = true;
    // A receiver streams data packets without pause: a parser waiting for
    // the few packet types of the first hunt would find none and fail every
    // 1024 passes, so reading begins in the later hunt.
    state = LATER_HUNT;
    type_pending = false;
    return 0;
}

void cSBS1::close() {
    if (handle >= 0) serial_close(handle);
    handle = -1;
    link_up = false;
    // Bytes of the old connection must not start the new one.
    clear_ring();
    cSBS1::reset_parser();
}

int cSBS1::purge() { return -1; }

void cSBS1::reset_parser() {
    state = FIRST_HUNT;
    type_pending = false;
    crc_taken = 0;
}

int cSBS1::poll() {
    if (handle < 0) return -1;
    int want = 0;
    serial_queue_length(handle, &want);
    if (want > 256) want = 256;
    uint8_t buf[256];
    int n = 0;
    if (serial_read(handle, buf, want, &n) != 0) {
        link_up = false;
        return -1;
    }
    push_bytes(buf, n);
    return n;
}

int cSBS1::write(const uint8_t* bytes, int length, int* written) {
    if (serial_write(handle, bytes, length, written) != 0) {
        link_up = false;
        return -1;
    }
    return 0;
}

int cSBS1::poll_count() { return poll() == -1 ? -1 : buffered(); }

const char* const kSbs1RejectKeys[kSbs1RejectReasons] = {
    "sbs1_status_packets", "sbs1_other_packets", "sbs1_bad_length_packets", "sbs1_bad_crc_packets",
    "sbs1_framing_errors",
};

// Only data packets with a frame become messages: a status or broken packet
// must neither count as traffic nor keep a silent receiver from timing out.
int cSBS1::read_message(modes_message_t* out) {
    sbs1_msg_t msg;
    const int r = sbs1_read_packet(this, &msg);
    if (r != 0) return r;
    modes_message_t m;
    const sbs1_reject why = sbs1_data_frame(msg, &m);
    if (why != sbs1_reject::none) {
        ++rejects[static_cast<int>(why)];
        return 1;
    }
    m.rx_sec = msg.rx_sec;
    m.rx_usec = msg.rx_usec;
    m.ts_type = TS_TYPE_SBS1;
    *out = m;
    return 0;
}

void cSBS1::publish_counts(Monitor& monitor) const {
    for (int i = 0; i < kSbs1RejectReasons; ++i) monitor.set(kSbs1RejectKeys[i], static_cast<unsigned long long>(rejects[i]));
}

// --- cSBS1Tcp ---------------------------------------------------------------

cSBS1Tcp::cSBS1Tcp() = default;

cSBS1Tcp::~cSBS1Tcp() { close(); }

void cSBS1Tcp::close() {
    if (sock < 0) return;
    ::close(sock);
    sock = -1;
    link_up = false;
    clear_ring();
    cSBS1::reset_parser();
}

void cSBS1Tcp::reset_parser() {
    sock = -1;
    link_up = false;
}

void cSBS1Tcp::set_read_tick(bool select_flag, int sec, int usec) {
    use_select = select_flag;
    tick_sec = sec;
    tick_usec = usec;
}

int cSBS1Tcp::connect(const char* address, int port) {
    close();
    struct in_addr a;
    if (!address || inet_pton(AF_INET, address, &a) != 1) return -1;
    const int s = receiver_tcp_connect(a, port, &g_settings.running);
    if (s < 0) return -1;
    sock = s;
    return 0;
}

void cSBS1Tcp::attach(int socket) {
    close();
    sock = socket;
    set_read_tick(true, 0, 300000);
    link_up = false;
}

int cSBS1Tcp::forget() {
    sock = -1;
    return 0;
}

int cSBS1Tcp::poll() {
    if (sock < 0) return -1;
    const int room = kRingBytes - buffered();
    if (room == 0) return -2;
    if (use_select) {
        struct pollfd p = {sock, POLLIN, 0};
        const int n = ::poll(&p, 1, tick_sec * 1000 + tick_usec / 1000);
        if (n == 0 || (n < 0 && errno == EINTR)) return 0;
        if (n < 0) return -1;
    }
    // Never more than the ring holds: bytes not parsed yet are not lost.
    uint8_t buf[kRecvChunk];
    const ssize_t n = ::recv(sock, buf, static_cast<size_t>(room < kRecvChunk ? room : kRecvChunk), 0);
    if (n == 0) {
        link_up = false;
        return -1;
    }
    if (n < 0) return errno == EINTR || errno == EAGAIN ? 0 : -1;
    push_bytes(buf, static_cast<int>(n));
    return static_cast<int>(n);
}

int cSBS1Tcp::write(const uint8_t* bytes, int length, int* written) {
    if (sock < 0) return -1;
    const ssize_t n = ::send(sock, bytes, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n == 0) {
        link_up = false;
        return -1;
    }
    if (n < 0) return -1;
    if (written) *written = static_cast<int>(n);
    return 0;
}

// --- what the reader thread makes and opens for reader kinds 1 and 2 ---------

receiver* make_sbs1_driver(int kind) {
    if (kind == 1) return new cSBS1Tcp;
    return new cSBS1;
}

int open_sbs1_link(receiver* driver, const reader_link_t& link) {
    auto* d = dynamic_cast<cSBS1*>(driver);
    if (!d) return -1;
    d->sbs3 = link.sbs3 ? 1 : 0;
    if (link.kind != 1) return d->open(link.url.c_str());
    auto* t = dynamic_cast<cSBS1Tcp*>(driver);
    if (!t) return -1;
    if (link.set_tick) t->set_read_tick(true, 0, 100000);
    return t->connect(link.address.c_str(), link.port);
}
