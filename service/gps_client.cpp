// The GPS client's connection: connect, poll and close, the requests it
// sends, and what it reports to its owner.
#include "service/gps_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Receive sizes per read: the TSIP receiver's packets are short.
constexpr size_t kTsipReadSize = 64;
constexpr size_t kNmeaReadSize = 255;
constexpr unsigned kIdleSecondsMax = 10;
constexpr int kSocketTimeoutSeconds = 2;

// The status shows coordinates at single precision. A receiver's garbage
// beyond the float range shows as infinite instead of converting undefined.
double as_single(double v) {
    if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return v > 0 ? HUGE_VAL : -HUGE_VAL;
    return static_cast<double>(static_cast<float>(v));
}

}  // namespace

cGps::cGps() {}

cGps::~cGps() {
    // Owners close first; this only keeps a forgotten descriptor from
    // leaking.
    if (socket >= 0) ::close(socket);
}

time_t cGps::now() const { return wall_clock ? wall_clock() : ::time(nullptr); }

int cGps::connect(const char* address, int timeout) {
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (address == nullptr || inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        close();
        return -1;
    }
    return connect_address(sa, timeout);
}

int cGps::connect_address(const struct sockaddr_in& address, int timeout) {
    close();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address) < 0) {
        if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
            ::close(fd);
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, timeout > 0 ? timeout * 1000 : 0);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) {
            shutdown(fd, SHUT_RDWR);
            ::close(fd);
            return -1;
        }
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        ::close(fd);
        return -1;
    }
    struct timeval tv = {kSocketTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socket = fd;
    return 0;
}

int cGps::poll(unsigned seconds) {
    // The deadline is on the monotonic clock, so a step of the wall clock
    // cannot keep a busy receiver's owner in here.
    const int64_t deadline = monotonic_ms() + static_cast<int64_t>(seconds) * 1000;
    uint8_t buf[kNmeaReadSize];
    for (;;) {
        if (socket < 0) return 0;
        int64_t left = deadline - monotonic_ms();
        if (left < 0) {
            if (seconds > 0) return 0;
            left = 0;  // poll(0): what is waiting now, without a wait
        }
        struct pollfd p = {socket, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0) {
            if (errno == EINTR) continue;
            close();
            return 0;
        }
        if (r == 0) {
            idle_seconds += seconds;
            if (idle_seconds > kIdleSecondsMax) close();
            return 0;
        }
        idle_seconds = 0;
        const ssize_t n = recv(socket, buf, protocol == 0 ? kTsipReadSize : kNmeaReadSize, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close();
            return 0;
        }
        take_bytes(buf, static_cast<size_t>(n), scanner_);
    }
}

int cGps::close() {
    ring.read = ring.write = ring.count = 0;
    tsip.reset();
    scanner_ = nmea_ubx_scanner_t();
    if (socket < 0) return -1;
    ::close(socket);
    socket = -1;
    return 0;
}

void cGps::take_bytes(const uint8_t* data, size_t n, nmea_ubx_scanner_t& scanner) {
    // One read at a time goes through the ring, as poll's reads do, so the
    // ring never overwrites bytes not yet parsed.
    while (n > 0) {
        const size_t chunk = n < kNmeaReadSize ? n : kNmeaReadSize;
        for (size_t i = 0; i < chunk; ++i) ring.push(data[i]);
        parse_ring(scanner);
        data += chunk;
        n -= chunk;
    }
}

void cGps::parse_ring(nmea_ubx_scanner_t& scanner) {
    uint8_t b;
    while (ring.get(&b, 0)) {
        if (protocol == 0) {
            if (tsip.feed(b)) dispatch_tsip(tsip.packet, tsip.length());
            continue;
        }
        switch (scanner.feed(b)) {
        case nmea_ubx_scanner_t::kSentence:
            parse_nmea(scanner.line(), scanner.line_length());
            break;
        case nmea_ubx_scanner_t::kFrame:
            parse_ubx(scanner.frame(), scanner.payload_length());
            break;
        case nmea_ubx_scanner_t::kNothing:
            break;
        }
    }
}

void cGps::send_request(const uint8_t* bytes, size_t n) {
    if (socket < 0) return;
    ssize_t r = ::send(socket, bytes, n, MSG_NOSIGNAL);
    (void)r;  // a lost request is sent again on its interval
}

void cGps::request_pps_characteristics() { send_request(kTsipPpsRequest, sizeof kTsipPpsRequest); }
void cGps::request_signal_levels() { send_request(kTsipSignalRequest, sizeof kTsipSignalRequest); }

void cGps::maybe_request_pps(time_t t) {
    if (t - last_pps_request > (time_ready ? 120 : 15)) {
        request_pps_characteristics();
        last_pps_request = t;
    }
}

bool cGps::has_time() {
    if (protocol == 0)
        return position_valid && time_ready && primary_timing_seen && (timing_flags & 0x14) == 0;
    return time_ready && now() - last_zda_time <= 9;
}

bool cGps::get_time(struct tm* out) {
    if (!has_time()) return false;
    *out = time;
    return true;
}

bool cGps::get_position(double* lat, double* lon, double* alt) {
    csync_guard g(lock);
    if (position_valid) {
        *lat = latitude;
        *lon = longitude;
        *alt = altitude;
    }
    return position_valid;
}

const char* cGps::time_text() const {
    static char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", time.tm_hour, time.tm_min, time.tm_sec);
    return text;
}

void cGps::status_text(std::string& out, char sep) {
    char buf[64];
    out = "Latitude: ";
    std::snprintf(buf, sizeof buf, "%.4f%c", as_single(latitude), sep);
    out += buf;
    out += "Longitude: ";
    std::snprintf(buf, sizeof buf, "%.4f%c", as_single(longitude), sep);
    out += buf;
    out += "Altitude: ";
    // Truncated to whole metres; a value no int holds (a receiver's
    // garbage) shows as 0 rather than being converted undefined.
    const int metres = std::isfinite(altitude) && altitude > INT_MIN && altitude < INT_MAX ? static_cast<int>(altitude) : 0;
    std::snprintf(buf, sizeof buf, "%dm%c", metres, sep);
    out += buf;
    out += "Decoding status: ";
    out += decoding_status;
    out += sep;
    out += "Antenna present: ";
    out += antenna_present ? "YES" : "NO";
    out += sep;
    out += "Antenna port shorted: ";
    out += antenna_shorted ? "YES" : "NO";
    out += sep;
    out += "Satellites used: ";
    std::snprintf(buf, sizeof buf, "%u%c", static_cast<unsigned>(satellites_used), sep);
    out += buf;
    out += "Signal levels:";
    for (int i = 0; i < 64; ++i) {
        if (signal_levels[i] == 0) continue;
        std::snprintf(buf, sizeof buf, " %02X=%.1f", i, static_cast<double>(signal_levels[i]));
        out += buf;
    }
}
