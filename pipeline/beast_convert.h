// Conversion of a framed Beast/AVR frame into a modes_message_t: the
// receiver timestamp decoded by its kind, the frame kept or dropped by its
// downlink format, and the Radarcape status bits remembered. Also the two
// forms in which the driver re-sends frames to the "raw" output.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "pipeline/beast_framing.h"
#include "pipeline/modes_crc.h"
#include "pipeline/modes_message.h"

// Where conversion reads the time; tests replace them.
struct frame_clock_t {
    time_t (*host_seconds)();                  // time(): the host's system clock
    void (*host_now)(struct timeval* out);     // gettimeofday()
    void (*program_now)(struct timeval* out);  // the program's corrected clock
};
frame_clock_t default_frame_clock();

struct convert_state_t {
    bool crc_check = true;
    bool child_source = false;  // frames of a decoder child process
    int64_t utc_offset = 0;     // subtracted from Radarcape GPS timestamps
    // 12 MHz counter rebase: the counter value and host second of day that
    // correspond; the first frame of each connection (base 0) sets them.
    uint64_t counter_base = 0;
    int64_t day_second_base = 0;
    // Bits of the last Radarcape status frame: -1 none seen (counts as clear).
    int status_bit7 = -1;
    int status_bit3 = -1;
    // Why frames produced no message.
    uint32_t verdicts[4] = {};
    // The program clock at the read that brought the frame's bytes, when
    // the caller read it there: a read brings dozens of frames, and one
    // reading of the clock serves them all. Unset, each frame reads it.
    struct timeval read_time = {};
    bool read_time_set = false;
};

// 0 when *out holds a message, 1 when the frame yields none (Mode A/C,
// status frames, dropped downlink formats). The message bytes in f are
// changed as the downlink-format rules say (parity XORed into the parity
// field of address/parity formats).
int convert_beast_frame(raw_frame_t& f, convert_state_t& s, const frame_clock_t& clock, modes_message_t* out);

// The frame as an AVR text line: "*" or "@" and 12 timestamp digits, the
// message bytes as upper-case hex pairs, ";\n". Returns its length (no
// terminating NUL is counted), or 0 when it does not fit.
int avr_line(const raw_frame_t& f, char* out, size_t size);

// Blanks the fine part of an escaped Beast frame's timestamp (its last three
// bytes, each kept when it is 0x1A) and replaces its signal byte, unless
// 0x1A, by random_byte (0x1A becoming 0xE5).
void hide_beast_timestamp(uint8_t* escaped, int len, uint8_t random_byte);
