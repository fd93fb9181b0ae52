// The reading side of cSBS1Beast: bytes from the byte ring through the
// framer of the current format, each frame converted into a message and
// re-sent through the frame hook.
#include <cstdio>

#include "pipeline/beast_driver.h"

int cSBS1Beast::read_message(modes_message_t* out) {
    if (format == FMT_AIR) return read_air(out);
    return read_framed_format(out, true);
}

int cSBS1Beast::read_pending(modes_message_t* out) {
    // Each platform frame is a call of its own: nothing is held back.
    if (format == FMT_AIR) return 1;
    return read_framed_format(out, false);
}

// 0: the byte buffer holds data; 1: the read tick passed without data, or
// the buffer is empty and may not be filled; -1: failure. Returning at the
// first empty tick keeps a silent receiver from holding the reader (its
// no-data time-out, shutdown) for many ticks per call; the framer keeps its
// state for the next call.
int cSBS1Beast::need_bytes(bool may_fill) {
    if (bytes_head_ == bytes_tail_) {
        if (!may_fill) return 1;
        int r = fill();
        if (r < 0) return -1;
        if (r == 1 || bytes_head_ == bytes_tail_) return 1;
    }
    return 0;
}

// Runs bytes through a framer until it completes a frame (converted into
// *out), the byte buffer runs dry without new data, or `steps` bytes were
// taken without a frame: as read_message returns.
template <typename Framer>
int cSBS1Beast::read_framed(Framer& framer, int steps, bool may_fill, modes_message_t* out) {
    for (int left = steps; left > 0;) {
        int got = need_bytes(may_fill);
        if (got != 0) return got < 0 ? -1 : 1;
        const int avail = bytes_tail_ - bytes_head_;
        bool complete = false;
        const int used = framer.feed(bytes_ + bytes_head_, avail < left ? avail : left, &complete);
        bytes_head_ += used;
        left -= used;
        if (complete) return finish(framer.frame(), out);
    }
    return 1;
}

int cSBS1Beast::read_framed_format(modes_message_t* out, bool may_fill) {
    switch (format) {
    case FMT_BEAST: {
        beast_.force_local_time = force_local_time != 0;
        beast_.counter_timestamps = counter_flag_;
        const int r = read_framed(beast_, kBeastSteps, may_fill, out);
        resyncs = beast_.resyncs;
        return r;
    }
    case FMT_AVR_CMD:
    case FMT_AVR:
        avr_.force_local_time = force_local_time != 0;
        return read_framed(avr_, kAvrSteps, may_fill, out);
    default:
        return -1;
    }
}

int cSBS1Beast::read_air(modes_message_t* out) {
    // air_read may write up to 100 bytes: never straight into the frame.
    uint8_t scratch[100];
    int n = air_hooks().read(scratch, static_cast<int>(sizeof scratch));
    if (n == 0) return 1;
    if (n < 0) return -1;
    if (n > static_cast<int>(sizeof scratch) || !platform_frame_decode(scratch, n, air_frame_)) {
        ++air_drops_;
        return 1;
    }
    clock.program_now(&conv.read_time);
    conv.read_time_set = true;
    return finish(air_frame_, out);
}

int cSBS1Beast::convert_frame(modes_message_t* out) {
    raw_frame_t& f = format == FMT_AIR ? air_frame_ : format == FMT_BEAST ? beast_.frame() : avr_.frame();
    return convert_beast_frame(f, conv, clock, out);
}

int cSBS1Beast::finish(raw_frame_t& f, modes_message_t* out) {
    int r = convert_beast_frame(f, conv, clock, out);
    if (f.type != '4') reoutput(f);
    return r;
}

void cSBS1Beast::reoutput(raw_frame_t& f) {
    if (!frame_hook_) return;
    if (source == SRC_CHILD || format == FMT_AVR || format == FMT_AVR_CMD) {
        // AVR sources are re-sent as AVR lines: their escaped buffer holds
        // bare decoded bytes that no client could frame.
        char line[64];
        int n = avr_line(f, line, sizeof line);
        if (n > 0) frame_hook_(reinterpret_cast<const uint8_t*>(line), n);
        return;
    }
    if (hide_timestamps) hide_beast_timestamp(f.escaped, f.escaped_len, static_cast<uint8_t>(random() & 0xFF));
    frame_hook_(f.escaped, f.escaped_len);
}

uint32_t cSBS1Beast::framing_drops() const {
    uint32_t n = air_drops_;
    for (int i = 0; i < kFramingDrops; ++i) n += beast_.drops[i] + avr_.drops[i];
    return n;
}
