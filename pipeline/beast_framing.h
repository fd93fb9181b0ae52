// Framing of the receiver byte streams the Beast/AVR driver reads, with no
// I/O: bytes go in one at a time, complete frames come out.
//
// Beast binary: 0x1A, a type byte ('1' Mode A/C, '2' short Mode-S, '3' long
// Mode-S, '4' receiver status), 6 timestamp bytes, 1 signal byte and 2, 7,
// 14 or 14 message bytes, every 0x1A after the type byte sent twice.
// Synchronisation: outside a frame every byte up to the next 0x1A is skipped
// and counted as a resync; 0x1A followed by anything but a type byte is
// ignored. Inside a frame a 0x1A must be doubled: 0x1A followed by a type
// byte means the sender lost a byte and began a new frame, so that frame is
// begun; 0x1A followed by anything else abandons the frame.
//
// AVR text: a marker, hexadecimal digits, a terminator (";" or any byte of
// value 13 or less). "*": message bytes only; "@": 6 timestamp bytes then the
// message; "#": 6 timestamp bytes, a signal byte, then the message. Bytes
// between frames (line ends, trailing fields after ";") are skipped. A
// marker inside a frame begins a new frame; any other byte that is not a
// hexadecimal digit, an odd number of digits or more than 21 bytes drops it.
//
// Platform frames: one escaped Beast frame handed over whole.
#pragma once

#include <cstdint>

constexpr uint8_t kBeastEscape = 0x1A;

// One frame as framed: the decoded bytes (timestamp, signal, message) and,
// for Beast input, the bytes exactly as received.
struct raw_frame_t {
    static constexpr int kDecodedCapacity = 36;
    static constexpr int kEscapedCapacity = 72;
    static constexpr int kMessageOffset = 7;

    // 0..5 receiver timestamp (big-endian), 6 signal level, 7.. message.
    uint8_t decoded[kDecodedCapacity];
    // Beast input: 0x1A, type, body with 0x1A doubled. AVR input: the
    // decoded bytes in the order they arrived.
    uint8_t escaped[kEscapedCapacity];
    int decoded_count;
    int escaped_len;
    char type;             // '1'..'4'; AVR frames are '2'
    bool no_timestamp;     // stamp from the host clock
    bool counter;          // the timestamp is a 12 MHz counter
    bool signal_present;   // AVR "#"
    bool avr_star;         // AVR "*" (re-output without timestamp)

    int message_length() const { return decoded_count - kMessageOffset; }
    const uint8_t* message() const { return decoded + kMessageOffset; }
    void clear();
};

// Decoded bytes of a complete Beast frame by type: '1' 9, '2' 14, '3' and
// '4' 21; 0 for any other byte.
int beast_frame_size(uint8_t type);

// Why a framer let a frame go before completing it.
enum class framing_drop : uint8_t {
    broken_escape,   // Beast 0x1A not doubled
    bad_character,   // AVR byte that is not a digit, marker or terminator
    interrupted,     // AVR marker before the terminator
    too_long,        // AVR frame over 21 bytes
    odd_digits,      // AVR frame ending in half a byte
    empty,           // AVR frame without message bytes
    bad_platform,    // platform frame not a whole, well-escaped Beast frame
    count_
};
constexpr int kFramingDrops = static_cast<int>(framing_drop::count_);

class beast_framer {
public:
    // Per-frame flags are taken from these when a frame begins.
    bool force_local_time = false;
    bool counter_timestamps = false;

    // Takes one byte; true when it completes a frame, which frame() then
    // holds until the next push.
    bool push(uint8_t b);
    // Takes bytes from p[0..n) as push() would, stopping after the byte that
    // completes a frame (*complete set): the number of bytes taken.
    int feed(const uint8_t* p, int n, bool* complete);
    // Forget any partial frame and hunt for the next one.
    void reset();
    const raw_frame_t& frame() const { return f_; }
    raw_frame_t& frame() { return f_; }

    // Bytes skipped while hunting. 64 bits: a stream of noise at line rate
    // passes 2^32 bytes within hours.
    uint64_t resyncs = 0;
    uint32_t drops[kFramingDrops] = {};

private:
    void begin(uint8_t type);
    bool append(uint8_t b);

    enum class state : uint8_t { hunt, type_wait, body, escape };
    state st_ = state::hunt;
    int expected_ = 0;
    raw_frame_t f_{};
};

class avr_framer {
public:
    bool force_local_time = false;

    bool push(uint8_t b);
    // As beast_framer::feed.
    int feed(const uint8_t* p, int n, bool* complete);
    void reset();
    const raw_frame_t& frame() const { return f_; }
    raw_frame_t& frame() { return f_; }

    uint32_t drops[kFramingDrops] = {};

private:
    bool begin(uint8_t marker);
    void drop(framing_drop why);

    bool in_frame_ = false;
    bool half_ = false;
    raw_frame_t f_{};
};

// Unescapes one platform frame (escaped Beast bytes, len of them) into f.
// False when it is not one whole, well-escaped frame of a known type.
bool platform_frame_decode(const uint8_t* escaped, int len, raw_frame_t& f);
