// The satellite modem link: a serial line named on the command line
// (`satellite-uart`). Up it goes, at most once a minute, a compact summary
// of the tracked aircraft; down it come two remote commands. Both
// directions frame a line the same way: "@", the packet bytes as lower-case
// hexadecimal pairs, ";\n".
//
// Uplink packet: byte 0 = type << 4 | bits 8..11 of the payload length,
// byte 1 = its low 8 bits, then the payload (multi-byte fields
// little-endian). Types: 0 first aircraft packet of a report (time,
// reference latitude and longitude as floats, records), 1 further records,
// 2 status (time and reference), 4 keep-alive (no payload). A packet is at
// most 340 bytes, so a line is at most 683 characters.
//
// Aircraft record: 3 address bytes, a group mask, then each group present:
// 0x01 position offsets (2 x int16, 1/8192 degree from the reference),
// 0x02 track (256 steps a circle) and speed (4 kt a step), 0x04 vertical
// rate (int8, 128 ft/min a step) and altitude (uint16, 25 ft a step),
// 0x08 callsign (eight 6-bit codes), 0x10 squawk (four 3-bit digits).
#pragma once

#include <termios.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/csync.h"
#include "pipeline/aircraft_map.h"
#include "pipeline/decoder.h"
#include "pipeline/master_hooks.h"  // satellite_uart_is_open, satellite_uplink_report

constexpr size_t kSatellitePacketMax = 340;
constexpr size_t kSatelliteLineMax = 2 * kSatellitePacketMax + 3;
constexpr size_t kSatelliteCommandMax = 128;

// ---- The line ----

// Opens the device non-blocking, without making it the controlling
// terminal, and configures it (9600 baud, 8N1, RTS/CTS). The descriptor,
// kept for the process, or -1.
int satellite_uart_open(const char* device);
// The terminal set-up of satellite_uart_open with the given speed constant
// and timer values, then a flush of both queues; the tcsetattr result.
int satellite_uart_configure(int fd, speed_t speed, uint8_t vtime, uint8_t vmin);
// Starts the command thread (detached); the pthread_create result.
int satellite_reader_start();

// ---- Remote commands ----

// What a command does, replaceable as one pair: by default the shell runs
// the command and SIGTERM goes to the own process. Returns the pair it
// replaced.
struct satellite_actions_t {
    void (*run)(const char* command);
    void (*terminate)();
};
satellite_actions_t satellite_set_actions(const satellite_actions_t& actions);
satellite_actions_t satellite_default_actions();

// "shutdown" and "restart" run "/sbin/shutdown" (0); anything else is not a
// command (1). The comparison is exact.
int satellite_run_command(const char* text);

// Commands out of the line's bytes: "@" opens one (bytes before it are
// ignored), ";" ends it. At most 128 characters are held: the byte after
// them ends the command and is lost. An "@" inside a command is part of it.
class cSatelliteCommandParser {
public:
    // True when the byte ended a command; command() holds it until the
    // next push.
    bool push(uint8_t byte);
    const char* command() const { return text_; }

private:
    char text_[kSatelliteCommandMax + 1] = {};
    size_t count_ = 0;
    bool inside_ = false;
};

// The bytes of one read: each ended command is run; after one that ran,
// SIGTERM goes out and the rest of the read is dropped. True when a
// command ran.
bool satellite_take_read(cSatelliteCommandParser& parser, const uint8_t* bytes, size_t n);

// How the command loop waits. The program runs it without a stop flag.
struct satellite_command_options_t {
    const std::atomic<bool>* stop = nullptr;
    int wait_ms = 10000;  // one poll
    int pause_ms = 500;   // after a failed wait, end of input or a read error
};
// What the loop did, for tests.
struct satellite_command_counters_t {
    std::atomic<uint32_t> reads{0};
    std::atomic<uint32_t> pauses{0};
};
void satellite_command_loop(int fd, const satellite_command_options_t& options,
                            satellite_command_counters_t* counters = nullptr);
// Thread entry: the loop over the opened line; never returns.
void* satellite_command_thread(void*);

// ---- Uplink ----

// Record group mask bits.
enum : uint8_t {
    kSatelliteGroupPosition = 0x01,
    kSatelliteGroupTrackSpeed = 0x02,
    kSatelliteGroupRateAltitude = 0x04,
    kSatelliteGroupCallsign = 0x08,
    kSatelliteGroupSquawk = 0x10,
};
// The bytes of a record with these groups, its 4-byte head included.
size_t satellite_record_size(uint8_t groups);

struct satellite_packet_t {
    uint16_t length = 0;
    uint8_t bytes[kSatellitePacketMax];
};

// The encoding half of a report, all of it under `lock`: collects the
// records of `map` with a position since `start_second` and changed
// groups, picks the reference (the receiver position when known, else the
// mean position), and appends the aircraft packets to *packets (none when
// nothing was collected), clearing the `changed` bits of each group
// encoded. Returns the number of records collected.
uint32_t satellite_encode_report(cAircraftMap& map, csync& lock, const receiver_position_t& rx,
                                 uint32_t start_second, uint32_t now, std::vector<satellite_packet_t>* packets,
                                 float* ref_lat, float* ref_lon);

// "@", the bytes as "%02x", ";\n".
std::string satellite_format_line(const uint8_t* bytes, size_t n);
// Writes one framed line to the satellite descriptor, as the uplink does.
void satellite_write_line(const uint8_t* bytes, uint16_t count);

struct satellite_uplink_stats_t {
    uint32_t start_second;  // 0: the uplink has not started
    uint64_t lines_sent;    // handed to the line whole or in part
    uint64_t lines_dropped;
    size_t rest_pending;  // bytes of a line the line took only in part
};
satellite_uplink_stats_t satellite_uplink_stats();

// Closes the descriptor and forgets every time, counter and the
// downlink reference (tests).
void satellite_state_reset();

// ---- Ground side ----

// Callsign codes: "A".."Z" and "a".."z" 1..26, "0".."9" 32..41, else 0.
uint8_t satellite_char_code(char c);
// 1..27 give "A".."[", 32..41 "0".."9", anything else 0.
char satellite_code_char(uint8_t code);

// What the ground side knows of one address.
struct satellite_downlink_entry_t {
    uint32_t time = 0;  // reference time of the last packet naming it
    uint8_t groups = 0;  // the groups ever received
    float lat = 0, lon = 0;
    unsigned track = 0;         // degrees
    unsigned ground_speed = 0;  // knots
    int vertical_rate = 0;      // ft/min
    int altitude = 0;           // feet
    char callsign[9] = {};
    uint16_t squawk = 0;  // four octal digits as four hexadecimal nibbles
};
typedef std::map<uint32_t, satellite_downlink_entry_t> satellite_downlink_table_t;

// Decodes one uplink or telemetry packet (bytes, not hexadecimal) into
// `table` and prints it; the addresses of the records decoded. A type-0
// packet sets the kept reference; a time up to 1471999999 is replaced by
// `fallback_time`. Decoding stops at the first record that does not fit.
std::vector<uint32_t> satellite_downlink_decode(const uint8_t* packet, uint16_t length,
                                                satellite_downlink_table_t& table, uint32_t fallback_time);
