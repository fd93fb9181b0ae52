// cSBS1Beast: the receiver driver for everything that speaks Beast binary or
// AVR text: Beast and Radarcape receivers on a serial line or TCP, AVR
// receivers, the microADSB receiver, a decoder child process, a recorded
// file, standard input and the built-in receiver of one platform.
//
// Receiver links ("@baud" only on the serial forms):
//   exe://command          child process, its standard output read as AVR;
//                          the command is a program path and its arguments,
//                          separated by blanks, started without a shell
//   file://path            Beast binary, or AVR text when the path has ".txt"
//   stdin                  AVR text on standard input
//   avr-tcp://host[:port]  AVR text over TCP
//   air://NN               the platform receiver
//   avr://device[@baud]    AVR text on a serial line (115200 by default)
//   tcp://host[:port]      Beast binary over TCP
//   device[@baud]          Beast binary on a serial line (3000000 by default)
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "pipeline/beast_convert.h"
#include "pipeline/beast_framing.h"
#include "pipeline/reader.h"
#include "pipeline/receiver.h"

// The platform receiver behind "air://". Where the platform has none,
// air_open fails and the reader keeps retrying.
struct air_hooks_t {
    int (*open)(int a, int b);                 // 0 when ready
    int (*read)(uint8_t* buffer, int size);    // one escaped frame's length, 0 none, <0 failure
    void (*close)();
};
// Replaces the hooks (tests); the defaults are the platform's.
void set_air_hooks(const air_hooks_t& hooks);
air_hooks_t default_air_hooks();
const air_hooks_t& air_hooks();

// Line speed constant for a baud rate; rates outside the table give 115200.
speed_t baud_to_speed(long baud);

// Splits "host[:port]" of a TCP link: the port modulo 65536, raised to 1024
// when below it, 1024 without one.
int tcp_link_port(const char* host_port, std::string* host);

class cSBS1Beast : public receiver {
public:
    enum source_kind { SRC_NONE = 0, SRC_SERIAL = 1, SRC_CHILD = 2, SRC_TCP = 3, SRC_FILE = 4, SRC_AIR = 6 };
    enum format_kind { FMT_BEAST = 0, FMT_AVR_CMD = 1, FMT_AVR = 2, FMT_AIR = 3 };
    static constexpr int kUrlMax = 255;
    static constexpr int kOptionsMax = 31;
    static constexpr int kInitMax = 128;
    // One read takes what the byte buffer has room for: at a receiver's
    // burst rates a read per 512 bytes (some 23 Beast frames, 12 AVR lines)
    // cost the reader more than the framing of them. A read returns what has
    // arrived, so the size adds no delay.
    static constexpr int kReadChunk = 8192;
    static constexpr int kBeastSteps = 128;
    static constexpr int kAvrSteps = 1024;

    explicit cSBS1Beast(const char* init);
    ~cSBS1Beast() override;

    // receiver
    int read_message(modes_message_t* out) override;
    int read_pending(modes_message_t* out) override;
    int start() override;
    void close() override;
    bool is_connected() override { return connected != 0; }
    void set_utc_offset(int64_t seconds) override { conv.utc_offset = seconds; }
    uint64_t resync_count() const override { return resyncs; }

    void set_options(const char* letters);
    void set_hooks(receiver_bytes_hook frame, receiver_bytes_hook bytes);
    void set_read_tick(bool use_select, int sec, int usec);
    int open(const char* url);

    // The branches of open() on their own.
    int open_serial(const char* device, long baud);
    int open_tcp(const char* host_port);
    int open_child(const char* command);
    int open_stdin();
    int open_file(const char* path);
    int open_air(int a, int b);
    // The serial set-up with the given timer values; the tcsetattr result.
    int serial_configure(speed_t speed, int vtime, int vmin);

    // Reads what the byte buffer has room for, at most kReadChunk bytes, and
    // notes the program clock for the frames they bring: their number, 1 when the
    // read tick passed without data, -1 on failure, -2 when the buffer is
    // full.
    int fill();
    // Timestamp, downlink-format rules, status bits: 0 when out holds a
    // message.
    int convert_frame(modes_message_t* out);
    int write(const uint8_t* bytes, int length, int* written);
    int fd() const { return fd_; }
    int64_t get_utc_offset() const { return conv.utc_offset; }

    // Public state the reader and the tests look at.
    uint8_t force_local_time = 0;
    uint8_t hide_timestamps = 0;
    uint64_t resyncs = 0;
    int source = SRC_SERIAL;
    int format = FMT_BEAST;
    uint8_t connected = 0;
    pid_t child_pid = -1;
    // Conversion state and the clock it reads; tests replace the clock and
    // the random source of the hidden signal byte.
    convert_state_t conv;
    frame_clock_t clock;
    int (*random)() = nullptr;
    // Cleared when the program stops: a TCP connect in progress gives up.
    const std::atomic<uint8_t>* running = nullptr;
    // Frames the framers let go, by reason.
    uint32_t framing_drops() const;

private:
    int read_framed_format(modes_message_t* out, bool may_fill);
    int finish(raw_frame_t& f, modes_message_t* out);
    void reoutput(raw_frame_t& f);
    int read_air(modes_message_t* out);
    template <typename Framer>
    int read_framed(Framer& framer, int steps, bool may_fill, modes_message_t* out);
    // Makes sure the byte buffer holds data: 0, 1 for a read tick without
    // data (or, unless may_fill, for an empty buffer), -1 on failure.
    int need_bytes(bool may_fill);
    void terminate_child();

    int fd_ = -1;
    bool from_stdin_ = false;  // fd_ is the process's standard input
    receiver_bytes_hook frame_hook_ = nullptr;
    receiver_bytes_hook bytes_hook_ = nullptr;
    bool use_select_ = true;
    int tick_sec_ = 1;
    int tick_usec_ = 0;
    bool counter_flag_ = false;
    char options_[kOptionsMax + 1] = {};
    char init_[kInitMax + 1] = {};
    beast_framer beast_;
    avr_framer avr_;
    raw_frame_t air_frame_{};
    uint32_t air_drops_ = 0;
    // Bytes read but not framed yet, bytes_[bytes_head_..bytes_tail_). A
    // flat buffer rather than a ring, so the framer can take whole runs.
    static constexpr int kByteBuffer = 8192;
    uint8_t bytes_[kByteBuffer] = {};
    int bytes_head_ = 0;
    int bytes_tail_ = 0;
};
