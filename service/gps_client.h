// cGps: the client of the GPS receiver that some receiver platforms serve on
// a local TCP port. It speaks Trimble TSIP (timing receivers) or NMEA 0183
// mixed with u-blox UBX, keeps the station position, the receiver's time,
// antenna and fix state and signal levels, and hands every decoded time to
// its time callback (gps_time_update).
//
// The client has no thread: its owner (the MLAT or GPS-only thread)
// connects it, calls poll(1) in its loop, reads the position and status and
// closes it. Only that thread uses the client; the lock guards the position
// and the TSIP request times as the receiver's packets update them.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/csync.h"
#include "pipeline/ring_buffer.h"
#include "service/gps_framing.h"

class cGps;

constexpr uint16_t kGpsPort = 10685;

typedef void (*gps_time_callback_t)(struct tm* t, cGps* client);

class cGps {
public:
    cGps();
    ~cGps();
    cGps(const cGps&) = delete;
    cGps& operator=(const cGps&) = delete;

    // Connects to the dotted IPv4 `address` (no name resolution) at `port`,
    // waiting at most `timeout` seconds: 0, or -1 with the socket closed.
    int connect(const char* address, int timeout);
    int connect_address(const struct sockaddr_in& address, int timeout);
    // Reads and parses for up to `seconds`; closes the socket on a read
    // error, the end of the stream or more than 10 seconds of silence. A
    // sentence or frame cut by the end of one poll is completed by the next.
    // poll(0) reads what is waiting and returns without a wait.
    int poll(unsigned seconds);
    // Resets the byte ring, the TSIP framer and the NMEA/UBX scanner and
    // closes the socket: 0, or -1 when it was closed already.
    int close();

    bool has_time();
    bool get_time(struct tm* out);
    bool get_position(double* lat, double* lon, double* alt);
    int32_t utc_offset_seconds() const { return utc_offset; }
    // "hh:mm:ss" of the last time, in one static buffer of the process.
    const char* time_text() const;
    void status_text(std::string& out, char sep);

    void request_pps_characteristics();
    void request_signal_levels();

    // Parses received bytes as one read of poll does, with the caller's
    // NMEA/UBX scanner (poll passes the client's own).
    void take_bytes(const uint8_t* data, size_t n, nmea_ubx_scanner_t& scanner);

    // Message handlers: a framed TSIP packet (id first, `length` bytes
    // before the closing DLE), an NMEA sentence of n characters (modified
    // in place), a UBX frame with `payload_length` payload bytes (0 when
    // its checksum fails, else 1).
    void dispatch_tsip(const uint8_t* packet, int length);
    void parse_nmea(char* line, int n);
    int parse_ubx(const uint8_t* frame, int payload_length);

    // Stand-alone TSIP handlers; dispatch_tsip calls them by packet id.
    void on_primary_timing(const uint8_t* p, int length);
    void on_supplemental_timing(const uint8_t* p, int length);
    void on_pps_characteristics(const uint8_t* p, int length);
    void on_satellite_selection(const uint8_t* p, int length);
    void on_signal_levels(const uint8_t* p, int length);
    void on_health(const uint8_t* p, int length);

    bool primary_timing_seen = false;
    int32_t utc_offset = 0;
    uint8_t satellites_used = 0;
    bool position_valid = false;
    bool time_ready = false;
    bool antenna_shorted = false;
    bool antenna_present = false;
    double latitude = 0, longitude = 0, altitude = 0;
    struct tm time = {};
    int32_t time_is_utc = 1;
    uint8_t timing_flags = 0;
    time_t last_position_time = 0;
    time_t last_zda_time = 0;
    time_t last_pps_request = 0, last_signal_request = 0;
    gps_time_callback_t time_callback = nullptr;
    int32_t protocol = 0;  // 0 TSIP; 1 or 2 NMEA and UBX
    int socket = -1;
    float signal_levels[64] = {};
    std::string decoding_status = "unknown";

    // Seams for tests: the receiver's TCP port, and the wall clock (whole
    // seconds) the handlers and has_time judge ages by.
    uint16_t port = kGpsPort;
    time_t (*wall_clock)() = nullptr;

private:
    time_t now() const;
    void send_request(const uint8_t* bytes, size_t n);
    // With the lock held: the PPS request on its 15/120-second rule.
    void maybe_request_pps(time_t t);
    void parse_ring(nmea_ubx_scanner_t& scanner);

    csync lock;
    tsip_framer_t tsip;
    nmea_ubx_scanner_t scanner_;
    cRingBuffer<uint8_t, 1024> ring;
    unsigned idle_seconds = 0;
};
